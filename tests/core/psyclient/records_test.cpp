/*
 * Checks how match and player records are read from JSON and written back. Text goes through
 * ParseJSON to a JSON value, FromJSON or a FieldReader fills a record from it, and EncodeJSON over
 * an ordered_json writes it out again; the round-trip test follows that path both ways. Reading is
 * tolerant of missing, null, unknown and differently cased keys but strict about value types, and
 * the tests pin the exact error texts. Two tests share a recorded match history from the test data
 * folder, the others carry their input inline.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/common/json_util.h"
#include "core/psyclient/lenient_json.h"
#include "core/psyclient/matches.h"
#include "core/psyclient/playerid.h"
#include "core/psyclient/players.h"

namespace orbisend::psyclient {
namespace {

// A file that is missing or does not parse fails the test without ending it, because ASSERT cannot
// be used in a function that returns a value. The caller then goes on with a null JSON value. A
// missing file reads as empty text, which ParseJSON refuses, so it is reported here under its name
// too.
nlohmann::json loadFixture(const std::string& name)
{
    std::ifstream in(std::string(ORBISEND_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = ParseJSON(text.str());
    EXPECT_TRUE(parsed.has_value()) << name;
    return parsed.value_or(nlohmann::json());
}

// The history as the channel decodes it: the "Matches" list of a reply's result.
Result<std::vector<MatchEntry>> decodeHistory(const nlohmann::json& result)
{
    std::vector<MatchEntry> entries;
    FieldReader r(result, "GetMatchHistoryResponse");
    r.RecordList("Matches", entries);
    // A wrong type anywhere in the list comes out here and not at the RecordList call, so the
    // entries count only once Finish has succeeded.
    if (auto st = r.Finish(); !st) {
        return std::unexpected(st.error());
    }
    return entries;
}

TEST(MatchRecordsTest, DecodesRecordedHistoryLeniently)
{
    auto history = decodeHistory(loadFixture("psynet_match_history.json"));
    ASSERT_TRUE(history.has_value()) << history.error().Text();
    // Ends the test on a wrong count, since entries 0 to 2 are indexed below.
    ASSERT_EQ(history->size(), 3u);

    const Match& first = (*history)[0].Match;
    EXPECT_EQ((*history)[0].ReplayUrl, "https://replays.psynet.test/replays/7F3A9C2E4B1D4E8F9A0B1C2D3E4F5A6B.replay");
    EXPECT_EQ(first.MatchGUID, "7F3A9C2E4B1D4E8F9A0B1C2D3E4F5A6B");
    EXPECT_EQ(first.RecordStartTimestamp, 1717171717);
    EXPECT_EQ(first.MapName, "Stadium_P");
    EXPECT_EQ(first.Playlist, 11);
    EXPECT_DOUBLE_EQ(first.SecondsPlayed, 361.25);
    EXPECT_DOUBLE_EQ(first.OvertimeSecondsPlayed, 61.25);
    EXPECT_EQ(first.WinningTeam, 1);
    EXPECT_EQ(first.Team0Score, 2);
    EXPECT_EQ(first.Team1Score, 3);
    EXPECT_TRUE(first.OverTime);
    EXPECT_FALSE(first.NoContest);
    EXPECT_EQ(first.Mutators, (std::vector<std::string>{"BallType=Default", "GameTime=5Minutes"}));
    ASSERT_EQ(first.Players.size(), 3u);

    const MatchPlayer& mvp = first.Players[0];
    EXPECT_EQ(mvp.PlayerID, "Epic|a1b2c3d4e5f60718293a4b5c6d7e8f90|0");
    EXPECT_TRUE(mvp.InParty);
    EXPECT_TRUE(mvp.MVP);
    EXPECT_EQ(mvp.Score, 612);
    // The values are positional, so reordering the fields of MatchSkills changes what this line
    // compares.
    EXPECT_EQ(mvp.Skills, (MatchSkills{31.2, 2.5, 15, 2, 30.9, 2.51, 15, 1, true}));

    // Keys that differ only in letter case still land in their fields, nested records included.
    const MatchPlayer& cased = first.Players[1];
    EXPECT_EQ(cased.PlayerID, "Steam|76561198000000001|0");
    EXPECT_EQ(cased.PlayerName, "Kestrel");
    EXPECT_EQ(cased.LastTeam, 1);
    EXPECT_DOUBLE_EQ(cased.SecondsPlayed, 360.0);
    EXPECT_EQ(cased.Skills, (MatchSkills{29.75, 2.75, 14, 3, 29.5, 2.8, 14, 3, true}));

    const MatchPlayer& leaver = first.Players[2];
    EXPECT_TRUE(leaver.Abandoned);
    EXPECT_EQ(leaver.OwnGoals, 1);
    EXPECT_EQ(leaver.Skills, MatchSkills{}) << "a null record gives zero values";

    const Match& custom = (*history)[1].Match;
    EXPECT_EQ(custom.WinningTeam, 0) << "a missing WinningTeam is 0";
    EXPECT_TRUE(custom.NoContest);
    EXPECT_TRUE(custom.ClubVsClub);
    EXPECT_EQ(custom.CustomMatchCreatorPlayerID, "Epic|a1b2c3d4e5f60718293a4b5c6d7e8f90|0");
    EXPECT_TRUE(custom.Mutators.empty()) << "a null list gives an empty list";
    ASSERT_EQ(custom.Players.size(), 1u);
    EXPECT_EQ(custom.Players[0].PartyLeaderID, "");
    EXPECT_EQ(custom.Players[0].Skills, MatchSkills{});

    const MatchEntry& lowered = (*history)[2];
    EXPECT_EQ(lowered.ReplayUrl, "https://replays.psynet.test/replays/FFEEDDCCBBAA99887766554433221100.replay");
    EXPECT_EQ(lowered.Match.MatchGUID, "FFEEDDCCBBAA99887766554433221100");
    EXPECT_EQ(lowered.Match.RecordStartTimestamp, 1716999999);
    // The -1 has to survive as sent: 0 is also what a missing WinningTeam gives, as the custom
    // match above shows.
    EXPECT_EQ(lowered.Match.WinningTeam, -1);
    EXPECT_TRUE(lowered.Match.Forfeit);
    EXPECT_EQ(lowered.Match.CustomMatchCreatorPlayerID, "");
    EXPECT_TRUE(lowered.Match.Players.empty()) << "a match without Players has none";
}

// One wrong value fails the whole record, however deep it sits. The message names the record
// nearest to the value, so a bad Tier is reported as MatchSkills.Tier with no path through Match
// and Players.
TEST(MatchRecordsTest, WrongJsonTypeFailsTheWholeDecode)
{
    struct Row
    {
        const char* name;
        const char* json;
        const char* error;
    };
    // Integer fields go by the JSON type and not by the value: 1e1 is parsed as a floating-point
    // number, so it is refused and printed as 10.0 although it is whole. 18446744073709551615 is
    // 2^64-1, which the parser holds as unsigned but which exceeds the signed 64-bit maximum of
    // 9223372036854775807. Numbers are quoted in field errors, strings are not. A bad element of a
    // list is reported with the element's type, text, and not as a list of text.
    const Row rows[] = {
        {"text for an integer",
         R"({"Playlist":"11"})",
         "json: cannot unmarshal string into field Match.Playlist of type integer"},
        {"fraction for an integer",
         R"({"Team0Score":2.5})",
         "json: cannot unmarshal number 2.5 into field Match.Team0Score of type integer"},
        {"exponent for an integer",
         R"({"Playlist":1e1})",
         "json: cannot unmarshal number 10.0 into field Match.Playlist of type integer"},
        {"integer beyond 64 bits",
         R"({"RecordStartTimestamp":18446744073709551615})",
         "json: cannot unmarshal number 18446744073709551615 into field Match.RecordStartTimestamp of type integer"},
        {"number for text",
         R"({"MapName":5})",
         "json: cannot unmarshal number 5 into field Match.MapName of type text"},
        {"text for a flag",
         R"({"bOverTime":"true"})",
         "json: cannot unmarshal string into field Match.bOverTime of type flag"},
        {"text for a real",
         R"({"SecondsPlayed":"300"})",
         "json: cannot unmarshal string into field Match.SecondsPlayed of type real"},
        {"object for a list",
         R"({"Mutators":{}})",
         "json: cannot unmarshal object into field Match.Mutators of type list of text"},
        {"number inside a list of text",
         R"({"Mutators":["a",1]})",
         "json: cannot unmarshal number 1 into field Match.Mutators of type text"},
        {"array for a record", R"({"Players":[[]]})", "json: cannot unmarshal array into record MatchPlayer"},
        {"deep inside a player",
         R"({"Players":[{"Skills":{"Tier":"Diamond"}}]})",
         "json: cannot unmarshal string into field MatchSkills.Tier of type integer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Match match;
        // The library's own parse is used so that the row reaches FromJSON directly; a malformed
        // row would throw here and not pass as an expected error.
        const Status st = FromJSON(nlohmann::json::parse(row.json), match);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().Text(), row.error);
    }
}

// The flag is read from bOverTime, so a plain OverTime key counts as unknown and is skipped. Where
// two keys differ only in case, the exact spelling wins. The JSON object keeps its keys sorted,
// with "MapName" before "mapname", so a reader that let the last match win would end up with "b".
TEST(MatchRecordsTest, OnlyPrefixedFlagKeysSetFlagsAndExactCaseWins)
{
    Match match;
    ASSERT_TRUE(
        FromJSON(nlohmann::json::parse(R"({"OverTime":true,"mapname":"b","MapName":"a","Unknown":[1]})"), match));
    EXPECT_FALSE(match.OverTime);
    EXPECT_EQ(match.MapName, "a");

    // Reuses the record whose flag was just seen to be false, so the true can only come from this
    // key. The prefix is matched without regard to case as well.
    ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"BOVERTIME":true})"), match));
    EXPECT_TRUE(match.OverTime);
}

TEST(MatchRecordsTest, WritesTableOrderAndLeavesOutEmptyCreator)
{
    MatchEntry entry;
    entry.ReplayUrl = "https://r.test/x.replay?a=1&b=<2>";
    entry.Match.MatchGUID = "G";
    entry.Match.RecordStartTimestamp = 1700000000;
    entry.Match.WinningTeam = -1;
    entry.Match.SecondsPlayed = 12.5;
    MatchPlayer mvp;
    mvp.PlayerID = "Epic|p|0";
    mvp.MVP = true;
    entry.Match.Players.push_back(mvp);

    // Compared as exact text, so key order matters, and so does the form of numbers: real fields
    // keep a decimal point (0.0) while integer fields do not (0).
    const std::string player =
        R"({"PlayerID":"Epic|p|0","PlayerName":"","ConnectTimestamp":0,"JoinTimestamp":0,"LeaveTimestamp":0,)"
        R"("PartyLeaderID":"","InParty":false,"bAbandoned":false,"bMvp":true,"LastTeam":0,"TeamColor":"",)"
        R"("SecondsPlayed":0.0,"Score":0,"Goals":0,"Assists":0,"Saves":0,"Shots":0,"Demolishes":0,"OwnGoals":0,)"
        R"("Skills":{"Mu":0.0,"Sigma":0.0,"Tier":0,"Division":0,"PrevMu":0.0,"PrevSigma":0.0,"PrevTier":0,)"
        R"("PrevDivision":0,"bValid":false}})";
    const std::string withoutCreator =
        R"({"ReplayUrl":"https://r.test/x.replay?a=1\u0026b=\u003c2\u003e","Match":{"MatchGUID":"G",)"
        R"("RecordStartTimestamp":1700000000,"MapName":"","Playlist":0,"SecondsPlayed":12.5,)"
        R"("OvertimeSecondsPlayed":0.0,"WinningTeam":-1,"Team0Score":0,"Team1Score":0,"bOverTime":false,)"
        R"("bNoContest":false,"bForfeit":false,"bClubVsClub":false,"Mutators":[],"Players":[)"
        + player + "]}}";
    EXPECT_EQ(EncodeJSON(nlohmann::ordered_json(entry)), withoutCreator);

    // Once set, the creator is written between bForfeit and bClubVsClub. Only that stretch is
    // searched for, as the rest has been compared above.
    entry.Match.CustomMatchCreatorPlayerID = "Epic|c|0";
    const std::string written = EncodeJSON(nlohmann::ordered_json(entry));
    EXPECT_NE(written.find(R"("bForfeit":false,"CustomMatchCreatorPlayerID":"Epic|c|0","bClubVsClub":false)"),
              std::string::npos)
        << written;
}

// Covers what the writer changes on the way out: escaped characters must be decoded again, and a
// creator left out because it is empty must read back as empty.
TEST(MatchRecordsTest, WrittenHistoryReadsBackEqual)
{
    auto history = decodeHistory(loadFixture("psynet_match_history.json"));
    ASSERT_TRUE(history.has_value());
    for (const MatchEntry& entry : *history) {
        SCOPED_TRACE(entry.Match.MatchGUID);
        auto reparsed = ParseJSON(EncodeJSON(nlohmann::ordered_json(entry)));
        ASSERT_TRUE(reparsed.has_value());
        // A fresh record for each entry, so no field can look right because of the entry before
        // it.
        MatchEntry back;
        ASSERT_TRUE(FromJSON(*reparsed, back));
        EXPECT_EQ(back, entry);
    }
}

TEST(PlayerRecordsTest, PlayerIDOfEpicAccountAndItsJson)
{
    // The text form is platform, account and a final 0, joined by bars: "Epic", "abc" and 0 give
    // "Epic|abc|0". In JSON it is a plain string, not an object.
    const PlayerID id = NewPlayerID(Platform(kPlatformEpic), "abc");
    EXPECT_EQ(id.String(), "Epic|abc|0");
    EXPECT_EQ(Platform(kPlatformEpic).String(), "Epic");
    EXPECT_EQ(EncodeJSON(nlohmann::ordered_json{{"PlayerID", id}}), R"({"PlayerID":"Epic|abc|0"})");

    PlayerID read;
    ASSERT_TRUE(FromJSON(nlohmann::json("Steam|1|0"), read));
    EXPECT_EQ(read, PlayerID("Steam|1|0"));
    // The variable still holds the Steam ID here, so this shows that null clears the value and
    // does not merely leave it alone.
    ASSERT_TRUE(FromJSON(nlohmann::json(), read));
    EXPECT_TRUE(read.Empty());
    const Status wrong = FromJSON(nlohmann::json(7), read);
    ASSERT_FALSE(wrong.has_value());
    // Unlike the field errors above, a record error gives only the kind of value and not the 7
    // itself.
    EXPECT_EQ(wrong.error().Text(), "json: cannot unmarshal number into record PlayerID");
}

// Keys are matched without regard to case but the value is not: PRESENCESTATE is accepted as a
// key, while "online" does not count as online. A missing state means offline.
TEST(PlayerRecordsTest, PresenceIsOnlineOnlyWhenExactlyOnline)
{
    struct Row
    {
        const char* name;
        const char* json;
        bool online;
    };
    const Row rows[] = {
        {"exact", R"({"PlayerID":"Epic|a|0","PresenceState":"Online","Extra":1})", true},
        {"lower case value", R"({"PlayerID":"Epic|a|0","PresenceState":"online"})", false},
        {"key in other case", R"({"playerid":"Epic|a|0","PRESENCESTATE":"Online"})", true},
        {"missing", R"({"PlayerID":"Epic|a|0"})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlayerData data;
        ASSERT_TRUE(FromJSON(nlohmann::json::parse(row.json), data));
        EXPECT_EQ(data.PlayerID, "Epic|a|0");
        EXPECT_EQ(data.IsOnline(), row.online);
    }
    EXPECT_EQ(EncodeJSON(nlohmann::ordered_json(PlayerData{"Epic|a|0", "N", "Online", "In a match"})),
              R"({"PlayerID":"Epic|a|0","PlayerName":"N","PresenceState":"Online","PresenceInfo":"In a match"})");
}

TEST(LenientJsonTest, EmptyInputIsUnexpectedEnd)
{
    // Input of nothing but white space gets the same message as empty input.
    for (const char* text : {"", "  \n"}) {
        auto parsed = ParseJSON(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().Text(), "unexpected end of JSON input");
    }
    // Input cut off after a key must fail too, and its message must not carry the JSON library's
    // own "[json.exception" prefix.
    auto broken = ParseJSON("{\"a\":");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().Text().find("[json.exception"), std::string::npos) << broken.error().Text();
}

} // namespace
} // namespace orbisend::psyclient
