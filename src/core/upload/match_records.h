#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/psyclient/matches.h"
#include "core/upload/history.h"

namespace orbisend::upload {

// How a match ended for one player.
enum class MatchResult
{
    None = 0, // no winner recorded (no contest, -1)
    Win = 1,
    Loss = -1,
};

// One match as one of our players saw it, kept in the history for ever.
struct MatchRecord
{
    std::string playerId{};
    std::string playerName{}; // display name when the match was fetched
    std::string matchGuid{};
    std::int64_t playedAt = 0; // Unix seconds
    std::int64_t playlist = 0;
    MatchResult result = MatchResult::None;
    std::int64_t team0Score = 0;
    std::int64_t team1Score = 0;
    std::int64_t goals = 0;
    std::int64_t assists = 0;
    std::int64_t saves = 0;
    std::int64_t shots = 0;
    std::int64_t score = 0;
    bool mvp = false;
    psyclient::MatchSkills skills{};
};

// The record of `match` for the player `playerId` (compared without regard to case); none when the
// player has no line in it, or the match has no GUID or no time.
std::optional<MatchRecord>
RecordOfMatch(const psyclient::Match& match, std::string_view playerId, std::string_view playerName);

// The rating players are shown: Mu × 20 + 100, rounded.
int Mmr(double mu);
// "Champion II, Division I"; "Unranked"; "Supersonic Legend"; "Tier 30, Division II" past the known tiers.
std::string RankName(std::int64_t tier, std::int64_t division);
// The playlists with a competitive rank (Ranked Duel, Doubles, Standard, Hoops, Rumble, Dropshot, Snow Day).
bool IsRankedPlaylist(std::int64_t playlist);

// A ranked match that moved a player to another tier or division.
struct RankChange
{
    std::string playerId{};
    std::string playerName{};
    std::string matchGuid{};
    std::int64_t playlist = 0;
    std::int64_t tier = 0;
    std::int64_t division = 0;
    int mmr = 0;
    int change = 0; // MMR since the rank before
};
// "Bob: Champion II, Division I in Ranked Doubles (+14)".
std::string RankChangeMessage(const RankChange& change);

// Keeps the records of `matches` for the player: each stored once per player and GUID (a match fetched
// again changes nothing). Returns the rank changes the new matches show: per ranked playlist, the newest
// valid rating among matches newer than every one kept before, compared with the newest valid rating
// kept before it. A player with nothing kept yet (the first import of an old history) and a playlist
// without a kept rating give none.
Result<std::vector<RankChange>> KeepMatchRecords(UploadHistory& history,
                                                 std::string_view playerId,
                                                 std::string_view playerName,
                                                 const std::vector<psyclient::MatchEntry>& matches);

// Every record of the player, oldest first.
std::vector<MatchRecord> MatchRecordsOf(const UploadHistory& history, std::string_view playerId);

// One ranked playlist of one player.
struct PlaylistSummary
{
    std::int64_t playlist = 0;
    int matches = 0;
    int wins = 0;
    int losses = 0;
    // From the newest valid rating; `rated` false (and these 0) when there is none.
    bool rated = false;
    int mmr = 0;
    std::int64_t tier = 0;
    std::int64_t division = 0;
    // The newest valid MMR less the one before the oldest valid rating of the last 7 (30) days; 0 when none.
    int change7d = 0;
    int change30d = 0;
    // Matches, wins and losses of the last 7 and 30 days.
    int matches7d = 0, wins7d = 0, losses7d = 0;
    int matches30d = 0, wins30d = 0, losses30d = 0;
    std::int64_t first = 0; // Unix seconds of the first and last match
    std::int64_t last = 0;
    // The matches with a valid rating, oldest first: the points of the plot.
    std::vector<MatchRecord> ratedMatches{};
};

// The ranked playlists found in `records` (in any order), by playlist number; `now` in Unix seconds.
std::vector<PlaylistSummary> SummarisePlaylists(const std::vector<MatchRecord>& records, std::int64_t now);

struct PlayerSummary
{
    std::string playerId{};
    std::string playerName{}; // the newest record's
    std::vector<PlaylistSummary> playlists{};
};
// Every player with records, by player id, each with their ranked playlists.
std::vector<PlayerSummary> SummariseAll(const UploadHistory& history, std::int64_t now);

} // namespace orbisend::upload
