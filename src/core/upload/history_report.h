#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/upload/history.h"

namespace orbisend::upload {

// The history as `orbisend --history` prints it, newest first: one line per entry with the local time,
// player, match GUID, playlist, storage, state, and the link or the reason (tab-separated), or, with
// `json`, an array of objects with the same members. Outside text is printed as one printable, bounded
// line in both forms: a replay service's reason must not reach the terminal as escape sequences.
std::string FormatHistory(const std::vector<HistoryEntry>& entries, bool json);

// `orbisend --history [--json]`: prints the history at `path` to `out`, changing nothing on disk; no
// history yet is an empty list. Failures (an unreadable history, a failed write) are told on `err`. The
// exit status: 0 when everything was written, 1 otherwise.
int PrintHistory(const std::filesystem::path& path, bool json, std::FILE* out, std::FILE* err);

// Writes a report's `text` to `out`; a failed write is told on `err` as "failed to write <what>". The exit
// status: 0 when everything was written, 1 otherwise.
int WriteReport(std::string_view text, std::string_view what, std::FILE* out, std::FILE* err);

} // namespace orbisend::upload
