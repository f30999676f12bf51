/*
 * Checks how lines of the game's log turn into facts about who is playing: first the three line
 * parsers alone, then the stateful analysis. The fixture feeds lines one by one into a LogAnalysis
 * object wired to a manager with two known players, and collects the ids it announces. The tests
 * then compare three results that have to agree: the info kept by the analysis, the online mark on
 * the players, and the announcements. State carries over from line to line, so the order of lines
 * matters until Reset is called.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manager/account_manager.h"
#include "core/manager/log_analysis.h"
#include "manager_fixture.h"

namespace orbisend::manager {
namespace {

using testing::BuildLine;
using ::testing::ElementsAre;
using testing::EpicLine;
using ::testing::IsEmpty;
using testing::kAliceID;
using testing::kBobID;
using testing::kVersion;
using testing::LoginLine;

// A line as the log reader hands it over: without its line end.
std::string Bare(std::string line)
{
    // Takes off exactly one character, so the line must not be empty and must end in a single
    // line-end character. The lines typed out in the table below have none and do not pass through
    // here.
    line.pop_back();
    return line;
}

TEST(GameLogLines, EachKindOfLineIsRecognisedByItsOwnRule)
{
    // Each row goes through all three parsers, so an empty column is a check too: a sign-in must
    // not pass for a build id. The build id counts only when its marker is the second of three
    // words. A login id keeps its middle part under a fixed platform, so Steam|7656|0 gives
    // Epic|7656|0, while abc has no middle part and gives nothing.
    const struct
    {
        const char* name;
        std::string line;
        std::optional<std::string> version;
        std::optional<std::string> login;
        std::optional<std::string> epic;
    } rows[] = {
        {"build id", "[0001.05] GPsyonixBuildID 260506.26700.517210", kVersion, {}, {}},
        {"build id with a fourth word", "[0001.05] Init: GPsyonixBuildID 260506.26700.517210", {}, {}, {}},
        {"build id with a double space", "[0001.05]  GPsyonixBuildID 260506.26700.517210", {}, {}, {}},
        {"build id marker out of place", "GPsyonixBuildID [0001.05] 260506", {}, {}, {}},
        {"sign-in", Bare(LoginLine(kAliceID)), {}, "Epic|a1b2c3d4|0", {}},
        {"sign-in without a player name",
         "[1] HandleLocalPlayerLoginStatusChanged LoginStatus=LS_LoggedIn PlayerID=Epic|a1b2c3d4|0",
         {},
         {},
         {}},
        {"signed out",
         "[1] HandleLocalPlayerLoginStatusChanged LoginStatus=LS_LoggedOut PlayerName=X PlayerID=Epic|a|0",
         {},
         {},
         {}},
        {"sign-in with an id of one part",
         "[1] HandleLocalPlayerLoginStatusChanged LS_LoggedIn PlayerName=X PlayerID=abc",
         {},
         {},
         {}},
        {"sign-in on another platform",
         "[1] HandleLocalPlayerLoginStatusChanged LS_LoggedIn PlayerName=X PlayerID=Steam|7656|0",
         {},
         "Epic|7656|0",
         {}},
        {"epic sign-in",
         "[0010.50] EOS: Connect login result 'EOS_Success' for player 'a1b2c3d4'",
         {},
         {},
         "Epic|a1b2c3d4|0"},
        {"epic sign-in failed",
         "[0010.50] EOS: Connect login result 'EOS_InvalidAuth' for player 'a1b2c3d4'",
         {},
         {},
         {}},
        {"epic sign-in with an empty id",
         "[0010.50] EOS: Connect login result 'EOS_Success' for player ''",
         {},
         {},
         {}},
        {"epic sign-in cut short", "[0010.50] EOS: Connect login result 'EOS_Success' for player 'a1b2", {}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ParseBuildIDLine(row.line), row.version);
        EXPECT_EQ(ParseLoginStatusLine(row.line), row.login);
        EXPECT_EQ(ParseEpicLoginLine(row.line), row.epic);
    }
}

class LogAnalysisTest : public ::testing::Test, protected testing::TwoPlayersWorld
{
protected:
    void Analyze(const std::vector<std::string>& lines, bool gameRunning = true)
    {
        for (const auto& line : lines) {
            analysis.AnalyzeLogLine(Bare(line), gameRunning);
        }
    }

    // Declared before the analysis, whose callback writes into it, so the list exists for as long
    // as the callback can be called.
    std::vector<std::int64_t> announced;
    LogAnalysis analysis{*manager, [this](std::int64_t id) { announced.push_back(id); }};
};

TEST_F(LogAnalysisTest, BothSignInFormsFindTheConfiguredPlayerIgnoringCase)
{
    const struct
    {
        const char* name;
        std::string line;
        bool isAlice;
    } rows[] = {
        {"login status", LoginLine("A1B2C3D4"), true},
        {"epic login", EpicLine(kBobID), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both rows share one fixture. The list is cleared after the reset, so nothing from the
        // change of rows counts as this row's announcement.
        analysis.Reset();
        announced.clear();
        Analyze({BuildLine(), row.line});
        const AccountPtr& expected = row.isAlice ? alice : bob;
        EXPECT_EQ(analysis.Info().GameVersion, kVersion);
        EXPECT_EQ(analysis.Info().AccountFound, expected);
        EXPECT_TRUE(expected->Player->LastCheckOnline);
        EXPECT_THAT(announced, ElementsAre(expected->Id()));
    }
}

TEST_F(LogAnalysisTest, AnUnknownPlayerChangesNothing)
{
    Analyze({LoginLine("feedbeef"), EpicLine("feedbeef")});
    EXPECT_EQ(analysis.Info().AccountFound, nullptr);
    EXPECT_FALSE(alice->Player->LastCheckOnline);
    EXPECT_FALSE(bob->Player->LastCheckOnline);
    EXPECT_THAT(announced, IsEmpty());
}

TEST_F(LogAnalysisTest, ASecondPlayerTakesTheMarkWithOneAnnouncementEach)
{
    Analyze({LoginLine(kAliceID), EpicLine(kAliceID)});
    EXPECT_TRUE(alice->Player->LastCheckOnline);

    Analyze({EpicLine(kBobID), LoginLine(kBobID)});
    EXPECT_FALSE(alice->Player->LastCheckOnline);
    EXPECT_TRUE(bob->Player->LastCheckOnline);
    EXPECT_EQ(analysis.Info().AccountFound, bob);
    // Four sign-in lines give two announcements: a repeated player is not announced again, and
    // Alice losing the mark is not announced on its own.
    EXPECT_THAT(announced, ElementsAre(1, 2));
}

TEST_F(LogAnalysisTest, APlayerSeenBeforeTheGameIsBelievedRunningIsMarkedOnlyOnceItRuns)
{
    // The account is remembered although the game is not believed to run; only the mark and its
    // announcement wait.
    Analyze({LoginLine(kAliceID)}, false);
    EXPECT_EQ(analysis.Info().AccountFound, alice);
    EXPECT_FALSE(alice->Player->LastCheckOnline);
    EXPECT_THAT(announced, IsEmpty());

    // Once the game runs, the next sign-in line marks the account found, whoever it names.
    Analyze({EpicLine("feedbeef")});
    EXPECT_TRUE(alice->Player->LastCheckOnline);
    EXPECT_THAT(announced, ElementsAre(1));

    analysis.Reset();
    EXPECT_FALSE(alice->Player->LastCheckOnline);
    EXPECT_EQ(analysis.Info().AccountFound, nullptr);
    EXPECT_EQ(analysis.Info().GameVersion, "");
}

} // namespace
} // namespace orbisend::manager
