/*
 * Drives the main window through its widgets and checks what a user would see: the sign-in view,
 * the player view, the match lines, the upload status and the confirm dialogs. The usual path is
 * to add an account, change the player, the configuration or the game state, call UpdateState, and
 * then read the widgets. Network sign-ins go to a fake Epic server whose replies can be replaced
 * or held back by a gate, so a test can look at the window while a request is still open. Work
 * done off the UI thread comes back through the event loop, so those tests wait with ProcessUntil
 * rather than reading at once.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "core/upload/upload_cache.h"
#include "ui/collapsible_section.h"
#include "ui/gui.h"
#include "ui/look.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

using orbisend::testing::FakeEpicServer;
using orbisend::testing::FakeReply;
using orbisend::testing::LogCapture;
using orbisend::testing::RecordedRequest;
using ::testing::ElementsAre;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ProcessPending;
using testing::ProcessUntil;
using testing::Rows;
using testing::Screenshot;
using ::testing::StartsWith;
using testing::UiWorld;

// The timestamp is stored as given, with no conversion, so a test can pass seconds, milliseconds
// or nanoseconds and see how MatchLine copes.
psyclient::MatchEntry Entry(const std::string& guid, std::int64_t stamp, std::int64_t blue, std::int64_t orange)
{
    psyclient::MatchEntry entry;
    entry.ReplayUrl = "http://127.0.0.1:1/" + guid + ".replay";
    entry.Match.MatchGUID = guid;
    entry.Match.RecordStartTimestamp = stamp;
    entry.Match.Team0Score = blue;
    entry.Match.Team1Score = orange;
    return entry;
}

// GoogleTest builds a new fixture object for each TEST_F, so accounts, configuration and window
// state don't carry over from one test to the next.
class MainWindowTest : public ::testing::Test
{
protected:
    // Tests read player widgets such as uploadStatus through here while nobody is signed in, so
    // the parts must be there even for a view that isn't showing. The tests on late building
    // therefore look with findChild instead.
    const GUI::Widgets& W() { return ui.Gui().Parts(); }

    UiWorld ui;
};

// Sets the state alone, which is all the match line needs. An empty optional stands for a storage
// the replay was never sent to.
StorageMark Mark(std::optional<upload::ReplayState> state)
{
    StorageMark mark;
    mark.state = state;
    return mark;
}

// The test process runs in UTC (see the fixture), so local times are written out here.
TEST(MatchLineTest, FormatsTimeScoreGuidAndWhatBecameOfTheReplay)
{
    using enum upload::ReplayState;
    // Stands for the account's own list of uploaded matches. It decides the suffix only when a row
    // has no marks; once there are marks, they decide, and a listed GUID can still show no suffix.
    const std::vector<std::string> uploaded = {"GUID-UP"};
    // The same instant in seconds, milliseconds and nanoseconds must give the same text, 22:13:20,
    // so the unit has to be told from the size of the number. Zero is a valid time, not a missing
    // one.
    struct Row
    {
        const char* name;
        psyclient::MatchEntry entry;
        // Stored and AlreadyThere both count as held. Refused, never sent and Stored make "1 of 3
        // stored"; Failed and Waiting make none of two, which adds no suffix at all.
        std::vector<StorageMark> marks;
        std::string expected;
    } rows[] = {
        {"seconds", Entry("GUID-A", 1700000000, 3, 1), {}, "2023-11-14 22:13:20 : 3 - 1 (GUID-A)"},
        {"milliseconds", Entry("GUID-B", 1700000000123, 0, 2), {}, "2023-11-14 22:13:20 : 0 - 2 (GUID-B)"},
        {"nanoseconds", Entry("GUID-C", 1700000000123456789, 10, 9), {}, "2023-11-14 22:13:20 : 10 - 9 (GUID-C)"},
        {"zero is the epoch", Entry("GUID-D", 0, 0, 0), {}, "1970-01-01 00:00:00 : 0 - 0 (GUID-D)"},
        {"no storage switched on: the account's list tells",
         Entry("GUID-UP", 1700000000, 1, 4),
         {},
         "2023-11-14 22:13:20 : 1 - 4 (GUID-UP)   (Uploaded)"},
        {"prefix of an uploaded guid is not uploaded",
         Entry("GUID-U", 1700000000, 1, 4),
         {},
         "2023-11-14 22:13:20 : 1 - 4 (GUID-U)"},
        {"every storage holds it",
         Entry("GUID-A", 1700000000, 1, 4),
         {Mark(Stored), Mark(AlreadyThere)},
         "2023-11-14 22:13:20 : 1 - 4 (GUID-A)   (Uploaded)"},
        {"refused by one, never sent to another: listed, yet not uploaded everywhere",
         Entry("GUID-UP", 1700000000, 1, 4),
         {Mark(Refused), Mark(std::nullopt), Mark(Stored)},
         "2023-11-14 22:13:20 : 1 - 4 (GUID-UP)   (1 of 3 stored)"},
        {"listed, but no storage switched on holds it",
         Entry("GUID-UP", 1700000000, 1, 4),
         {Mark(Failed), Mark(Waiting)},
         "2023-11-14 22:13:20 : 1 - 4 (GUID-UP)"},
    };
    // SCOPED_TRACE puts the row's name into a failure message, since the rows all fail on the same
    // source line.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MatchLine(row.entry, row.marks, uploaded).toStdString(), row.expected);
    }
}

// Walks one window through combinations of sign-in, running game and online check. The warning
// needs three things at once: a signed-in player, a last check that saw them online, and the
// setting that stops uploads while online.
TEST_F(MainWindowTest, UpdateStateShowsTheViewOfTheSelectedAccountAndTheBanners)
{
    auto account = ui.AddAccount(0, "Alice");
    ui.config->BehaviorConfig.SelectedAccountId.Store(0);
    // The first row has both online flags set and still expects no warning, because nobody is
    // signed in. The last row shows the reverse case: seen online, but uploads are allowed anyway.
    struct Row
    {
        const char* name;
        bool signedIn;
        bool gameRunning;
        bool lastCheckOnline;
        bool noUploadOnline;
        bool loginShown;
        bool warningShown;
    } rows[] = {
        {"signed out", false, false, true, true, true, false},
        {"signed out, game running", false, true, false, false, true, false},
        {"signed in", true, false, false, true, false, false},
        {"signed in, game running", true, true, false, false, false, false},
        {"signed in, seen online, no upload if online", true, true, true, true, false, true},
        {"signed in, seen online, uploads anyway", true, false, true, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one account, so each starts from the sign-in state the row before left.
        // Changing it only when it differs lets rows be added or moved freely.
        if (row.signedIn && !account->Player->SignedIn()) {
            ui.SignIn(account);
        } else if (!row.signedIn && account->Player->SignedIn()) {
            account->Player->Reset();
        }
        ui.SetGameRunning(row.gameRunning);
        account->Player->LastCheckOnline = row.lastCheckOnline;
        ui.config->BehaviorConfig.NoUploadOnline.Store(row.noUploadOnline);
        // The inputs above must be in place before this call, because the checks below read what
        // it drew.
        ui.Window().UpdateState();

        // The two boxes exclude each other: exactly one of the sign-in view and the player view is
        // visible in each row.
        EXPECT_EQ(W().loginBox->isVisible(), row.loginShown);
        EXPECT_EQ(W().playerBox->isVisible(), !row.loginShown);
        EXPECT_EQ(W().rlDetectedLabel->isVisible(), row.gameRunning);
        EXPECT_EQ(W().rlConnectedWarning->isVisible(), row.warningShown);
        // The counts are signed-in accounts over all accounts, and the name and ID follow only
        // when the player is signed in.
        EXPECT_EQ(W().connectedLabel->text().toStdString(),
                  row.signedIn ? "Connected (1/1): Alice (ID: 0)" : "Connected (0/1)");
        if (row.gameRunning && row.loginShown) {
            Screenshot(&ui.Window(), "main_signin_game_running");
        }
        if (row.warningShown) {
            Screenshot(&ui.Window(), "main_player_banners");
        }
    }
}

TEST_F(MainWindowTest, PlayerViewListsTheMatchesAndMarksTheUploadedOnes)
{
    auto account = ui.AddAccount(0, "Alice");
    ui.SignIn(account);
    std::vector<psyclient::MatchEntry> history;
    for (int i = 0; i < 40; ++i) {
        // Matches lie ten minutes apart, newest first, and the scores come from the index. For i =
        // 3 that is 1800 seconds earlier, 21:43:20, with 3 % 4 = 3 against 4 % 3 = 1.
        history.push_back(Entry("MATCH-" + std::to_string(i), 1700000000 - i * 600, i % 4, (i + 1) % 3));
    }
    account->Player->MatchHistory = history;
    account->AddToMatchHistory("MATCH-1");
    account->AddToMatchHistory("MATCH-3");
    // Zandor, the one storage switched on, holds them (its upload cache says so).
    auto cache = upload::LoadUploadedCache("Zandor", 1, ui.config->Files().UploadedFile);
    // The account's list filled above isn't enough for "(Uploaded)": with a storage switched on,
    // its mark decides, and here that mark comes from the upload cache.
    ASSERT_TRUE(cache.Add("MATCH-1").has_value());
    ASSERT_TRUE(cache.Add("MATCH-3").has_value());
    ui.Window().UpdateState();

    const auto rows = Rows(W().matchHistoryList);
    // Must stop the test on a wrong count, as the lines below index into the rows.
    ASSERT_EQ(rows.size(), 40u);
    EXPECT_EQ(rows[0], "2023-11-14 22:13:20 : 0 - 1 (MATCH-0)");
    EXPECT_EQ(rows[1], "2023-11-14 22:03:20 : 1 - 2 (MATCH-1)   (Uploaded)");
    EXPECT_EQ(rows[2], "2023-11-14 21:53:20 : 2 - 0 (MATCH-2)");
    EXPECT_EQ(rows[3], "2023-11-14 21:43:20 : 3 - 1 (MATCH-3)   (Uploaded)");
    // The section starts closed; its list is a view over the lines, not a widget per match.
    EXPECT_FALSE(W().matchHistory->IsOpen());
    EXPECT_FALSE(W().matchHistoryList->isVisible());
    // There are 40 matches against a limit of 10 labels, so a label made per match would be caught
    // here.
    EXPECT_THAT(W().playerBox->findChildren<QLabel*>().size(), ::testing::Lt(10));

    W().matchHistory->SetOpen(true);
    ui.Gui().UpdateUploadProgress(0.42);
    // Lets the layout and paint events run, so the opened list has its place before it is checked
    // and photographed.
    ProcessPending();
    EXPECT_TRUE(W().matchHistoryList->isVisible());
    Screenshot(&ui.Window(), "main_player_matches_progress");

    // Signing out empties the list and shows the sign-in view.
    account->Player->Reset();
    // Resetting the player changes only the account's data; the window takes it up in UpdateState.
    ui.Window().UpdateState();
    EXPECT_THAT(Rows(W().matchHistoryList), IsEmpty());
    EXPECT_TRUE(W().loginBox->isVisible());
}

// A value of -1 is a signal that the run is over, not a fraction. Other negative values are
// clamped like any bad fraction, so -0.2 keeps the bar in sight at zero.
TEST_F(MainWindowTest, UploadProgressClampsTheFractionAndMinusOneStampsTheTime)
{
    auto account = ui.AddAccount(0);
    ui.SignIn(account);
    GUI& gui = ui.Gui();
    // The bar runs over 1000 steps: 0.25 becomes 250, and 1.5 is held at 1000.
    struct Row
    {
        const char* name;
        double value;
        int barValue;
    } rows[] = {
        {"above one", 1.5, 1000},
        {"below zero", -0.2, 0},
        {"middle", 0.25, 250},
        {"one", 1.0, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gui.UpdateUploadProgress(row.value);
        EXPECT_TRUE(W().uploadProgress->isVisible());
        // Measured from the bar's minimum, so the check holds wherever its range starts.
        EXPECT_EQ(W().uploadProgress->value() - W().uploadProgress->minimum(), row.barValue);
        EXPECT_EQ(W().uploadProgress->maximum() - W().uploadProgress->minimum(), 1000);
        EXPECT_EQ(W().uploadStatus->text().toStdString(), "Uploading replays...");
    }

    // The time of the stamp can't be known beforehand, so it is caught between two readings of the
    // clock. The text runs from year to second with fixed widths, so comparing strings compares
    // times, and equal values are allowed because the text has no fraction of a second.
    const std::string before = LocalTimeText(std::chrono::system_clock::now()).toStdString();
    gui.UpdateUploadProgress(-1);
    const std::string after = LocalTimeText(std::chrono::system_clock::now()).toStdString();
    EXPECT_FALSE(W().uploadProgress->isVisible());
    const std::string status = W().uploadStatus->text().toStdString();
    // Has to pass before the prefix is cut off below, since substr throws when the text is shorter
    // than the prefix.
    ASSERT_TRUE(std::regex_match(status, std::regex(R"(Last upload: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << status;
    const std::string stamp = status.substr(std::string("Last upload: ").size());
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

// The status comes from the modification times of the upload cache files, and just the files of
// storages in the configuration count.
TEST_F(MainWindowTest, LastUploadIsTheNewestCacheFileOfTheConfiguredStorages)
{
    EXPECT_EQ(ui.Gui().lastUploadStatusText().toStdString(), "Last upload: Never");
    EXPECT_EQ(ui.Gui().Parts().uploadStatus->text().toStdString(), "Last upload: Never");

    // A storage whose name holds "/" has an encoded cache file name; the window finds it all the same.
    config::StorageConfig odd;
    odd.Name = "Team/Share";
    odd.SendReplay = true;
    // The list holds shared pointers to const configurations, so a storage is added as a new
    // object rather than edited in place.
    ui.config->StorageSettings.Update(
        [&](config::StorageList& list) { list.push_back(std::make_shared<const config::StorageConfig>(odd)); });
    const std::string uploaded = ui.config->Files().UploadedFile;
    // Sets the time after writing, because writing the file would stamp it with the present again.
    const auto write = [](const std::string& path, std::int64_t seconds) {
        orbisend::testing::WriteFile(path, "GUID\n");
        std::filesystem::last_write_time(
            path,
            std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
    };
    write(upload::cachePath(uploaded, "FileSystem"), 1600000000);
    write(upload::cachePath(uploaded, "Team/Share"), 1700000000);
    // This file is the newest of the three but belongs to no configured storage. The expected
    // answer is therefore 1700000000, the 2023 time of "Team/Share", and not this one.
    write(upload::cachePath(uploaded, "NotConfigured"), 1800000000);
    // Asks for the text directly, with no UpdateState, so it has to be worked out from the files
    // at the call.
    EXPECT_EQ(ui.Gui().lastUploadStatusText().toStdString(), "Last upload: 2023-11-14 22:13:20");
}

// Blank means nothing but white space: " code " counts as a code despite the spaces around it,
// while a lone tab does not.
TEST_F(MainWindowTest, ConnectIsEnabledOnlyForAPastedCodeThatIsNotBlank)
{
    ui.AddAccount(0);
    struct Row
    {
        const char* text;
        bool enabled;
    } rows[] = {{"", false}, {"   ", false}, {" code ", true}, {"\t", false}, {"x", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        W().tokenEntry->setText(row.text);
        // Read straight after setText with no event processing, so the button has to follow the
        // text change at once.
        EXPECT_EQ(W().connectButton->isEnabled(), row.enabled);
    }
    // The pasted code is a credential, so the field must not show it on the screen.
    EXPECT_EQ(W().tokenEntry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(W().tokenEntry->placeholderText().toStdString(), "Paste your OAuth token here if needed");
}

TEST_F(MainWindowTest, CopyButtonDoesNothingBeforeADeviceCodeAndCopiesTheCodeAfter)
{
    ui.AddAccount(0);
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A known text on the clipboard makes any copy visible, even a copy of an empty string.
    clipboard->setText("untouched");
    W().copyButton->click();
    EXPECT_EQ(clipboard->text().toStdString(), "untouched");
    EXPECT_FALSE(W().deviceCodeEntry->isVisible());

    W().temporaryAuthButton->click();
    // Waits for two things, as a task count of zero doesn't by itself say that the code was shown.
    ProcessUntil("the device code shown with no sign-in task left",
                 [&] { return ui.Gui().SignInTasksRunning() == 0 && !W().deviceCodeEntry->isHidden(); });
    // The field shows a sentence with the code at its end, while the copy at the end of this test
    // must put the bare code on the clipboard.
    EXPECT_EQ(W().deviceCodeEntry->text().toStdString(),
              std::string("Copy this code to the browser that will open: ") + FakeEpicServer::kUserCode);
    EXPECT_TRUE(W().copyButton->isVisible());
    Screenshot(&ui.Window(), "main_signin_device_code");
    W().copyButton->click();
    EXPECT_EQ(clipboard->text().toStdString(), FakeEpicServer::kUserCode);
}

// Each way of signing in runs off the UI thread: while Epic holds its reply, work queued to the UI
// thread runs and the sign-in buttons are disabled; after the release they are enabled again and the
// outcome shows.
TEST_F(MainWindowTest, SignInRunsInTheBackgroundWhileEpicHoldsItsReply)
{
    // Each row presses a different button but must pass through the same states: held, busy,
    // released and signed in.
    struct Row
    {
        const char* name;
        std::function<void(const GUI::Widgets&)> press;
    } rows[] = {
        {"pasted code",
         [](const GUI::Widgets& w) {
             w.tokenEntry->setText(FakeEpicServer::kAuthorizationCode);
             w.connectButton->click();
         }},
        {"browser", [](const GUI::Widgets& w) { w.authenticateButton->click(); }},
        {"device code", [](const GUI::Widgets& w) { w.temporaryAuthButton->click(); }},
    };
    // The browser row needs this: it stands in for the user finishing the login page and supplies
    // the authorization code.
    ui.world.SetAutoBrowserResult(std::string(FakeEpicServer::kAuthorizationCode));
    auto account = ui.AddAccount(0, "Alice");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row before left the account signed in, so it is signed out again to bring the
        // sign-in buttons back.
        account->Player->Reset();
        ui.Window().UpdateState();
        ASSERT_TRUE(W().loginBox->isVisible());

        // Shared between this thread and the server's handler. The handler holds its own
        // reference, so the gate lives as long as a request may still use it.
        auto gate = std::make_shared<Gate>();
        // The handler reports the request's arrival, waits for the release, and then gives the
        // server's normal reply, so the sign-in is slowed but not changed.
        ui.world.epic.SetFallback([gate, epic = &ui.world.epic](const RecordedRequest& request) {
            gate->Arrive();
            gate->WaitReleased();
            return epic->Default(request);
        });
        row.press(W());
        // Blocks the UI thread until a request has reached the server. That works only if the
        // request is sent from another thread; a sign-in on the UI thread would already hang
        // inside the press above.
        gate->WaitArrived();

        bool queuedRan = false;
        ui.options.uiQueue([&] { queuedRan = true; });
        // The queued function can run only while this thread handles events, so its running shows
        // that the held sign-in doesn't block the window.
        ProcessUntil("the UI queue to catch up with the held sign-in", [&] { return queuedRan; });
        for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
                 W().temporaryAuthButton, W().authenticateButton, W().resetBrowserButton, W().connectButton}) {
            EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        }
        EXPECT_TRUE(W().signInStatus->isVisible());
        if (std::string(row.name) == "pasted code") {
            Screenshot(&ui.Window(), "main_signin_busy");
        }

        gate->Release();
        // The outcome is shown by work on the UI thread, so events must be handled here until it
        // arrives.
        ProcessUntil("the player view after the sign-in", [&] { return W().playerBox->isVisible(); });
        EXPECT_EQ(ui.Gui().SignInTasksRunning(), 0);
        EXPECT_TRUE(account->Player->SignedIn());
        EXPECT_EQ(W().connectedLabel->text().toStdString(), "Connected (1/1): Player (ID: 0)");
        // The Connect button is left out, because it also depends on the token field and stays
        // disabled while that is blank.
        for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
                 W().temporaryAuthButton, W().authenticateButton, W().resetBrowserButton}) {
            EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        }
        // Takes the gate out again, so requests made before the next row sets its own gate get
        // plain replies.
        ui.world.epic.SetFallback(
            [epic = &ui.world.epic](const RecordedRequest& request) { return epic->Default(request); });
    }
}

TEST_F(MainWindowTest, ResetBrowserClearsTheSessionInTheBackground)
{
    // The session is cleared off the UI thread, so the counter is atomic and is shared with the
    // callback.
    auto cleared = std::make_shared<std::atomic<int>>(0);
    // Set before the window is first used in this test.
    ui.options.clearBrowserSession = [cleared] { ++*cleared; };
    ui.AddAccount(0);
    W().resetBrowserButton->click();
    // Checked right after the click: the buttons must be disabled before the task starts its work,
    // or a second press could slip in.
    EXPECT_FALSE(W().authenticateButton->isEnabled());
    ProcessUntil("the browser reset to end", [&] { return ui.Gui().SignInTasksRunning() == 0; });
    EXPECT_EQ(cleared->load(), 1);
    EXPECT_EQ(W().signInStatus->text().toStdString(), "The browser session was cleared.");
    EXPECT_TRUE(W().resetBrowserButton->isEnabled());
}

TEST_F(MainWindowTest, AFailedSignInIsLoggedAndShownUnderTheSignInRows)
{
    // Made before anything else, so the log of the whole sign-in is captured.
    LogCapture log;
    ui.AddAccount(0);
    // Replaces the reply for this one method and path, and the rest of the fake server keeps
    // answering as usual.
    ui.world.epic.Override(
        "POST",
        "/account/api/oauth/token",
        FakeReply{.status = 400,
                  .body = R"({"errorCode":"errors.com.epicgames.account.oauth.authorization_code_not_found"})"});
    W().tokenEntry->setText("wrong-code");
    W().connectButton->click();
    ProcessUntil("the sign-in with the pasted code to end", [&] { return ui.Gui().SignInTasksRunning() == 0; });

    EXPECT_TRUE(W().loginBox->isVisible());
    EXPECT_TRUE(W().signInStatus->isVisible());
    // Pins the beginning alone; what follows is the error's own text.
    EXPECT_THAT(W().signInStatus->text().toStdString(), StartsWith("Authentication failed: "));
    // The message can hold text from a server's reply, which a label left to detect the format
    // itself might render as markup.
    EXPECT_EQ(W().signInStatus->textFormat(), Qt::PlainText);
    // The rejected code stays in the field for the user to correct, which also keeps the Connect
    // button enabled.
    EXPECT_EQ(W().tokenEntry->text().toStdString(), "wrong-code");
    EXPECT_TRUE(W().connectButton->isEnabled());
    EXPECT_TRUE(orbisend::testing::HasLogLine(log.Text(), {"level=ERROR", "Authentication failed:", "err="}));
    Screenshot(&ui.Window(), "main_signin_failed");
}

// The device sign-in belongs to the account selected when it was asked for, even when the selection
// changes while the user enters the code.
TEST_F(MainWindowTest, DeviceSignInSignsInTheAccountOfThePress)
{
    auto first = ui.AddAccount(0, "First");
    auto second = ui.AddAccount(1, "Second");
    ui.config->BehaviorConfig.SelectedAccountId.Store(0);
    ui.Window().UpdateState();

    auto gate = std::make_shared<Gate>();
    ui.world.epic.Override(
        "POST",
        "/epic/oauth/v2/token",
        [gate, epic = &ui.world.epic, wake = ui.options.uiQueue](const RecordedRequest& request) {
            // Holds back just the device code grant. Other requests to the same path, with another
            // grant type, go straight through.
            if (request.Form()["grant_type"] == "device_code") {
                gate->Arrive();
                wake([] {}); // the test waits in the event loop, which the code request's outcome must reach
                gate->WaitReleased();
            }
            return epic->Default(request);
        });
    W().temporaryAuthButton->click();
    // Handles events instead of waiting at the gate: the token is asked for only after the device
    // code has come back through the event loop, so blocking here would never end.
    ProcessUntil("the device sign-in to ask Epic for its token", [&] { return gate->Arrived() > 0; });
    // Changes the selection while the token request is held, the moment at which a sign-in that
    // looked up the selected account at its end would pick the wrong one.
    ui.manager->SetSelected(1);
    ui.Window().UpdateState();
    gate->Release();
    ProcessUntil("the first account to be signed in", [&] { return first->Player->SignedIn(); });
    // Checked once the first account is signed in, when the token has already been given to an
    // account.
    EXPECT_FALSE(second->Player->SignedIn());
    // A count of one shows that switching accounts didn't start a second device sign-in.
    EXPECT_EQ(ui.world.epic.CountOf("POST", "/epic/oauth/v2/deviceAuthorization"), 1u);
}

TEST_F(MainWindowTest, DisconnectAsksFirstAndCancellingChangesNothing)
{
    auto account = ui.AddAccount(0, "Alice");
    ui.SignIn(account);
    ui.Window().UpdateState();

    W().disconnectButton->click();
    // The click has returned and the box is open, so the dialog must not block its caller;
    // otherwise the test could never answer it.
    QMessageBox* box = testing::OpenMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Disconnect");
    EXPECT_EQ(box->text().toStdString(), "Are you sure you want tto disconnect this account ?");
    Screenshot(box, "dialog_disconnect");
    testing::Answer(box, "cancelButton");
    EXPECT_TRUE(account->Player->SignedIn());
    EXPECT_TRUE(W().playerBox->isVisible());

    // Asks a second time, because a cancelled question must neither be remembered nor stop the
    // next one.
    W().disconnectButton->click();
    testing::Answer(testing::OpenMessageBox(), "confirmButton");
    ProcessUntil("the sign-in box after Disconnect", [&] { return W().loginBox->isVisible(); });
    EXPECT_FALSE(account->Player->SignedIn());
    // Signing out also drops the name "Alice" and leaves the default one.
    EXPECT_EQ(account->Player->Name(), "Player");
}

TEST_F(MainWindowTest, ClearingTheCacheAsksFirstThenRemovesEveryStoragesCacheFile)
{
    auto account = ui.AddAccount(0);
    ui.SignIn(account);
    ui.Window().UpdateState();
    const std::string uploaded = ui.config->Files().UploadedFile;
    std::vector<std::string> files;
    // Gives every configured storage a cache file, whether it is switched on or not, since
    // clearing must reach them all.
    for (const auto& storage : ui.config->StorageSettings.Get()) {
        files.push_back(upload::cachePath(uploaded, storage->Name));
        orbisend::testing::WriteFile(files.back(), "GUID\n");
    }
    // With fewer storages the test would say little about removing every file.
    ASSERT_GE(files.size(), 3u);

    W().clearCacheButton->click();
    QMessageBox* box = testing::OpenMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Clear Match History Cache");
    EXPECT_EQ(box->text().toStdString(), "Are you sure you want to delete match history cache ?");
    testing::Answer(box, "cancelButton");
    // Cancelling must leave each file on the disk.
    for (const auto& file : files) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }

    W().clearCacheButton->click();
    testing::Answer(testing::OpenMessageBox(), "confirmButton");
    for (const auto& file : files) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    // With no cache file left there is no last upload, so the line goes back to the text of a
    // fresh start.
    EXPECT_EQ(W().uploadStatus->text().toStdString(), "Last upload: Never");
}

TEST_F(MainWindowTest, UploadNowPublishesClickUpload)
{
    auto account = ui.AddAccount(0);
    ui.SignIn(account);
    ui.Window().UpdateState();
    int clicks = 0;
    // The subscription is kept in a variable for the length of the test, so the handler is still
    // registered when the button is clicked.
    const Subscription counting = ui.Window().Events().Subscribe(
        std::string(kClickUpload),
        [&](const Payload& payload) {
            EXPECT_FALSE(payload.has_value());
            ++clicks;
        },
        true);
    W().uploadButton->click();
    // Read with no event processing in between, so the event has to be delivered before click
    // returns.
    EXPECT_EQ(clicks, 1);
}

TEST_F(MainWindowTest, NamesShowAsTypedAndEveryIconButtonHasAnIcon)
{
    auto account = ui.AddAccount(0, "<b>x</b>");
    ui.SignIn(account);
    ui.SetGameRunning(true);
    ui.Window().UpdateState();
    EXPECT_EQ(W().connectedLabel->text().toStdString(), "Connected (1/1): <b>x</b> (ID: 0)");
    // The text above would read the same under any format; this is the check that the tags in the
    // name are shown and not rendered as bold.
    EXPECT_EQ(W().connectedLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(W().welcome->textFormat(), Qt::PlainText);
    EXPECT_EQ(W().welcome->text().toStdString(), "Welcome to Orbisend! (1.3.0)");
    for (QToolButton* button : {W().accountButton, W().storageButton, W().settingsButton, W().copyButton}) {
        EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
        // An icon can be non-null and still draw nothing, for example when its image can't be
        // loaded, so it is rendered as well.
        EXPECT_FALSE(button->icon().pixmap(20, 20).toImage().isNull());
    }
    auto* bannerText = W().rlDetectedLabel->findChild<QLabel*>("bannerText");
    ASSERT_NE(bannerText, nullptr);
    EXPECT_EQ(bannerText->text().toStdString(), "⚠️ Rocket League instance detected");
    // The pixel lies close to the corner, away from the text, so it shows the background as it is
    // really painted.
    EXPECT_EQ(W().rlDetectedLabel->grab().toImage().pixelColor(2, 2), kBannerColor);
}

// A new user's window holds the sign-in view alone; the player view is built when a signed-in player first
// shows, with what the status line heard before, in the order it came.
TEST(PlayerViewTest, IsBuiltWhenASignedInPlayerFirstShowsWithTheRunNewsHeardBefore)
{
    upload::RunReport report;
    report.stored = 2;
    report.finishedAt = 1767225600;
    // The same two pieces of news in both orders: the later one must decide the status text and
    // whether the bar is shown.
    const struct
    {
        const char* name;
        bool progressLast;
        std::string status;
        bool barShown;
    } rows[] = {
        {"a report, then a run's progress", true, "Uploading replays...", true},
        {"a run's progress, then its report", false, RunReportText(report).toStdString(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new world for each row, because the player view is built once per window and its late
        // building is what is tested.
        UiWorld ui;
        auto account = ui.AddAccount(0, "Alice");
        ui.config->BehaviorConfig.SelectedAccountId.Store(0);
        GUI& gui = ui.Gui();
        if (row.progressLast) {
            gui.ShowRunReport(report);
            gui.UpdateUploadProgress(0.5);
        } else {
            gui.UpdateUploadProgress(0.5);
            gui.ShowRunReport(report);
        }
        ui.Window().UpdateState();
        // Looks for the widget by its object name and not through Parts(), as the question is
        // whether it exists at all.
        EXPECT_EQ(gui.findChild<QWidget*>("playerBox"), nullptr);
        EXPECT_EQ(gui.findChild<QWidget*>("uploadStatus"), nullptr);

        ui.SignIn(account);
        ui.Window().UpdateState();
        auto* player = gui.findChild<QWidget*>("playerBox");
        ASSERT_NE(player, nullptr);
        EXPECT_TRUE(player->isVisible());
        EXPECT_FALSE(gui.Parts().loginBox->isVisible());
        EXPECT_EQ(gui.Parts().uploadStatus->text().toStdString(), row.status);
        EXPECT_EQ(gui.Parts().uploadProgress->isVisible(), row.barShown);
        EXPECT_EQ(gui.Parts().connectedLabel->text().toStdString(), "Connected (1/1): Alice (ID: 0)");
    }
}

// A returning player's window holds the player view alone; the sign-in rows are built when they first show.
TEST(PlayerViewTest, AReturningPlayersWindowBuildsTheSignInRowsOnlyWhenTheyShow)
{
    UiWorld ui;
    auto account = ui.AddAccount(0, "Alice");
    ui.config->BehaviorConfig.SelectedAccountId.Store(0);
    // Signs in before the window is first asked for, so the player view is the first one it has to
    // show.
    ui.SignIn(account);
    GUI& gui = ui.Gui();
    EXPECT_EQ(gui.findChild<QWidget*>("loginBox"), nullptr);
    ASSERT_NE(gui.findChild<QWidget*>("playerBox"), nullptr);
    EXPECT_TRUE(gui.findChild<QWidget*>("playerBox")->isVisible());

    account->Player->Reset();
    ui.Window().UpdateState();
    auto* login = gui.findChild<QWidget*>("loginBox");
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isVisible());
    // The player view is hidden after signing out, not destroyed: findChild still finds it.
    EXPECT_FALSE(gui.findChild<QWidget*>("playerBox")->isVisible());
    EXPECT_EQ(gui.Parts().connectedLabel->text().toStdString(), "Connected (0/1)");
    Screenshot(&ui.Window(), "main_signin_after_sign_out");
}

TEST_F(MainWindowTest, SignInViewAsItFirstShows)
{
    ui.AddAccount(0);
    ui.Window().UpdateState();
    EXPECT_TRUE(W().loginBox->isVisible());
    EXPECT_FALSE(W().deviceCodeEntry->isVisible());
    EXPECT_FALSE(W().copyButton->isVisible());
    // Disabled because the token field starts empty.
    EXPECT_FALSE(W().connectButton->isEnabled());
    EXPECT_FALSE(W().signInStatus->isVisible());
    // This is the size at which the match list tests check that every mark fits.
    EXPECT_EQ(ui.Window().size(), QSize(450, 400));
    Screenshot(&ui.Window(), "main_signin");
}

TEST_F(MainWindowTest, TheGameLogLineNamesTheLogFollowedOrWhereTheProgramLooked)
{
    namespace fs = std::filesystem;
    auto account = ui.AddAccount(0, "Alice");
    ui.config->BehaviorConfig.SelectedAccountId.Store(0);
    ui.SignIn(account);
    ui.Window().UpdateState();
    EXPECT_EQ(W().gameLogLabel->text().toStdString(), "Game log not found");
    // The tooltip names a folder under the test's own directory, so the search stays away from the
    // real home folder.
    EXPECT_THAT(W().gameLogLabel->toolTip().toStdString(),
                HasSubstr((ui.world.dir.Path() / "home/Documents/My Games/Rocket League/TAGame/Logs").string()));

    // The game arrives with its prefix; while it runs the supervisor looks again.
    const fs::path logs =
        ui.world.dir.Path()
        / "home/Games/umu/umu-252950/drive_c/users/steamuser/Documents/My Games/Rocket League/TAGame/Logs";
    // The folder must exist before the game is reported as running, since that is what sets off
    // the new search.
    fs::create_directories(logs);
    ui.SetGameRunning(true);
    ui.Window().UpdateState();
    // Compared with the canonical path, because the temporary directory may itself be reached
    // through a symbolic link.
    EXPECT_EQ(W().gameLogLabel->text().toStdString(), "Game log: " + fs::canonical(logs).string());
    EXPECT_THAT(W().gameLogLabel->toolTip().toStdString(), HasSubstr("Following:"));
    // However long the folder, the window keeps its width.
    EXPECT_EQ(ui.Window().size(), QSize(450, 400));
    Screenshot(&ui.Window(), "main_player_game_log");
}

} // namespace
} // namespace orbisend::ui
