#include "core/upload/history_report.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/common/json_util.h"
#include "core/upload/file_name.h"

namespace orbisend::upload {

namespace {

std::string localTime(std::int64_t unix) { return FormatLocalTime(unix, "%Y-%m-%d %H:%M:%S"); }

// Outside text (a service's reason, a player's name) must not break the one-line-per-entry form.
std::string oneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

} // namespace

std::string FormatHistory(const std::vector<HistoryEntry>& entries, bool json)
{
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const HistoryEntry& e : entries) {
            out.push_back({
                {"time", localTime(e.attemptedAt)},
                {"attempted_at", e.attemptedAt},
                {"account", e.account},
                {"player", e.player},
                {"match_guid", e.matchGuid},
                {"playlist", playlistName(e.playlist)},
                {"storage", e.storage},
                {"state", std::string(StateName(e.state))},
                {"attempts", e.attempts},
                {"file_name", e.fileName},
                {"replay_id", e.replayId},
                {"link", e.link},
                {"reason", e.reason},
            });
        }
        return EncodeJSON(out, 2) + "\n";
    }
    std::string text;
    for (const HistoryEntry& e : entries) {
        text += localTime(e.attemptedAt) + "\t" + oneLine(e.player) + "\t" + oneLine(e.matchGuid) + "\t"
                + playlistName(e.playlist) + "\t" + oneLine(e.storage) + "\t" + std::string(StateName(e.state)) + "\t"
                + oneLine(e.link.empty() ? e.reason : e.link) + "\n";
    }
    return text;
}

} // namespace orbisend::upload
