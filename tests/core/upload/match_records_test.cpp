/*
 * Checks how fetched matches become stored records and what is then derived from them: rank change
 * messages, playlist summaries and the printed statistics. Fixture matches are turned into entries
 * for one player, kept in a history database inside the test's own folder, read back by player id
 * and compared. The tests that need no database build records straight from a match. Summary and
 * report times are offsets from one constant passed in as the present, so the 7 and 30 day windows
 * and the printed dates do not depend on the clock.
 */
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/upload/match_records.h"
#include "core/upload/stats_report.h"
#include "support/match_fixture.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

namespace fs = std::filesystem;
using orbisend::testing::RatedMatch;
using orbisend::testing::TempDir;

constexpr const char* kBob = "Epic|bob|0";
constexpr std::int64_t kDay = 86400;
// This is 2027-01-15 08:00 UTC; the dates expected in the statistics JSON are counted back from
// it, so changing it means changing them too.
constexpr std::int64_t kNow = 1'800'000'000;

// Keeps the order of the given matches, so a test decides in which order a fetch delivers them.
// The player id goes into each entry, which lets the same match be fetched for two different
// players.
std::vector<psyclient::MatchEntry> Entries(const std::vector<RatedMatch>& matches, const std::string& player = kBob)
{
    std::vector<psyclient::MatchEntry> out;
    for (const RatedMatch& m : matches) {
        out.push_back(m.Entry(player));
    }
    return out;
}

// Reduces records to their guids in the order received, so one comparison checks membership,
// duplicates and order together.
std::vector<std::string> Guids(const std::vector<MatchRecord>& records)
{
    std::vector<std::string> out;
    for (const MatchRecord& r : records) {
        out.push_back(r.matchGuid);
    }
    return out;
}

// The folder lives as long as one test, so calling Open again after the first history is destroyed
// reads the same file back, which is how a restart is played.
class MatchRecordsTest : public ::testing::Test
{
protected:
    std::unique_ptr<UploadHistory> Open() { return UploadHistory::Open(dir.Path() / "history.db"); }
    // Stores the matches as Bob's and hands back the rank changes this call reported. A failure is
    // recorded with its error text and yields an empty list, so the test goes on; a test expecting
    // no changes still fails through the check in here.
    std::vector<RankChange> Keep(UploadHistory& history, const std::vector<RatedMatch>& matches)
    {
        auto changes = KeepMatchRecords(history, kBob, "Bob", Entries(matches));
        EXPECT_TRUE(changes.has_value()) << (changes ? "" : changes.error().Text());
        return changes.value_or(std::vector<RankChange>{});
    }

    TempDir dir;
};

TEST_F(MatchRecordsTest, KeepsEachMatchOnceAcrossOverlappingFetchesAndRestarts)
{
    const RatedMatch a{.guid = "A", .at = kNow - 300}, b{.guid = "B", .at = kNow - 200},
        c{.guid = "C", .at = kNow - 100}, d{.guid = "D", .at = kNow};
    {
        auto history = Open();
        ASSERT_NE(history, nullptr);
        // Delivered newest first, while the records are expected back oldest first: the order
        // comes from the time played, not from the order of arrival.
        Keep(*history, {c, b, a});
        Keep(*history, {d, c, b}); // the next fetch overlaps the last
    }
    auto history = Open(); // a restart
    ASSERT_NE(history, nullptr);
    Keep(*history, {d, c});
    // Another player who played the same match keeps a record of their own.
    ASSERT_TRUE(KeepMatchRecords(*history, "Epic|eve|0", "Eve", Entries({d}, "Epic|eve|0")));

    // B, C and D were each delivered more than once under Bob's id, yet each appears once. D is
    // also kept for Eve, so a record belongs to a player and a match together, not to the match
    // alone.
    const auto records = MatchRecordsOf(*history, kBob);
    EXPECT_EQ(Guids(records), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(Guids(MatchRecordsOf(*history, "Epic|eve|0")), std::vector<std::string>{"D"});
    // The record read back is the player's own line, not the rival's.
    const MatchRecord& r = records.back();
    EXPECT_EQ(r.playerName, "Bob");
    EXPECT_EQ(r.playedAt, kNow);
    EXPECT_EQ(r.playlist, 11);
    EXPECT_EQ(r.result, MatchResult::Win);
    EXPECT_EQ(r.team0Score, 3);
    EXPECT_EQ(r.team1Score, 1);
    EXPECT_EQ(r.goals, 2);
    EXPECT_EQ(r.assists, 1);
    EXPECT_EQ(r.saves, 4);
    EXPECT_EQ(r.shots, 5);
    EXPECT_EQ(r.score, 420);
    EXPECT_TRUE(r.mvp);
    // The expected skills are taken from index 1, the player's place in the fixture's list, so the
    // lookup has to go by id rather than take the first player.
    EXPECT_EQ(r.skills, d.Entry(kBob).Match.Players[1].Skills);
}

TEST(MatchRecordTest, ReadsThePlayersOwnLine)
{
    struct Row
    {
        const char* name;
        // Bob counts as a member of team 0: 0 gives a win, 1 a loss, and -1 a record without a
        // result.
        std::int64_t winningTeam;
        // Seconds or milliseconds: 1,800,000,000,000 has to come out as 1,800,000,000. Zero means
        // the time is unknown, and then there is no record.
        std::int64_t stamp;
        const char* playerId;
        std::optional<MatchResult> result; // none: no record
        std::int64_t playedAt;
    };
    const Row rows[] = {
        {"a win", 0, kNow, kBob, MatchResult::Win, kNow},
        {"a loss", 1, kNow, kBob, MatchResult::Loss, kNow},
        {"no winner recorded", -1, kNow, kBob, MatchResult::None, kNow},
        {"a stamp in milliseconds", 0, kNow * 1000, kBob, MatchResult::Win, kNow},
        {"the id in other letter case", 0, kNow, "EPIC|BOB|0", MatchResult::Win, kNow},
        {"the player not in the match", 0, kNow, "Epic|eve|0", std::nullopt, 0},
        {"no time", 0, 0, kBob, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        psyclient::Match match = RatedMatch{.guid = "G", .winningTeam = row.winningTeam}.Entry(kBob).Match;
        match.RecordStartTimestamp = row.stamp;
        const auto record = RecordOfMatch(match, row.playerId, "Bob");
        // Has to hold before the block below reads the expected result, which is empty in the rows
        // that yield no record.
        ASSERT_EQ(record.has_value(), row.result.has_value());
        if (record) {
            EXPECT_EQ(record->result, *row.result);
            EXPECT_EQ(record->playedAt, row.playedAt);
        }
    }
}

TEST(MatchRecordTest, NamesRanksAndRatings)
{
    // Tiers count from 1, three to a name, and divisions count from 0. Tier 13 is twelve steps
    // past Bronze I, so four names on: Diamond I. Tier 0 and tier 22 are printed without a
    // division.
    const std::pair<std::pair<int, int>, const char*> ranks[] = {
        {{0, 0}, "Unranked"},
        {{1, 0}, "Bronze I, Division I"},
        {{6, 3}, "Silver III, Division IV"},
        {{13, 1}, "Diamond I, Division II"},
        {{17, 0}, "Champion II, Division I"},
        {{21, 2}, "Grand Champion III, Division III"},
        {{22, 0}, "Supersonic Legend"},
    };
    for (const auto& [rank, name] : ranks) {
        EXPECT_EQ(RankName(rank.first, rank.second), name);
    }
    EXPECT_EQ(Mmr(45.6), 1012);   // 45.6 × 20 + 100
    // 45.625 × 20 + 100 is 1012.5, which rounds up to 1013.
    EXPECT_EQ(Mmr(45.625), 1013); // rounded, not cut
    EXPECT_EQ(RankChangeMessage({.playerName = "Bob", .playlist = 11, .tier = 17, .division = 0, .change = 14}),
              "Bob: Champion II, Division I in Ranked Doubles (+14)");
    EXPECT_EQ(RankChangeMessage({.playerName = "Bob", .playlist = 10, .tier = 16, .division = 3, .change = -9}),
              "Bob: Champion I, Division IV in Ranked Duel (-9)");
}

TEST(MatchRecordTest, SummarisesRankedPlaylistsFromValidRatingsOnly)
{
    std::vector<MatchRecord> records;
    // Dereferences the record unchecked, so every match added here needs a time and Bob among its
    // players.
    auto add = [&](const RatedMatch& m) { records.push_back(*RecordOfMatch(m.Entry(kBob).Match, kBob, "Bob")); };
    add({.guid = "old", .at = kNow - 40 * kDay, .mu = 40, .prevMu = 39});                       // 900
    add({.guid = "month", .at = kNow - 20 * kDay, .mu = 41, .prevMu = 40.5, .winningTeam = 1}); // 920 from 910
    add({.guid = "week", .at = kNow - 3 * kDay, .mu = 42, .tier = 17, .prevMu = 41.2});         // 940 from 924
    add({.guid = "bad", .at = kNow - kDay, .mu = 10, .tier = 3, .prevMu = 5, .valid = false});
    add({.guid = "casual", .at = kNow, .playlist = 2, .mu = 30});

    const auto summaries = SummarisePlaylists(records, kNow);
    ASSERT_EQ(summaries.size(), 1u); // the casual playlist is not ranked
    const PlaylistSummary& p = summaries[0];
    EXPECT_EQ(p.playlist, 11);
    // The match with the invalid rating still counts as played and won; only its rating is
    // ignored.
    EXPECT_EQ(p.matches, 4);
    EXPECT_EQ(p.wins, 3);
    EXPECT_EQ(p.losses, 1);
    EXPECT_TRUE(p.rated);
    EXPECT_EQ(p.mmr, 940); // the newest valid rating, not the invalid one after it
    EXPECT_EQ(p.tier, 17);
    // The change starts from the rating before the first valid match in the window, 41.2 × 20 +
    // 100 = 924, not from the rating after the match preceding it, 920.
    EXPECT_EQ(p.change7d, 940 - 924);
    // Here the window opens with "month", whose rating beforehand was 40.5 × 20 + 100 = 910.
    EXPECT_EQ(p.change30d, 940 - 910);
    EXPECT_EQ(p.matches7d, 2);
    EXPECT_EQ(p.wins7d, 2);
    EXPECT_EQ(p.matches30d, 3);
    EXPECT_EQ(p.losses30d, 1);
    EXPECT_EQ(p.first, kNow - 40 * kDay);
    // The time of the invalidly rated match: first and last span the matches played, not just the
    // rated ones.
    EXPECT_EQ(p.last, kNow - kDay);
    EXPECT_EQ(Guids(p.ratedMatches), (std::vector<std::string>{"old", "month", "week"}));

    // A playlist with no valid rating at all has no rank, and no change.
    const auto unrated = SummarisePlaylists({records[3]}, kNow);
    ASSERT_EQ(unrated.size(), 1u);
    // The flag is what tells a missing rating from a real one, since the numbers are simply zero.
    EXPECT_FALSE(unrated[0].rated);
    EXPECT_EQ(unrated[0].mmr, 0);
    EXPECT_EQ(unrated[0].change7d, 0);
}

TEST_F(MatchRecordsTest, TellsOneChangePerPlaylistWhoseRankMovedInNewMatches)
{
    auto history = Open();
    ASSERT_NE(history, nullptr);
    // The first import of an old history, ranks moving inside it, tells nothing.
    EXPECT_TRUE(Keep(*history,
                     {{.guid = "d1", .at = 100, .playlist = 10, .tier = 15, .division = 3},
                      {.guid = "d2", .at = 200, .playlist = 10, .tier = 16, .division = 0},
                      {.guid = "s1", .at = 150, .playlist = 13, .mu = 50, .tier = 18, .division = 1},
                      {.guid = "h1", .at = 150, .playlist = 11, .mu = 45, .tier = 17, .division = 0}})
                    .empty());
    struct Row
    {
        const char* name;
        std::vector<RatedMatch> fetched;
        std::vector<std::string> told; // messages
    };
    // All rows run in order on the same history, so each builds on the records before it; moving
    // or removing one changes what later rows are compared with.
    const Row rows[] = {
        {"a promotion",
         {{.guid = "d3", .at = 300, .playlist = 10, .mu = 40.7, .tier = 16, .division = 1}},
         {"Bob: Champion I, Division II in Ranked Duel (+14)"}},
        {"a demotion",
         {{.guid = "s2", .at = 300, .playlist = 13, .mu = 49.5, .tier = 18, .division = 0}},
         {"Bob: Champion III, Division I in Ranked Standard (-10)"}},
        {"an unchanged rank", {{.guid = "h2", .at = 300, .playlist = 11, .mu = 45.5, .tier = 17, .division = 0}}, {}},
        {"the same matches fetched again",
         {{.guid = "d3", .at = 300, .playlist = 10, .mu = 40.7, .tier = 16, .division = 1}},
         {}},
        {"an invalid rating", {{.guid = "d4", .at = 400, .playlist = 10, .tier = 3, .valid = false}}, {}},
        {"an older match found late", {{.guid = "d0", .at = 50, .playlist = 10, .tier = 1}}, {}},
        {"two moves in one fetch: the newest rank",
         {{.guid = "d5", .at = 500, .playlist = 10, .mu = 42, .tier = 16, .division = 2},
          {.guid = "d6", .at = 600, .playlist = 10, .mu = 43, .tier = 16, .division = 3}},
         {"Bob: Champion I, Division IV in Ranked Duel (+46)"}},
        {"a first match in a new playlist", {{.guid = "r1", .at = 700, .playlist = 27, .tier = 10}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> told;
        for (const RankChange& change : Keep(*history, row.fetched)) {
            told.push_back(RankChangeMessage(change));
        }
        // Compares the whole list, so an extra message fails as well. In the row with two moves,
        // 43 is 960 MMR and the last valid rating kept before that fetch was 40.7, or 914, hence
        // one message with +46; the invalid d4 and the late d0 do not shift that baseline.
        EXPECT_EQ(told, row.told);
    }
}

TEST_F(MatchRecordsTest, StatsReportTheSummariesInTheirJsonShape)
{
    {
        auto history = Open();
        ASSERT_NE(history, nullptr);
        // Both matches fall inside both windows, so the two changes are equal: from 44.5, or 990,
        // to 45.6, or 1012, gives +22. The second is a loss although its rating rises, so the
        // result cannot be inferred from the rating.
        Keep(*history,
             {{.guid = "a", .at = kNow - 2 * kDay, .mu = 45, .tier = 16, .division = 1, .prevMu = 44.5},
              {.guid = "b", .at = kNow - kDay, .mu = 45.6, .tier = 16, .division = 1, .prevMu = 45, .winningTeam = 1}});
    }
    const fs::path path = dir.Path() / "history.db";
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(PrintStats(path, true, kNow, out, stderr), 0);
    std::rewind(out);
    std::string text(4096, '\0');
    // Cuts the buffer to the bytes read, because trailing zeros would not parse. A report longer
    // than 4096 bytes would be truncated and fail to parse.
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    const auto expected = nlohmann::json::parse(R"({"players": [{"player": "Bob", "player_id": "Epic|bob|0",
        "playlists": [{"playlist": 11, "name": "Ranked Doubles", "matches": 2, "wins": 1, "losses": 1, "mmr": 1012,
        "tier": 16, "division": 1, "change_7d": 22, "change_30d": 22, "first": "2027-01-13T08:00:00Z",
        "last": "2027-01-14T08:00:00Z"}]}]})");
    // Comparing parsed values ignores key order and spacing, so the order is checked separately on
    // the raw text.
    EXPECT_EQ(nlohmann::json::parse(text), expected);
    // Keys in the documented order.
    EXPECT_LT(text.find("\"playlist\""), text.find("\"name\""));
    EXPECT_LT(text.find("\"change_30d\""), text.find("\"first\""));

    const std::string readable = FormatStats(SummariseAll(*UploadHistory::OpenForReading(path).value(), kNow), false);
    EXPECT_NE(readable.find("Bob (Epic|bob|0)\n"), std::string::npos) << readable;
    EXPECT_NE(readable.find("Ranked Doubles: 2 matches, 1 wins, 1 losses; 1012 MMR, Champion I, Division II; "
                            "7 days +22, 30 days +22"),
              std::string::npos)
        << readable;

    // No history yet is an empty list.
    out = std::tmpfile();
    // A missing file is no failure: the status is 0 and the output is still valid JSON.
    EXPECT_EQ(PrintStats(dir.Path() / "none.db", true, kNow, out, stderr), 0);
    std::rewind(out);
    char none[64] = {};
    // The string is built with the count fread returns, which keeps the unused zero bytes of the
    // buffer away from the parser.
    EXPECT_EQ(nlohmann::json::parse(std::string(none, std::fread(none, 1, sizeof none, out))),
              nlohmann::json::parse(R"({"players": []})"));
    std::fclose(out);
}

} // namespace
} // namespace orbisend::upload
