#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/common/error.h"

namespace orbisend::manager {

// The executable names of the running processes (a process may give more than one, for example its
// comm and the last element of its argv[0]). Failing means the list itself could not be read.
using ProcessLister = std::function<Result<std::vector<std::string>>()>;
// The process ids of the game's running processes.
using GameProcessFinder = std::function<std::vector<pid_t>()>;

// Both scanners of /proc share one rule for "the game runs": a process named as the game (IsRocketLeagueName
// of its comm or of its argv[0]) whose state is not ended (a zombie not yet reaped by its parent still shows
// its names in /proc, but nothing of it runs and nothing is left to wait for).

// Lists /proc (or `procRoot`): for every process its comm (which the kernel cuts to 15 characters) and
// the last element of argv[0], split at "/" and "\" (Wine shows Windows paths); a game process that has
// ended is left out. A process that vanishes mid-scan is skipped; only failing to read the folder itself is
// an error. It remembers argv[0] per process while the process keeps its comm, so a scan costs little more
// than reading every comm.
ProcessLister NewProcProcessLister(std::string procRoot = "/proc");
// Finds the game's running processes in /proc (or `procRoot`) by the same rule.
GameProcessFinder NewProcGameFinder(std::string procRoot = "/proc");

// True for the game's executable name: the name must start with "R" or "r"; its extension (from the last
// dot after the last "/") is removed; it then equals "rocketleague" or "rocket league" ignoring case.
bool IsRocketLeagueName(std::string_view name);
// The last element of an argv[0], split at "/" and "\".
std::string_view ExecutableBaseName(std::string_view argv0);

} // namespace orbisend::manager
