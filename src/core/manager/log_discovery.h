#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace orbisend::manager {

// The game's Steam application id, which names its Proton prefix.
inline constexpr std::string_view kGameSteamAppID = "252950";
// A launcher's record file (Steam's library list, Heroic's JSON, a Lutris game file) larger than this is
// not read.
inline constexpr std::size_t kMaxRecordFile = 1024 * 1024;
// A prefix's user.reg is scanned for the Windows user name up to this many bytes.
inline constexpr std::size_t kMaxUserReg = 16 * 1024 * 1024;

// The log folders that may hold the game's Launch.log, relative to a home folder, in the order they are
// tried first.
std::vector<std::string> LogFolderCandidates();

// The most work one search does. A home may hold thousands of Lutris game files and a user.reg in every
// bottle, and the search repeats while the game runs without a known log: each record file is bounded by
// itself, and so is the whole search. A search that reaches a bound stops there and keeps what it found.
struct SearchBudget
{
    // Launcher record files read (a user.reg counts as one).
    std::size_t files = 512;
    // Bytes read from them, all together (a record read whole may pass it by its own size, at most
    // kMaxRecordFile; a user.reg is never read past it).
    std::size_t bytes = 32 * 1024 * 1024;
    // Time, counted from the search's start; looked at before every file and every prefix.
    std::chrono::milliseconds time{3000};
};

struct DiscoveryOptions
{
    // The user's home folder; every launcher's records are looked for under it.
    std::string homeFolder;
    // The user's login name, one of the Windows user names a prefix may use; default LoginName().
    std::string loginName{};
    SearchBudget budget{};
    // Ends the search early, as a spent budget does.
    std::stop_token stop{};
};

// Where the game's log folders are on this machine, and where the search looked.
struct LogFolderSearch
{
    // The log folders found: real paths, no duplicates, in the order found.
    std::vector<std::string> folders;
    // Every fixed candidate folder and every Windows prefix looked into, as named (not resolved).
    std::vector<std::string> lookedIn;
    // Each launcher record file that was skipped, and why.
    struct Skipped
    {
        std::string file;
        std::string reason;
        auto operator<=>(const Skipped&) const = default;
    };
    std::vector<Skipped> skipped;
    // The work done: record files and bytes read.
    std::size_t filesRead = 0;
    std::size_t bytesRead = 0;
    // Empty when the search went through; else why it stopped early: "files", "bytes" or "time" (the
    // budget's bound reached) or "stopped" (asked to).
    std::string cutShort;
};

// Looks for the game's log folders: the fixed candidates first, then the Windows prefixes the launchers
// name in their records (Steam's libraries, Heroic's game settings, Lutris' game files, Bottles' bottles,
// umu's default prefix). Every record is outside input: a file that is missing, larger than
// kMaxRecordFile, binary, not a regular file or not understood is skipped and named in `skipped`. No file
// is opened in a way that can block on a FIFO or a device. The search does at most `options.budget`'s work.
LogFolderSearch DiscoverLogFolders(const DiscoveryOptions& options);

// The steps of the search, for tests.

// The library folders a Steam libraryfolders.vdf lists (both its current and its old layout).
[[nodiscard]] Result<std::vector<std::string>> SteamLibrariesFromVdf(std::string_view text);
// The app name of the game in Heroic's legendary installed.json: the store's app name "Sugar" (the entry's
// key or its "app_name"), else the app name of the entry titled "Rocket League", "Rocket League®" or
// "Rocket League™".
[[nodiscard]] Result<std::optional<std::string>> HeroicAppName(std::string_view installedJSON);
// The wine prefix Heroic's GamesConfig/<app name>.json sets for that app.
[[nodiscard]] Result<std::optional<std::string>> HeroicWinePrefix(std::string_view gameConfigJSON,
                                                                  std::string_view appName);
// The prefix of a Lutris game file ("game:" then "prefix:").
[[nodiscard]] Result<std::optional<std::string>> LutrisPrefix(std::string_view yaml);
// The Windows user name a prefix's user.reg gives as "USERNAME", when it is a plain folder name.
std::optional<std::string> UserRegName(std::string_view userReg);

// A small record file read whole: refused when missing, not a regular file, over `limit` bytes or
// holding a NUL byte. Opened without blocking and without becoming anyone's terminal.
[[nodiscard]] Result<std::string> ReadRecordFile(const std::string& path, std::size_t limit = kMaxRecordFile);

// The login name of the user running the program (the password database, else $USER or $LOGNAME).
std::string LoginName();

} // namespace orbisend::manager
