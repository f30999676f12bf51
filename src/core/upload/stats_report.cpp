/*
 * Prints the players' ranked summaries as indented text or as JSON. PrintStats opens the history
 * for reading, has SummariseAll compute the figures, formats them with FormatStats and leaves the
 * output and exit status to WriteReport. Names and ids from the history pass through HistoryText
 * in both forms.
 */
#include "core/upload/stats_report.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/common/json_util.h"
#include "core/upload/file_name.h"
#include "core/upload/history_report.h"

namespace orbisend::upload {

namespace {

// For example, 86400 gives "1970-01-02T00:00:00Z".
std::string isoUtc(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    // strftime returns the length it wrote, which sizes the string; a four-digit year takes 20
    // characters.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

// 14 becomes "+14", -3 stays "-3" and 0 stays "0".
std::string signedNumber(int value) { return (value > 0 ? "+" : "") + std::to_string(value); }

std::string playlistLine(const PlaylistSummary& p)
{
    std::string line = "  " + playlistName(p.playlist) + ": " + std::to_string(p.matches) + " matches, "
                       + std::to_string(p.wins) + " wins, " + std::to_string(p.losses) + " losses; ";
    line += p.rated ? std::to_string(p.mmr) + " MMR, " + RankName(p.tier, p.division) : "no rating yet";
    // Times are local here, while the JSON form gives UTC.
    line += "; 7 days " + signedNumber(p.change7d) + ", 30 days " + signedNumber(p.change30d) + "; "
            + FormatLocalTime(p.first, "%Y-%m-%d %H:%M") + " to " + FormatLocalTime(p.last, "%Y-%m-%d %H:%M");
    return line + "\n";
}

} // namespace

std::string FormatStats(const std::vector<PlayerSummary>& players, bool json)
{
    if (json) {
        // The ordered type writes members in the order they are listed, where plain nlohmann::json
        // would sort them by name.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const PlayerSummary& player : players) {
            nlohmann::ordered_json playlists = nlohmann::ordered_json::array();
            for (const PlaylistSummary& p : player.playlists) {
                // A playlist without a valid rating shows mmr, tier and division as 0 here, where
                // the text form says "no rating yet".
                playlists.push_back({
                    {"playlist", p.playlist},
                    {"name", playlistName(p.playlist)},
                    {"matches", p.matches},
                    {"wins", p.wins},
                    {"losses", p.losses},
                    {"mmr", p.mmr},
                    {"tier", p.tier},
                    {"division", p.division},
                    {"change_7d", p.change7d},
                    {"change_30d", p.change30d},
                    {"first", isoUtc(p.first)},
                    {"last", isoUtc(p.last)},
                });
            }
            list.push_back({
                {"player", HistoryText(player.playerName)},
                {"player_id", HistoryText(player.playerId)},
                {"playlists", std::move(playlists)},
            });
        }
        return EncodeJSON(nlohmann::ordered_json{{"players", std::move(list)}}, 2) + "\n";
    }
    std::string text;
    for (const PlayerSummary& player : players) {
        text += HistoryText(player.playerName) + " (" + HistoryText(player.playerId) + ")\n";
        if (player.playlists.empty()) {
            text += "  no ranked match yet\n";
        }
        for (const PlaylistSummary& p : player.playlists) {
            text += playlistLine(p);
        }
    }
    return text;
}

int PrintStats(const std::filesystem::path& path, bool json, std::int64_t now, std::FILE* out, std::FILE* err)
{
    auto history = UploadHistory::OpenForReading(path);
    // A history that doesn't exist yet is no failure: it goes on as an empty player list, giving
    // an empty text or an empty "players" array. Any other error ends with status 1 and nothing on
    // `out`.
    if (!history && !history.error().Is(errc::kNotExist)) {
        std::fprintf(err, "orbisend: %s\n", history.error().Text().c_str());
        return 1;
    }
    const std::string text = FormatStats(history ? SummariseAll(**history, now) : std::vector<PlayerSummary>{}, json);
    return WriteReport(text, "the statistics", out, err);
}

} // namespace orbisend::upload
