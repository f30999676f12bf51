/*
 * Turns fetched matches into rows of the match_records table, tells which of them moved a player
 * to another rank, and sums the kept rows up by ranked playlist. KeepMatchRecords is the writing
 * path: in one transaction it reads what is kept, inserts the new rows and compares the ratings on
 * both sides. SummariseAll is the reading path: it loads each player's rows through MatchRecordsOf
 * and hands them to SummarisePlaylists. Both paths share the column list kRecordColumns and the
 * age order of newerThan.
 */
#include "core/upload/match_records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sqlite3.h>

#include "core/psyclient/lenient_json.h"
#include "core/upload/file_name.h"
#include "core/upload/sqlite_statement.h"

namespace orbisend::upload {

namespace {

// The order is a contract: readRecord reads these columns by position from 0, and insert binds
// them by position from 1. So mu is column 14 there and parameter ?15 here. A new column needs a
// change in both, and one more placeholder in the INSERT of KeepMatchRecords.
constexpr const char* kRecordColumns =
    "player_id, player_name, match_guid, played_at, playlist, result, team0_score, team1_score, goals, assists,"
    " saves, shots, score, mvp, mu, sigma, tier, division, prev_mu, prev_sigma, prev_tier, prev_division, valid";

// The statement must select kRecordColumns first and stand on a row.
MatchRecord readRecord(const Statement& s)
{
    MatchRecord r;
    r.playerId = s.Text(0);
    r.playerName = s.Text(1);
    r.matchGuid = s.Text(2);
    r.playedAt = s.Int(3);
    r.playlist = s.Int(4);
    const std::int64_t result = s.Int(5);
    // Only the sign counts; insert stores the enum's own 1, 0 or -1.
    r.result = result > 0 ? MatchResult::Win : result < 0 ? MatchResult::Loss : MatchResult::None;
    r.team0Score = s.Int(6);
    r.team1Score = s.Int(7);
    r.goals = s.Int(8);
    r.assists = s.Int(9);
    r.saves = s.Int(10);
    r.shots = s.Int(11);
    r.score = s.Int(12);
    r.mvp = s.Int(13) != 0;
    r.skills.Mu = s.Real(14);
    r.skills.Sigma = s.Real(15);
    r.skills.Tier = s.Int(16);
    r.skills.Division = s.Int(17);
    r.skills.PrevMu = s.Real(18);
    r.skills.PrevSigma = s.Real(19);
    r.skills.PrevTier = s.Int(20);
    r.skills.PrevDivision = s.Int(21);
    r.skills.Valid = s.Int(22) != 0;
    return r;
}

// SQLite keeps just the latest error of a connection, so this has to run before the next call on
// `db`.
Status failWith(sqlite3* db, std::string_view what)
{
    return Fail(Error(std::string(what) + ": " + sqlite3_errmsg(db)));
}

// The newest valid rating kept for each ranked playlist of a player, and whether anything is kept.
struct Kept
{
    bool any = false;
    // A playlist without a valid rating has no entry here.
    std::map<std::int64_t, MatchRecord> newestRated;
    // Covers unrated matches and unranked playlists too, so a time here can be later than that of
    // the record in newestRated.
    std::map<std::int64_t, std::int64_t> newestTime;
};

// Takes the state before an import in two steps: the newest time per playlist, then one query per
// ranked playlist for its newest valid rating.
Kept keptOf(sqlite3* db, std::string_view playerId)
{
    Kept kept;
    Statement times(db, "SELECT playlist, max(played_at) FROM match_records WHERE player_id = ?1 GROUP BY playlist");
    times.Bind(1, playerId);
    while (times.Ok() && sqlite3_step(times.Get()) == SQLITE_ROW) {
        kept.any = true;
        kept.newestTime[times.Int(0)] = times.Int(1);
    }
    for (const auto& [playlist, at] : kept.newestTime) {
        if (!IsRankedPlaylist(playlist)) {
            continue;
        }
        // The order is that of newerThan, GUID included, so SQL and C++ agree on which of two
        // matches of the same second is newer.
        Statement s(db,
                    (std::string("SELECT ") + kRecordColumns
                     + " FROM match_records WHERE player_id = ?1 AND playlist = ?2 AND valid = 1"
                       " ORDER BY played_at DESC, match_guid DESC LIMIT 1")
                        .c_str());
        s.Bind(1, playerId);
        s.Bind(2, playlist);
        if (s.Ok() && sqlite3_step(s.Get()) == SQLITE_ROW) {
            kept.newestRated[playlist] = readRecord(s);
        }
    }
    return kept;
}

// Runs the shared INSERT for one record. `added` is set only on success, and is false when the row
// was already there.
Status insert(sqlite3* db, Statement& s, const MatchRecord& r, bool& added)
{
    // A statement that has been stepped must be reset before it takes new values. The old ones
    // needn't be cleared, as all 23 are bound again.
    sqlite3_reset(s.Get());
    int at = 0;
    s.Bind(++at, std::string_view(r.playerId));
    s.Bind(++at, std::string_view(r.playerName));
    s.Bind(++at, std::string_view(r.matchGuid));
    // Three texts are bound by now, so these eleven integers go to ?4 up to ?14, and mu follows at
    // ?15.
    for (const std::int64_t value : {r.playedAt,
                                     r.playlist,
                                     static_cast<std::int64_t>(r.result),
                                     r.team0Score,
                                     r.team1Score,
                                     r.goals,
                                     r.assists,
                                     r.saves,
                                     r.shots,
                                     r.score,
                                     std::int64_t{r.mvp}}) {
        s.Bind(++at, value);
    }
    s.Bind(++at, r.skills.Mu);
    s.Bind(++at, r.skills.Sigma);
    s.Bind(++at, r.skills.Tier);
    s.Bind(++at, r.skills.Division);
    s.Bind(++at, r.skills.PrevMu);
    s.Bind(++at, r.skills.PrevSigma);
    s.Bind(++at, r.skills.PrevTier);
    s.Bind(++at, r.skills.PrevDivision);
    s.Bind(++at, std::int64_t{r.skills.Valid});
    if (sqlite3_step(s.Get()) != SQLITE_DONE) {
        return failWith(db, "failed to keep a match record");
    }
    // OR IGNORE reports a skipped row as success too; the change count is what tells the two
    // apart.
    added = sqlite3_changes(db) > 0;
    return {};
}

// A strict order, false for two equal records, as the sort in SummarisePlaylists requires. The
// GUID settles matches of the same second, so the outcome doesn't hang on the order they were
// fetched in.
bool newerThan(const MatchRecord& a, const MatchRecord& b)
{
    return a.playedAt != b.playedAt ? a.playedAt > b.playedAt : a.matchGuid > b.matchGuid;
}

} // namespace

std::optional<MatchRecord>
RecordOfMatch(const psyclient::Match& match, std::string_view playerId, std::string_view playerName)
{
    // Tested after the clean-up, so a GUID of which nothing remains is refused as well.
    // KeepMatchRecords counts on a record's GUID not being empty.
    const std::string guid = HistoryText(match.MatchGUID);
    if (guid.empty() || match.RecordStartTimestamp <= 0) {
        return std::nullopt;
    }
    const auto line = std::find_if(match.Players.begin(), match.Players.end(), [&](const psyclient::MatchPlayer& p) {
        return psyclient::EqualFoldASCII(p.PlayerID, playerId);
    });
    if (line == match.Players.end()) {
        return std::nullopt;
    }
    MatchRecord r;
    // The caller's spelling, not the match's, so that matches spelling the id in another case
    // still end up under one player_id.
    r.playerId = std::string(playerId);
    r.playerName = HistoryText(playerName);
    r.matchGuid = guid;
    r.playedAt = static_cast<std::int64_t>(timeFromReplayTimestamp(match.RecordStartTimestamp));
    r.playlist = match.Playlist;
    // Any other value, such as -1, leaves the result at None, which is counted as neither win nor
    // loss. With WinningTeam 1, a LastTeam of 0 gives Loss.
    if (match.WinningTeam == 0 || match.WinningTeam == 1) {
        r.result = line->LastTeam == match.WinningTeam ? MatchResult::Win : MatchResult::Loss;
    }
    r.team0Score = match.Team0Score;
    r.team1Score = match.Team1Score;
    r.goals = line->Goals;
    r.assists = line->Assists;
    r.saves = line->Saves;
    r.shots = line->Shots;
    r.score = line->Score;
    r.mvp = line->MVP;
    r.skills = line->Skills;
    return r;
}

// For example, 35.43 gives 708.6 + 100 = 808.6, shown as 809.
int Mmr(double mu) { return static_cast<int>(std::lround(mu * 20 + 100)); }

std::string RankName(std::int64_t tier, std::int64_t division)
{
    static constexpr std::array<std::string_view, 7> kTiers = {
        "Bronze", "Silver", "Gold", "Platinum", "Diamond", "Champion", "Grand Champion"};
    static constexpr std::array<std::string_view, 4> kNumerals = {"I", "II", "III", "IV"};
    // Divisions count from 0: 0 is "I" and 3 is "IV", while 4, past the numerals, becomes "5".
    const std::string divisionName = division >= 0 && division < 4
                                         ? std::string(kNumerals[static_cast<size_t>(division)])
                                         : std::to_string(division + 1);
    // Also keeps zero and negative tiers away from the unsigned index below.
    if (tier <= 0) {
        return "Unranked";
    }
    if (tier == 22) {
        return "Supersonic Legend";
    }
    if (tier > 22) {
        return "Tier " + std::to_string(tier) + ", Division " + divisionName;
    }
    // Tiers 1 to 21 are left, three to a name. Tier 17 has index 16: 16 / 3 = 5 is Champion and 16
    // % 3 = 1 is II. Tier 21 has index 20, the last one kTiers covers.
    const auto index = static_cast<size_t>(tier - 1);
    return std::string(kTiers[index / 3]) + " " + std::string(kNumerals[index % 3]) + ", Division " + divisionName;
}

bool IsRankedPlaylist(std::int64_t playlist)
{
    // The same numbers as the "Ranked" group in PlaylistGroups; the two lists have to agree.
    static constexpr std::array<std::int64_t, 7> kRanked = {10, 11, 13, 27, 28, 29, 30};
    return std::find(kRanked.begin(), kRanked.end(), playlist) != kRanked.end();
}

std::string RankChangeMessage(const RankChange& change)
{
    // A negative number brings its own sign, and zero is printed bare.
    const std::string sign = change.change > 0 ? "+" : "";
    return change.playerName + ": " + RankName(change.tier, change.division) + " in " + playlistName(change.playlist)
           + " (" + sign + std::to_string(change.change) + ")";
}

Result<std::vector<RankChange>> KeepMatchRecords(UploadHistory& history,
                                                 std::string_view playerId,
                                                 std::string_view playerName,
                                                 const std::vector<psyclient::MatchEntry>& matches)
{
    return history.WithConnection([&](sqlite3* db) -> Result<std::vector<RankChange>> {
        // IMMEDIATE takes the write lock at once, so no other writer can add records between the
        // reading in keptOf and the inserts.
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return Fail(failWith(db, "failed to keep the match records").error());
        }
        // Must be read before the first insert, or the new matches would be compared with
        // themselves.
        const Kept kept = keptOf(db, playerId);
        // The newest valid rating of each playlist among the matches added now, newer than all kept before.
        std::map<std::int64_t, MatchRecord> newest;
        Statement s(db,
                    (std::string("INSERT OR IGNORE INTO match_records (") + kRecordColumns
                     + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,"
                       " ?19, ?20, ?21, ?22, ?23)")
                        .c_str());
        // A failed prepare skips the loop and leaves through the rollback below, like a failed
        // insert.
        Status done = s.Ok() ? Status{} : Fail(Error("failed to keep the match records: " + s.PrepareError()));
        for (size_t i = 0; done && i < matches.size(); ++i) {
            auto record = RecordOfMatch(matches[i].Match, playerId, playerName);
            if (!record) {
                continue;
            }
            bool added = false;
            done = insert(db, s, *record, added);
            const auto before = kept.newestTime.find(record->playlist);
            // A late arrival is stored but tells no rank change: with the newest kept match at
            // 1000, one played at 900 or at 1000 is passed over here.
            if (!added || !record->skills.Valid
                || (before != kept.newestTime.end() && record->playedAt <= before->second)) {
                continue;
            }
            auto& slot = newest[record->playlist];
            // An empty GUID marks a slot that operator[] has just made.
            if (slot.matchGuid.empty() || newerThan(*record, slot)) {
                slot = std::move(*record);
            }
        }
        // All or nothing: after any failure none of these matches stays. The error text is taken
        // before ROLLBACK, which would replace it.
        if (!done || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            Error e = done ? failWith(db, "failed to keep the match records").error() : done.error();
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return Fail(std::move(e));
        }
        std::vector<RankChange> changes;
        if (!kept.any) {
            return changes;
        }
        for (const auto& [playlist, now] : newest) {
            // Unranked playlists drop out here as well, since newestRated holds ranked ones only.
            const auto before = kept.newestRated.find(playlist);
            if (before == kept.newestRated.end()) {
                continue;
            }
            const psyclient::MatchSkills& was = before->second.skills;
            // A rating that moved within the same tier and division is not reported.
            if (was.Tier == now.skills.Tier && was.Division == now.skills.Division) {
                continue;
            }
            // The change spans everything since the last kept rating, not just this match, and
            // subtracts the rounded values as shown to players: from Mu 35.0 (800) to 35.7 (814)
            // is +14.
            changes.push_back({.playerId = now.playerId,
                               .playerName = now.playerName,
                               .matchGuid = now.matchGuid,
                               .playlist = playlist,
                               .tier = now.skills.Tier,
                               .division = now.skills.Division,
                               .mmr = Mmr(now.skills.Mu),
                               .change = Mmr(now.skills.Mu) - Mmr(was.Mu)});
        }
        return changes;
    });
}

// SummariseAll takes the player's name from the last element, so the ascending order matters
// beyond display.
std::vector<MatchRecord> MatchRecordsOf(const UploadHistory& history, std::string_view playerId)
{
    return history.WithConnection([&](sqlite3* db) {
        std::vector<MatchRecord> out;
        Statement s(db,
                    (std::string("SELECT ") + kRecordColumns
                     + " FROM match_records WHERE player_id = ?1 ORDER BY played_at, match_guid")
                        .c_str());
        s.Bind(1, playerId);
        while (s.Ok() && sqlite3_step(s.Get()) == SQLITE_ROW) {
            out.push_back(readRecord(s));
        }
        return out;
    });
}

std::vector<PlaylistSummary> SummarisePlaylists(const std::vector<MatchRecord>& records, std::int64_t now)
{
    // Holds pointers into `records`, which stays unchanged throughout. The map's key order gives
    // the order of the result.
    std::map<std::int64_t, std::vector<const MatchRecord*>> byPlaylist;
    for (const MatchRecord& r : records) {
        if (IsRankedPlaylist(r.playlist)) {
            byPlaylist[r.playlist].push_back(&r);
        }
    }
    std::vector<PlaylistSummary> out;
    for (auto& [playlist, list] : byPlaylist) {
        // The swapped arguments turn newerThan into oldest first. The first and last times, the
        // windows' starting ratings and the latest rating below all depend on it.
        std::stable_sort(
            list.begin(), list.end(), [](const MatchRecord* a, const MatchRecord* b) { return newerThan(*b, *a); });
        PlaylistSummary p;
        p.playlist = playlist;
        p.first = list.front()->playedAt;
        p.last = list.back()->playedAt;
        // The window's first valid rating's "before" MMR, per window.
        struct Window
        {
            std::int64_t since;
            int* matches;
            int* wins;
            int* losses;
            int* change;
            std::optional<int> before{};
        };
        // The windows write straight into `p` through pointers, so `p` may be moved only after the
        // last use of them. The limit is inclusive: a match played exactly 604800 seconds before
        // `now` still counts for the 7 days.
        std::array<Window, 2> windows = {
            Window{now - 7 * 86400, &p.matches7d, &p.wins7d, &p.losses7d, &p.change7d},
            Window{now - 30 * 86400, &p.matches30d, &p.wins30d, &p.losses30d, &p.change30d},
        };
        for (const MatchRecord* r : list) {
            const int win = r->result == MatchResult::Win ? 1 : 0;
            const int loss = r->result == MatchResult::Loss ? 1 : 0;
            ++p.matches;
            p.wins += win;
            p.losses += loss;
            for (Window& w : windows) {
                if (r->playedAt < w.since) {
                    continue;
                }
                ++*w.matches;
                *w.wins += win;
                *w.losses += loss;
                // The first valid rating met is the oldest in the window, and its PrevMu is where
                // the player stood before that match. If that is 30 (700 MMR) and the latest Mu is
                // 31.2 (724), the change is 24.
                if (r->skills.Valid && !w.before) {
                    w.before = Mmr(r->skills.PrevMu);
                }
            }
            if (r->skills.Valid) {
                p.ratedMatches.push_back(*r);
            }
        }
        if (!p.ratedMatches.empty()) {
            // The latest valid rating, which may be older than the match at `p.last`.
            const psyclient::MatchSkills& latest = p.ratedMatches.back().skills;
            p.rated = true;
            p.mmr = Mmr(latest.Mu);
            p.tier = latest.Tier;
            p.division = latest.Division;
            for (Window& w : windows) {
                if (w.before) {
                    *w.change = p.mmr - *w.before;
                }
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<PlayerSummary> SummariseAll(const UploadHistory& history, std::int64_t now)
{
    const std::vector<std::string> players = history.WithConnection([](sqlite3* db) {
        std::vector<std::string> ids;
        Statement s(db, "SELECT DISTINCT player_id FROM match_records ORDER BY player_id");
        while (s.Ok() && sqlite3_step(s.Get()) == SQLITE_ROW) {
            ids.push_back(s.Text(0));
        }
        return ids;
    });
    std::vector<PlayerSummary> out;
    for (const std::string& id : players) {
        const std::vector<MatchRecord> records = MatchRecordsOf(history, id);
        // A player with unranked matches only still gets an entry, with no playlists in it.
        PlayerSummary summary{.playerId = id, .playerName = records.empty() ? "" : records.back().playerName};
        summary.playlists = SummarisePlaylists(records, now);
        out.push_back(std::move(summary));
    }
    return out;
}

} // namespace orbisend::upload
