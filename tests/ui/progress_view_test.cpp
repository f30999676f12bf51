/*
 * Drives the rating progress section of the main window with made-up matches and checks its text,
 * its plot and its link to the match list. The fixture signs in one player with an upload history
 * of its own; a test then feeds matches through Play and afterwards opens the section with
 * OpenProgress, which hands back the view to inspect. The expected MMR figures follow from the mu
 * of the matches: each equals mu * 20 + 100, so 45.3 reads 1006. One test formats a summary
 * without a window.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QTest>

#include "core/upload/match_records.h"
#include "support/match_fixture.h"
#include "ui/collapsible_section.h"
#include "ui/gui.h"
#include "ui/progress_view.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

using orbisend::testing::RatedMatch;
using testing::ProcessPending;
using testing::Screenshot;
using testing::ScreenshotWithPopup;
using testing::UiWorld;

// Match times are Unix seconds, so subtracting n * kDay moves a match n days back.
constexpr std::int64_t kDay = 86400;

class ProgressViewTest : public ::testing::Test
{
protected:
    // The player ID has to be set before playerId is read from it, because Play files the records
    // under that string and the view must find them under the same player.
    void SetUp() override
    {
        history = upload::UploadHistory::Open(ui.world.dir.Path() / "history.db");
        ASSERT_NE(history, nullptr);
        ui.options.history = history;
        account = ui.AddAccount(0, "Alice");
        ui.SignIn(account);
        // What fetching the player's name and history sets.
        account->Player->PlayerID = psyclient::PlayerID("Epic|alice|0");
        playerId = account->Player->ID()->String();
    }

    // Keeps the matches as the upload run does and lists them in the window.
    void Play(const std::vector<RatedMatch>& matches)
    {
        std::vector<psyclient::MatchEntry> entries;
        for (const RatedMatch& m : matches) {
            entries.push_back(m.Entry(playerId, "Alice"));
        }
        ASSERT_TRUE(upload::KeepMatchRecords(*history, playerId, "Alice", entries).has_value());
        // The reversal gives newest first when the caller lists its matches oldest first. The
        // hover test relies on this: A, B, C become C, B, A, so C lands in row 0.
        std::reverse(entries.begin(), entries.end()); // newest first, as fetched
        account->Player->MatchHistory = entries;
    }

    // Opens the window with the "Progress" section open and the match list closed.
    ProgressView& OpenProgress()
    {
        // The size is fixed before the section opens so that plot positions and screenshots do not
        // depend on a default window size.
        ui.Window().resize(520, 640);
        ui.Window().UpdateState();
        auto* section = ui.Gui().findChild<CollapsibleSection*>("progress");
        EXPECT_NE(section, nullptr);
        section->SetOpen(true);
        ProcessPending();
        return *ui.Gui().Progress();
    }

    // Compares just the first line of each summary, since the second holds the 7 and 30 day
    // figures that other tests check. The expected list must not be empty: its front entry also
    // decides whether the plot has to be visible.
    static void ExpectSummaries(ProgressView& view, const std::vector<std::string>& expected)
    {
        std::vector<std::string> firstLines;
        for (const QString& line : view.SummaryLines()) {
            firstLines.push_back(line.section('\n', 0, 0).toStdString());
        }
        EXPECT_EQ(firstLines, expected);
        EXPECT_EQ(view.Plot()->isVisible(), expected.front() != "No ranked match yet");
    }

    UiWorld ui;
    std::shared_ptr<upload::UploadHistory> history;
    std::shared_ptr<accounts::Account> account;
    std::string playerId;
};

// Ratings that climb in Doubles (a promotion), dip in Duel (a demotion) and stay in Standard, over 40 days.
std::vector<RatedMatch> ThreePlaylists(std::int64_t now)
{
    std::vector<RatedMatch> out;
    // Doubles runs from 40 days ago to 7 days ago in steps of three. The last match (i = 11) has
    // mu 48.4, tier 17 and division 11 % 4 = 3, which the view words as Champion II, Division IV,
    // 1068 MMR.
    for (int i = 0; i < 12; ++i) {
        const double mu = 44 + 0.4 * i;
        out.push_back({.guid = "D" + std::to_string(i),
                       .at = now - (40 - 3 * i) * kDay,
                       .playlist = 11,
                       .mu = mu,
                       .tier = i < 8 ? 16 : 17,
                       .division = i % 4,
                       .prevMu = mu - 0.4,
                       .winningTeam = i % 3 == 0});
        // mu swings between 48 and 48.3, and prevMu is the mu of the match before, so the rating
        // goes nowhere overall. It ends at 48.3, or 1066 MMR.
        out.push_back({.guid = "S" + std::to_string(i),
                       .at = now - (39 - 3 * i) * kDay,
                       .playlist = 13,
                       .mu = 48 + (i % 2) * 0.3,
                       .tier = 17,
                       .division = 2,
                       .prevMu = 48 + ((i + 1) % 2) * 0.3});
    }
    // Duel loses 0.5 mu a match and drops from tier 14 to 13 at i = 3. It ends at 38 - 2.5 = 35.5,
    // or 810 MMR.
    for (int i = 0; i < 6; ++i) {
        out.push_back({.guid = "U" + std::to_string(i),
                       .at = now - (20 - 3 * i) * kDay,
                       .playlist = 10,
                       .mu = 38 - 0.5 * i,
                       .tier = i < 3 ? 14 : 13,
                       .division = 1,
                       .prevMu = 38.5 - 0.5 * i,
                       .winningTeam = 1});
    }
    out.push_back({.guid = "C0", .at = now - kDay, .playlist = 2, .mu = 30}); // casual: not plotted
    return out;
}

TEST_F(ProgressViewTest, IsBuiltOnlyWhenFirstShown)
{
    Play(ThreePlaylists(upload::UnixNow()));
    ui.Window().UpdateState();
    ASSERT_NE(ui.Gui().Progress(), nullptr);
    // The view object exists while its section is closed, but its plot is null even though ranked
    // matches are there to draw. Opening the section is what creates the plot.
    EXPECT_EQ(ui.Gui().Progress()->Plot(), nullptr);
    EXPECT_NE(OpenProgress().Plot(), nullptr);
}

TEST_F(ProgressViewTest, ShowsOneLineAndSummaryPerRankedPlaylist)
{
    Play(ThreePlaylists(upload::UnixNow()));
    // Duel comes first although the matches were fed with Doubles first, so the order does not
    // follow the input. The casual match adds no fourth line.
    ExpectSummaries(OpenProgress(),
                    {"Ranked Duel: Diamond I, Division II, 810 MMR",
                     "Ranked Doubles: Champion II, Division IV, 1068 MMR",
                     "Ranked Standard: Champion II, Division III, 1066 MMR"});
    Screenshot(&ui.Window(), "stats_several");
    ui.Window().resize(450, 400); // the size the window opens at
    ProcessPending();
    EXPECT_TRUE(ui.Gui().Progress()->Plot()->isVisible());
    Screenshot(&ui.Window(), "stats_several_450");
}

TEST_F(ProgressViewTest, ShowsASinglePlaylist)
{
    const std::int64_t now = upload::UnixNow();
    // No playlist is given, and the summary below shows that the fixture's default is Ranked
    // Doubles. winningTeam = 1 makes C the one loss.
    Play({{.guid = "A", .at = now - 3 * kDay, .mu = 45, .tier = 16, .division = 3, .prevMu = 44.5},
          {.guid = "B", .at = now - 2 * kDay, .mu = 45.6, .tier = 17, .division = 0, .prevMu = 45},
          {.guid = "C", .at = now - kDay, .mu = 45.3, .tier = 17, .division = 0, .prevMu = 45.6, .winningTeam = 1}});
    ProgressView& view = OpenProgress();
    ExpectSummaries(view, {"Ranked Doubles: Champion II, Division I, 1006 MMR"});
    // All three in the last 7 days: from 990 before the first to 1006.
    EXPECT_EQ(view.SummaryLines().front().section('\n', 1).toStdString(),
              "7 days: +16 (3 matches, 2 wins, 1 loss) · 30 days: +16 (3 matches, 2 wins, 1 loss)");
    Screenshot(&ui.Window(), "stats_one");
}

TEST_F(ProgressViewTest, SaysSoBeforeTheFirstRankedMatch)
{
    Play({{.guid = "C0", .at = upload::UnixNow() - kDay, .playlist = 2, .mu = 30}});
    ExpectSummaries(OpenProgress(), {"No ranked match yet"});
    Screenshot(&ui.Window(), "stats_none");
}

TEST(ProgressSummaryTest, TellsTheLastSevenAndThirtyDays)
{
    // The figures mix one and many, and a gain and a drop, to pin the wording: "1 match" but "20
    // matches", "0 losses", and a written plus sign before a gain.
    upload::PlaylistSummary p;
    p.playlist = 11;
    p.rated = true;
    p.mmr = 1012;
    p.tier = 17;
    p.division = 0;
    p.change7d = 14;
    p.matches7d = 1;
    p.wins7d = 1;
    p.losses7d = 0;
    p.change30d = -6;
    p.matches30d = 20;
    p.wins30d = 9;
    p.losses30d = 11;
    EXPECT_EQ(ProgressView::SummaryText(p).toStdString(),
              "Ranked Doubles: Champion II, Division I, 1012 MMR\n"
              "7 days: +14 (1 match, 1 win, 0 losses) · 30 days: -6 (20 matches, 9 wins, 11 losses)");
}

TEST_F(ProgressViewTest, HoveringAPointShowsItsMatchAndClickingSelectsItInTheList)
{
    // The test process runs in UTC.
    Play({{.guid = "A", .at = 1'765'000'000, .mu = 45, .tier = 16, .division = 3, .prevMu = 44.5},
          {.guid = "B", .at = 1'765'090'000, .mu = 45.7, .tier = 17, .division = 0, .prevMu = 45},
          {.guid = "C", .at = 1'765'180'000, .mu = 45.3, .tier = 17, .division = 0, .prevMu = 45.7, .winningTeam = 1}});
    ProgressPlot& plot = *OpenProgress().Plot();
    // The match list must start closed, or the click further down could not prove that it opens
    // the list.
    ASSERT_FALSE(ui.Gui().Parts().matchHistory->IsOpen());

    const auto point = plot.PointOf("B");
    ASSERT_TRUE(point.has_value());
    ASSERT_TRUE(plot.rect().contains(*point));
    QTest::mouseMove(&plot, *point + QPoint(3, -2)); // near enough
    EXPECT_EQ(plot.HoverText().toStdString(), "2025-12-07 06:46, Win 3 - 1, MMR 1000 → 1014");
    // Qt shows a tooltip in a top-level window of its own, so it is looked up among the
    // application's windows and not among the children of the plot.
    QWidget* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        tip = w->inherits("QTipLabel") && w->isVisible() ? w : tip;
    }
    ASSERT_NE(tip, nullptr) << "no tooltip shows";
    ScreenshotWithPopup(&ui.Window(), tip, "stats_hover");
    QTest::mouseMove(&plot, QPoint(2, 2)); // away from every point
    EXPECT_TRUE(plot.HoverText().isEmpty());

    QTest::mouseClick(&plot, Qt::LeftButton, {}, *plot.PointOf("C"));
    ProcessPending();
    EXPECT_TRUE(ui.Gui().Parts().matchHistory->IsOpen());
    const QModelIndex current = ui.Gui().Parts().matchHistoryList->currentIndex();
    ASSERT_TRUE(current.isValid());
    EXPECT_EQ(current.row(), ui.Gui().MatchModel()->RowOf("C"));
    EXPECT_EQ(current.row(), 0); // the newest is listed first
    Screenshot(&ui.Window(), "stats_activated");

    // A click beside the points selects nothing else.
    QTest::mouseClick(&plot, Qt::LeftButton, {}, QPoint(2, 2));
    // Row 0 is still C, so the click on empty plot area neither moved nor cleared the selection.
    EXPECT_EQ(ui.Gui().Parts().matchHistoryList->currentIndex().row(), 0);
}

} // namespace
} // namespace orbisend::ui
