/*
 * Checks how the file name of an uploaded replay is built from a template, and the helpers for
 * cleaning names, reading timestamps, deciding the result and naming playlists. Most template
 * tests start from the same sample replay and change just the field they are about. The caller
 * owns the counter behind {NUM} and passes it in, so each test picks its starting value. Time zone
 * rules are process-wide, so the fixture sets them before each test and puts them back afterwards.
 */
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/upload/file_name.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

using orbisend::testing::ScopedEnv;

constexpr std::int64_t kMarch5At2107Utc = 1709672820; // 2024-03-05 21:07:00 UTC
constexpr std::int64_t kNov14At2213Utc = 1700000000;  // 2023-11-14 22:13:20 UTC

psyclient::MatchPlayer MakePlayer(std::string id, std::string name, std::int64_t team)
{
    psyclient::MatchPlayer p;
    p.PlayerID = std::move(id);
    p.PlayerName = std::move(name);
    p.LastTeam = team;
    return p;
}

// Many expected names depend on these values: playlist 11 is "Ranked Doubles", and Bob is in team
// 1, which won. Bob is deliberately the second player, so taking the first one would give a loss.
ReplayUpload BobReplay()
{
    ReplayUpload r;
    r.PlayerName = "Bob";
    r.PlayerID = "Epic|bob|0";
    r.Replay.ReplayUrl = "http://example.invalid/123.replay";
    r.Replay.Match.MatchGUID = "GUID-1";
    r.Replay.Match.Playlist = 11;
    r.Replay.Match.RecordStartTimestamp = kMarch5At2107Utc;
    r.Replay.Match.WinningTeam = 1;
    r.Replay.Match.Players = {MakePlayer("Epic|other|0", "Ann", 0), MakePlayer("Epic|bob|0", "Bob", 1)};
    return r;
}

// Calendar fields are taken in the local time zone; the tests pin it to UTC.
class FileNameTest : public ::testing::Test
{
protected:
    // The variable is already set by the member initialiser below; tzset makes the C library read
    // it, which localtime_r is not required to do by itself.
    void SetUp() override { ::tzset(); }
    void TearDown() override
    {
        // Must come before tzset, which would otherwise read the pinned value again.
        tz.reset();
        ::tzset();
    }

    // Held by pointer so that TearDown can end it before the fixture itself is destroyed.
    std::unique_ptr<ScopedEnv> tz = std::make_unique<ScopedEnv>("TZ", "UTC0");
};

TEST_F(FileNameTest, BuildsTheWorkedExampleName)
{
    NameCounter counter(2); // two names were built before
    const std::string name =
        replayUploadFileName("/tmp/123.replay",
                             "{YEAR}-{MONTH}-{DAY} {HOUR}h{MIN} {MODE} {WINLOSS} ({PLAYER}) #{NUM}",
                             BobReplay(),
                             counter);
    // Month, day and minute are padded to two digits, while the number is the counter's next
    // value, 2 + 1 = 3, without padding.
    EXPECT_EQ(name, "2024-03-05 21h07 Ranked Doubles Win (Bob) #3.replay");
    EXPECT_EQ(counter.Current(), 3);
}

TEST_F(FileNameTest, ReplacesEveryToken)
{
    struct Row
    {
        const char* name;
        const char* tmpl;
        const char* expected;
    };
    const Row rows[] = {
        {"player", "{PLAYER}", "Bob.replay"},
        {"mode", "{MODE}", "Ranked Doubles.replay"},
        {"num", "n{NUM}", "n8.replay"},
        {"year", "{YEAR}", "2024.replay"},
        {"month", "m{MONTH}", "m03.replay"},
        {"day", "d{DAY}", "d05.replay"},
        {"hour", "h{HOUR}", "h21.replay"},
        {"minute", "i{MIN}", "i07.replay"},
        {"wl", "{WL}", "W.replay"},
        {"winloss", "{WINLOSS}", "Win.replay"},
        {"repeated token", "{PLAYER}{PLAYER}", "BobBob.replay"},
        {"lower case is no token", "{player}", "{player}.replay"},
        {"unknown token kept", "{FOO} x", "{FOO} x.replay"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new counter for each row keeps the rows independent: {NUM} is 7 + 1 = 8 wherever it
        // appears.
        NameCounter counter(7);
        EXPECT_EQ(replayUploadFileName("/tmp/123.replay", row.tmpl, BobReplay(), counter), row.expected);
    }
}

TEST_F(FileNameTest, NeverRescansInsertedText)
{
    ReplayUpload r = BobReplay();
    // The player's name looks like tokens. It must come out as plain text, while the template's
    // own {NUM} still becomes 1.
    r.PlayerName = "{NUM} {MODE}";
    r.Replay.Match.Players[1].PlayerName = r.PlayerName;
    NameCounter counter;
    EXPECT_EQ(replayUploadFileName("/tmp/1.replay", "{PLAYER} {NUM}", r, counter), "{NUM} {MODE} 1.replay");
}

TEST_F(FileNameTest, AppliesTheExtensionRules)
{
    struct Row
    {
        const char* name;
        const char* source;
        const char* tmpl;
        const char* expected;
    };
    // ".REPLAY" counts as the extension being there already, but the ".05" that ends a date does
    // not, so ".replay" is added after it. Otherwise the source's extension is used, or ".replay"
    // if it has none. A template of dots cleans to nothing, becomes "replay" and then gets its
    // extension.
    const Row rows[] = {
        {"blank template gives the base name", "/tmp/123.replay", "   ", "123.replay"},
        {"empty template gives the base name", "/tmp/dir/abc.replay", "", "abc.replay"},
        {"cleans to nothing", "/tmp/1.replay", "...", "replay.replay"},
        {"space dot space", "/tmp/1.replay", " . ", "replay.replay"},
        {"upper-case extension kept", "/tmp/1.replay", "{PLAYER}.REPLAY", "Bob.REPLAY"},
        {"date with dots gets the extension", "/tmp/1.replay", "{YEAR}.{MONTH}.{DAY}", "2024.03.05.replay"},
        {"source without extension", "/tmp/download", "{PLAYER}", "Bob.replay"},
        {"other source extension", "/tmp/x.bin", "{PLAYER}", "Bob.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NameCounter counter;
        EXPECT_EQ(replayUploadFileName(row.source, row.tmpl, BobReplay(), counter), row.expected);
    }
}

TEST_F(FileNameTest, BlankTemplateLeavesTheCounterAlone)
{
    NameCounter counter(4);
    (void)replayUploadFileName("/tmp/1.replay", " \t ", BobReplay(), counter);
    EXPECT_EQ(counter.Current(), 4);
    (void)replayUploadFileName("/tmp/1.replay", "{PLAYER}", BobReplay(), counter);
    // This template has no {NUM}, yet the counter moves from 4 to 5: building a name from a
    // template counts whether or not the number is shown.
    EXPECT_EQ(counter.Current(), 5);
}

TEST_F(FileNameTest, CountsAtomicallyAcrossThreads)
{
    NameCounter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each call makes its own replay, so the counter is the one object the threads change
        // together.
        threads.emplace_back([&counter] {
            for (int i = 0; i < 250; ++i) {
                (void)replayUploadFileName("/tmp/1.replay", "{NUM}", BobReplay(), counter);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 x 250 = 1000. A single lost increment would leave the total lower.
    EXPECT_EQ(counter.Current(), 1000);
}

TEST_F(FileNameTest, SanitizesNames)
{
    struct Row
    {
        const char* name;
        // A std::string with a given length, because a plain C string would end at the NUL that
        // one row contains.
        std::string input;
        std::string expected;
    };
    // The control character literal is split because a hex escape takes in all hex digits that
    // follow: "\x01b" would be the single character 0x1b. Tabs and line ends at the edges vanish
    // but a tab inside becomes a dash, so trimming has to come before replacing. Outer dots and
    // spaces are stripped together, in any mix: ". .a.b. ." gives "a.b".
    const Row rows[] = {
        {"slashes", "a/b\\c", "a-b-c"},
        {"colon in a name", "a/b:c", "a-b-c"},
        {"unsafe characters", "<>:\"|?*", "-------"},
        {"control characters",
         std::string("a\x01"
                     "b\x1f"
                     "c",
                     5),
         "a-b-c"},
        {"NUL", std::string("a\0b", 3), "a-b"},
        {"tab inside becomes a dash", "a\tb", "a-b"},
        {"double space collapses", "a  b", "a b"},
        {"outer white space", "  \t a b \n ", "a b"},
        {"unicode outer white space", "\u3000\u00a0ab\u2003", "ab"},
        {"outer dots and spaces", ". .a.b. .", "a.b"},
        {"nothing left", " . . ", "replay"},
        {"empty", "", "replay"},
        {"utf-8 kept", "Zoë ünd 東京", "Zoë ünd 東京"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sanitizeFileName(row.input), row.expected);
    }
}

TEST_F(FileNameTest, SubstitutedPlayerNameIsSanitized)
{
    ReplayUpload r = BobReplay();
    // A slash from a player's name must not act as a path separator in the result.
    r.PlayerName = "a/b:c";
    NameCounter counter;
    EXPECT_EQ(replayUploadFileName("/tmp/1.replay", "{PLAYER}", r, counter), "a-b-c.replay");
}

TEST_F(FileNameTest, CutsLongNamesAtACharacterBoundary)
{
    ReplayUpload r = BobReplay();
    // 200 characters of two bytes make 400 bytes, well over the limit. The "x" in front puts each
    // of them at an odd offset, so a cut at 248 bytes would split one.
    r.PlayerName.clear();
    for (int i = 0; i < 200; ++i) {
        r.PlayerName += "é"; // two bytes each
    }
    NameCounter counter;
    const std::string name = replayUploadFileName("/tmp/1.replay", "x{PLAYER}", r, counter);
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    ASSERT_TRUE(name.ends_with(".replay"));
    // 7 is the length of ".replay".
    const std::string stem = name.substr(0, name.size() - 7);
    // 255 - 7 = 248 bytes of room: "x" and 123 whole two-byte characters fit, half of the next does not.
    EXPECT_EQ(stem.size(), 247u);
    // The stem ends with the second byte of a character, so the last one is whole.
    EXPECT_EQ(stem.back(), "é"[1]);

    r.PlayerName = std::string(300, 'a');
    const std::string withExt = replayUploadFileName("/tmp/1.replay", "{PLAYER}.replay", r, counter);
    // One-byte characters fill the room exactly: 248 + 7 = 255. The extension written in the
    // template survives the cut and is not added twice.
    EXPECT_EQ(withExt, std::string(248, 'a') + ".replay");
}

TEST_F(FileNameTest, ReadsTimestampUnitsByMagnitude)
{
    struct Row
    {
        const char* name;
        std::int64_t stamp;
        std::time_t seconds;
    };
    // Both limits belong to the smaller unit: 10^12 is still seconds and 10^15 still milliseconds.
    // One more switches the divisor, and the remainder is dropped: 1,000,000,000,001 / 1000 gives
    // 1,000,000,000, and 1,000,000,000,000,001 / 10^9 gives 1,000,000.
    const Row rows[] = {
        {"seconds", 1'700'000'000, kNov14At2213Utc},
        {"milliseconds", 1'700'000'000'000, kNov14At2213Utc},
        {"nanoseconds", 1'700'000'000'000'000'000, kNov14At2213Utc},
        {"10^12 is still seconds", 1'000'000'000'000, 1'000'000'000'000},
        {"just above 10^12 is milliseconds", 1'000'000'000'001, 1'000'000'000},
        {"10^15 is milliseconds", 1'000'000'000'000'000, 1'000'000'000'000},
        {"just above 10^15 is nanoseconds", 1'000'000'000'000'001, 1'000'000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(timeFromReplayTimestamp(row.stamp), row.seconds);
    }
}

TEST_F(FileNameTest, NamesTheMatchTimeInLocalTime)
{
    ReplayUpload r = BobReplay();
    const char* tmpl = "{YEAR}-{MONTH}-{DAY} {HOUR}.{MIN}";
    // The same moment in seconds, milliseconds and nanoseconds, so all three must give the same
    // name.
    for (std::int64_t stamp :
         {std::int64_t{1'700'000'000}, std::int64_t{1'700'000'000'000}, std::int64_t{1'700'000'000'000'000'000}}) {
        r.Replay.Match.RecordStartTimestamp = stamp;
        NameCounter counter;
        EXPECT_EQ(replayUploadFileName("/tmp/1.replay", tmpl, r, counter), "2023-11-14 22.13.replay") << stamp;
    }
    // Seconds up to 10^12 stay seconds, far beyond what nanoseconds could hold.
    r.Replay.Match.RecordStartTimestamp = 1'000'000'000'000;
    NameCounter counter;
    EXPECT_EQ(replayUploadFileName("/tmp/1.replay", "{YEAR}", r, counter), "33658.replay");

    // In a POSIX TZ value the offset counts west of UTC, so "CET-1" lies one hour east and 21:07
    // becomes 22:07. The change takes effect with the tzset that follows.
    ScopedEnv berlin("TZ", "CET-1");
    ::tzset();
    r.Replay.Match.RecordStartTimestamp = kMarch5At2107Utc;
    EXPECT_EQ(replayUploadFileName("/tmp/1.replay", "{HOUR}h{MIN}", r, counter), "22h07.replay");
}

TEST_F(FileNameTest, ZeroStampUsesTheCurrentTime)
{
    ReplayUpload r = BobReplay();
    r.Replay.Match.RecordStartTimestamp = 0;
    // The clock is read before and after the call, and either year is accepted, because a new year
    // may begin in between. Taking the year in UTC matches the name since the fixture pins the
    // time zone.
    const std::time_t before = std::time(nullptr);
    NameCounter counter;
    const std::string name = replayUploadFileName("/tmp/1.replay", "{YEAR}", r, counter);
    const std::time_t after = std::time(nullptr);
    std::tm a{};
    std::tm b{};
    ::gmtime_r(&before, &a);
    ::gmtime_r(&after, &b);
    EXPECT_TRUE(name == std::to_string(a.tm_year + 1900) + ".replay"
                || name == std::to_string(b.tm_year + 1900) + ".replay")
        << name;
}

TEST_F(FileNameTest, DecidesWinOrLoss)
{
    struct Row
    {
        const char* name;
        std::string playerId;
        std::string playerName;
        std::int64_t winningTeam;
        std::vector<psyclient::MatchPlayer> players;
        // 1 for a win, 0 for a loss, -1 when it cannot be decided.
        int expected;
    };
    // The id is looked for among all players before the name is tried: in the row with two
    // candidates, the earlier "Bob" is in team 0 and would turn the win into a loss. Empty ids and
    // names match nobody. With an empty id and team 0 winning, matching the bot would give 1, but
    // the name finds Bob in team 1 and gives 0.
    const Row rows[] = {
        {"won by id", "Epic|bob|0", "Bob", 1, {MakePlayer("Epic|bob|0", "Bob", 1)}, 1},
        {"lost by id", "Epic|bob|0", "Bob", 0, {MakePlayer("Epic|bob|0", "Bob", 1)}, 0},
        {"found by name, id differs", "Epic|new|0", "Bob", 1, {MakePlayer("Epic|old|0", "Bob", 1)}, 1},
        {"id wins over an earlier name match",
         "Epic|bob|0",
         "Bob",
         1,
         {MakePlayer("Epic|imp|0", "Bob", 0), MakePlayer("Epic|bob|0", "Robert", 1)},
         1},
        {"no winner recorded", "Epic|bob|0", "Bob", -1, {MakePlayer("Epic|bob|0", "Bob", 1)}, -1},
        {"not in the match", "Epic|bob|0", "Bob", 1, {MakePlayer("Epic|ann|0", "Ann", 1)}, -1},
        {"empty id never matches a bot", "", "Bob", 0, {MakePlayer("", "Bot", 0), MakePlayer("", "Bob", 1)}, 0},
        {"empty id and unknown name", "", "Bob", 0, {MakePlayer("", "Bot", 0)}, -1},
        {"empty name never matches", "Epic|bob|0", "", 0, {MakePlayer("", "", 0)}, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplayUpload r;
        r.PlayerID = row.playerId;
        r.PlayerName = row.playerName;
        r.Replay.Match.WinningTeam = row.winningTeam;
        r.Replay.Match.Players = row.players;
        EXPECT_EQ(playerWon(r), row.expected);
    }
}

TEST_F(FileNameTest, UndeterminedResultLeavesWinLossEmpty)
{
    ReplayUpload r = BobReplay();
    r.Replay.Match.WinningTeam = -1;
    NameCounter counter;
    // Both tokens become empty text and leave no gap or placeholder, so "a", "b" and "c" join up.
    EXPECT_EQ(replayUploadFileName("/tmp/1.replay", "a{WL}b{WINLOSS}c", r, counter), "abc.replay");
    r = BobReplay();
    // Team 0 wins and Bob is in team 1, so this is a loss.
    r.Replay.Match.WinningTeam = 0;
    EXPECT_EQ(replayUploadFileName("/tmp/1.replay", "{WL} {WINLOSS}", r, counter), "L Loss.replay");
}

TEST_F(FileNameTest, NamesPlaylists)
{
    struct Row
    {
        std::int64_t number;
        const char* expected;
    };
    // A number without a name of its own falls back to "Playlist" and the number, negative ones
    // included, as -2 shows; -1337 has its own text. Naming another playlist means changing its
    // fallback row here as well.
    const Row rows[] = {
        {0, "Casual"},
        {1, "Casual Duel"},
        {2, "Casual Doubles"},
        {3, "Casual Standard"},
        {4, "Casual Chaos"},
        {5, "Playlist 5"},
        {6, "Private"},
        {7, "Season"},
        {8, "OfflineSplitscreen"},
        {9, "Training"},
        {10, "Ranked Duel"},
        {11, "Ranked Doubles"},
        {12, "Playlist 12"},
        {13, "Ranked Standard"},
        {14, "Playlist 14"},
        {15, "Snow Day"},
        {16, "Experimental"},
        {17, "Hoops"},
        {18, "Rumble"},
        {19, "Workshop"},
        {20, "UGC Training Editor"},
        {21, "UGC Training"},
        {22, "Tournament"},
        {23, "Dropshot"},
        {24, "Playlist 24"},
        {25, "10th Anniversary"},
        {26, "Face It"},
        {27, "Ranked Hoops"},
        {28, "Ranked Rumble"},
        {29, "Ranked Dropshot"},
        {30, "Ranked Snow Day"},
        {31, "Haunted Ball"},
        {32, "Beach Ball"},
        {33, "Rugby"},
        {34, "Auto Tournament"},
        {35, "Rocket Labs"},
        {36, "Playlist 36"},
        {37, "Rum Shot"},
        {38, "God Ball"},
        {39, "Playlist 39"},
        {40, "Coop Vs AI"},
        {41, "Boomer Ball"},
        {42, "Playlist 42"},
        {43, "God Ball Doubles"},
        {44, "Special Snow Day"},
        {45, "Playlist 45"},
        {46, "Football"},
        {47, "Cubic"},
        {48, "Tactical Rumble"},
        {49, "Spring Loaded"},
        {50, "Speed Demon"},
        {51, "Playlist 51"},
        {52, "Rumble BM"},
        {53, "Playlist 53"},
        {54, "Knockout"},
        {55, "Thirdwheel"},
        {56, "Playlist 56"},
        {61, "Playlist 61"},
        {62, "Magnus Futball"},
        {63, "Playlist 63"},
        {-1337, "Unknown"},
        {-2, "Playlist -2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(playlistName(row.number), row.expected);
    }
}

} // namespace
} // namespace orbisend::upload
