#pragma once

#include <cstddef>
#include <optional>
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

struct DiscoveryOptions
{
    // The user's home folder; every launcher's records are looked for under it.
    std::string homeFolder;
    // The user's login name, one of the Windows user names a prefix may use; default LoginName().
    std::string loginName{};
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
};

// Looks for the game's log folders: the fixed candidates first, then the Windows prefixes the launchers
// name in their records (Steam's libraries, Heroic's game settings, Lutris' game files, Bottles' bottles,
// umu's default prefix). Every record is outside input: a file that is missing, larger than
// kMaxRecordFile, binary, not a regular file or not understood is skipped and named in `skipped`. No file
// is opened in a way that can block on a FIFO or a device.
LogFolderSearch DiscoverLogFolders(const DiscoveryOptions& options);

// The steps of the search, for tests.

// The library folders a Steam libraryfolders.vdf lists (both its current and its old layout).
[[nodiscard]] Result<std::vector<std::string>> SteamLibrariesFromVdf(std::string_view text);
// The app name of the game in Heroic's legendary installed.json (the entry titled "Rocket League").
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
