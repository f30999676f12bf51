#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/manager/account_manager.h"

namespace orbisend::manager {

// The three kinds of log line, as pure functions.
// "<stamp> GPsyonixBuildID <version>" (exactly three words): the version.
std::optional<std::string> ParseBuildIDLine(std::string_view line);
// A "HandleLocalPlayerLoginStatusChanged" ... "LS_LoggedIn" line with "PlayerName=" and a field
// "PlayerID=<platform>|<id>|...": "Epic|<id>|0".
std::optional<std::string> ParseLoginStatusLine(std::string_view line);
// A "Connect login result" line with "'EOS_Success' for player '<id>'": "Epic|<id>|0".
std::optional<std::string> ParseEpicLoginLine(std::string_view line);

// What the game's log told since the last reset.
struct RLLogInfo
{
    std::string GameVersion; // empty until seen
    AccountPtr AccountFound; // the account seen signed in to the game, or null
};

// Turns the game's log lines into what they tell: the game version and the configured account signed in
// to the game. A signed-in configured player is marked online (Player::LastCheckOnline) while the game
// runs, once per session, and announced through `playerOnline` with its profile id; a second configured
// player takes the mark from the first.
//
// Not thread-safe: its owner serialises every call (the supervisor holds its log lock around them).
class LogAnalysis final
{
public:
    LogAnalysis(AccountManager& accountManager, std::function<void(std::int64_t)> playerOnline);
    LogAnalysis(const LogAnalysis&) = delete;
    LogAnalysis& operator=(const LogAnalysis&) = delete;

    // Analyses one line (without its line end). `gameRunning`: the game is believed running, so a player
    // seen may be marked online.
    void AnalyzeLogLine(std::string_view line, bool gameRunning);
    // What the lines told since the last reset.
    const RLLogInfo& Info() const { return rlLogInfo; }
    // Clears the online mark of the account found and forgets everything told.
    void Reset();

private:
    void updateRLStatusInfo(std::string version);
    void updateLoginPlayerInfo(const std::string& playerID, bool gameRunning);
    void updateEpicLoginPlayerInfo(const std::string& playerID, bool gameRunning);
    void verifyRLPlayerDetected(const std::string& playerID, bool gameRunning);

    AccountManager& accountManager;
    std::function<void(std::int64_t)> playerOnline;
    RLLogInfo rlLogInfo;
};

} // namespace orbisend::manager
