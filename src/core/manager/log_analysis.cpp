/*
 * Reads single lines of the game's log and derives from them the game version and which configured
 * account is playing. AnalyzeLogLine hands each line to three parsers that keep no state; the two
 * login parsers return ids of one common shape, so both end in verifyRLPlayerDetected. That step
 * looks the id up through the AccountManager, remembers the account in rlLogInfo and sets its
 * player's LastCheckOnline, which uploadStatusMap reads too. Reset must run between game sessions,
 * or the mark and the remembered account carry over.
 */
#include "core/manager/log_analysis.h"

#include <cctype>
#include <utility>

#include "core/common/logger.h"

namespace orbisend::manager {

namespace {

constexpr std::string_view kBuildIDMarker = "GPsyonixBuildID";
constexpr std::string_view kLoginStatusMarker = "HandleLocalPlayerLoginStatusChanged";
constexpr std::string_view kLoggedIn = "LS_LoggedIn";
constexpr std::string_view kPlayerNameField = "PlayerName=";
constexpr std::string_view kPlayerIDField = "PlayerID=";
constexpr std::string_view kConnectLoginMarker = "Connect login result";
constexpr std::string_view kEOSSuccess = "EOS_Success";
constexpr std::string_view kEOSSuccessPlayer = "'EOS_Success' for player '";

bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

} // namespace

std::optional<std::string> ParseBuildIDLine(std::string_view line)
{
    if (!Contains(line, kBuildIDMarker)) {
        return std::nullopt;
    }
    // Split at every single space: exactly three parts, the middle one the marker.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // In "0001 GPsyonixBuildID 240101" the spaces are at 4 and 20: characters 5 to 19 are the
    // marker and the version starts at 21. Two spaces in a row count as an empty part, which makes
    // a fourth part and rejects the line.
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    if (line.substr(first + 1, second - first - 1) != kBuildIDMarker) {
        return std::nullopt;
    }
    return std::string(line.substr(second + 1));
}

std::optional<std::string> ParseLoginStatusLine(std::string_view line)
{
    if (!Contains(line, kLoginStatusMarker) || !Contains(line, kLoggedIn) || !Contains(line, kPlayerNameField)) {
        return std::nullopt;
    }
    std::optional<std::string> playerID;
    // Walks the line word by word, with i at the start of a word and end just past it. If several
    // words carry a usable PlayerID, the last one wins.
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        std::size_t end = i;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) {
            ++end;
        }
        const std::string_view field = line.substr(i, end - i);
        if (field.starts_with(kPlayerIDField)) {
            // "<platform>|<account id>|<n>": the account id is the second part.
            const std::string_view value = field.substr(kPlayerIDField.size());
            // For "PlayerID=Epic|abc|0" the bars of the value are at 4 and 8, which gives "abc".
            // Without a second bar the rest of the word is taken, and without any bar the field is
            // ignored.
            const auto bar = value.find('|');
            if (bar != std::string_view::npos) {
                const auto next = value.find('|', bar + 1);
                const std::string_view account =
                    value.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1);
                playerID = "Epic|" + std::string(account) + "|0";
            }
        }
        i = end;
    }
    return playerID;
}

std::optional<std::string> ParseEpicLoginLine(std::string_view line)
{
    if (!Contains(line, kConnectLoginMarker) || !Contains(line, kEOSSuccess)) {
        return std::nullopt;
    }
    const auto start = line.find(kEOSSuccessPlayer);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    // From "'EOS_Success' for player 'abc'" the rest is "abc'", its quote is at 3 and the result
    // is "Epic|abc|0". An empty or unclosed name yields nothing.
    const std::string_view rest = line.substr(start + kEOSSuccessPlayer.size());
    const auto end = rest.find('\'');
    if (end == std::string_view::npos || end == 0) {
        return std::nullopt;
    }
    return "Epic|" + std::string(rest.substr(0, end)) + "|0";
}

LogAnalysis::LogAnalysis(AccountManager& manager, std::function<void(std::int64_t)> onPlayerOnline)
    : accountManager(manager)
    , playerOnline(std::move(onPlayerOnline))
{
}

void LogAnalysis::AnalyzeLogLine(std::string_view line, bool gameRunning)
{
    // Called for every line of the log: no trace hook here. Each parser first looks for its marker.
    if (auto version = ParseBuildIDLine(line)) {
        updateRLStatusInfo(std::move(*version));
    }
    if (auto playerID = ParseLoginStatusLine(line)) {
        updateLoginPlayerInfo(*playerID, gameRunning);
    }
    if (auto playerID = ParseEpicLoginLine(line)) {
        updateEpicLoginPlayerInfo(*playerID, gameRunning);
    }
}

void LogAnalysis::Reset()
{
    FuncDebug();
    // The mark is cleared first, because AccountFound is the only record of whom this object
    // marked.
    if (rlLogInfo.AccountFound && rlLogInfo.AccountFound->Player) {
        rlLogInfo.AccountFound->Player->LastCheckOnline = false;
    }
    rlLogInfo = RLLogInfo{};
}

void LogAnalysis::updateRLStatusInfo(std::string version)
{
    FuncDebug();
    // A repeated version line is neither stored nor logged again.
    if (version != rlLogInfo.GameVersion) {
        rlLogInfo.GameVersion = std::move(version);
        log::Debug("Rocket League Game Version detected", {{"Version", rlLogInfo.GameVersion}});
    }
}

void LogAnalysis::updateLoginPlayerInfo(const std::string& playerID, bool gameRunning)
{
    FuncDebug();
    if (playerID.starts_with("Epic")) {
        verifyRLPlayerDetected(playerID, gameRunning);
    }
}

void LogAnalysis::updateEpicLoginPlayerInfo(const std::string& playerID, bool gameRunning)
{
    FuncDebug();
    verifyRLPlayerDetected(playerID, gameRunning);
}

void LogAnalysis::verifyRLPlayerDetected(const std::string& playerID, bool gameRunning)
{
    FuncDebug();
    // An id that belongs to no configured account leaves the earlier find in place, and the check
    // below then runs for that one.
    if (AccountPtr account = accountManager.GetByPlayerID(playerID)) {
        AccountPtr& found = rlLogInfo.AccountFound;
        // Only a different account loses its mark. Clearing it for the same one would announce
        // that player again at each further login line.
        if (found && found->Id() != account->Id() && found->Player) {
            found->Player->LastCheckOnline = false;
        }
        found = std::move(account);
    }
    const AccountPtr& found = rlLogInfo.AccountFound;
    // The mark doubles as the "already announced" flag, so two login lines for one sign-in give
    // one announcement. A player seen while gameRunning is false is only remembered; a later login
    // line with it true marks and announces the player.
    if (found && found->Player && gameRunning && !found->Player->LastCheckOnline) {
        found->Player->LastCheckOnline = true;
        log::Debug("Rocket League Player Account Online detected", {{"Player", found->AccountName()}});
        // Runs on the caller's thread inside whatever lock the owner holds, so the callback must
        // not wait for that lock.
        if (playerOnline) {
            playerOnline(found->Id());
        }
    }
}

} // namespace orbisend::manager
