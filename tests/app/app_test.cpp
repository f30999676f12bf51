/*
 * Drives the whole App, and in one test the HeadlessApp, against fake services in a temporary
 * world, and checks what a user would notice: window, tray menu, popups, log lines, lock and
 * restart. A test usually writes its settings files first, then builds the App from Lock() and
 * Options(), starts it and ends with Shutdown(). AppUpdateTest adds a local update server, a
 * copied program file and a recorded spawn. Results of background work reach the UI thread through
 * its event queue, so tests wait with ProcessUntil, which keeps events flowing until a condition
 * holds.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>

#include "app/app.h"
#include "app/headless.h"
#include "app/qt_preference_store.h"
#include "support/fake_http.h"
#include "support/fake_world_accounts.h"
#include "support/qt_test_support.h"
#include "support/test_support.h"
#include "ui/gui.h"
#include "ui/match_list.h"
#include "ui/popup.h"
#include "ui/update_popup.h"

namespace orbisend::app {
namespace {

using orbisend::testing::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisend::testing::FakeHttpServer;
using orbisend::testing::FakeReply;
using orbisend::testing::FakeWorld;
using orbisend::testing::LogCapture;
using orbisend::testing::ProcessUntil;

// Registered while static objects are initialised, before the tests run. GoogleTest takes
// ownership of the environment and deletes it; the variable exists only to make the call happen,
// hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const qtEnvironment
    = ::testing::AddGlobalTestEnvironment(new orbisend::testing::QtTestEnvironment("app_test"));

// Finds an entry by object name, so a changed label does not matter. The result is null without a
// tray menu or without such an entry; callers that trigger it directly rely on the tray being
// there.
QAction* trayAction(App& app, const char* name)
{
    return app.TrayMenu() == nullptr ? nullptr : app.TrayMenu()->findChild<QAction*>(name);
}

// GoogleTest builds a new fixture for each test, so no two tests share a world. Rows looped over
// inside one test do share it: each row rewrites the settings and takes the lock again, which
// works only because the row before shut its App down and released the lock.
class AppTest : public ::testing::Test
{
protected:
    // Used both to override the reply and to look for the request, so that the waits watch the
    // very endpoint that is held back.
    static constexpr const char* kDevicePath = "/epic/oauth/v2/deviceAuthorization";

    AppTest() { fs::create_directories(world.dir / "home"); }

    // The options of an application over the world's folders, with no update check unless asked for.
    AppOptions Options(bool tray)
    {
        AppOptions o;
        // This and other callbacks capture the fixture, so an App must be gone before the fixture
        // is. Apps that are local to a test body meet this by themselves.
        o.newConfig = [this] {
            return config::NewAppConfig(config::AppConfigOptions{
                .Paths = world.Paths(),
                .HomeFolder = world.dir / "home",
                .Services = config::ServiceSettings{},
                .BootWaitPasses = 0,
                .BootWaitInterval = 0ms,
            });
        };
        // The preferences live in the world's folder, so a run neither reads nor changes those of
        // the user who runs the tests.
        o.preferences = [this] { return QtPreferenceStore::ForFile(QString::fromStdString(world.dir / "prefs.ini")); };
        o.trayAvailable = [tray] { return tray; };
        // Short times keep the cases without a tray brief: the 50 ms start wait leaves room for
        // about five polls of 10 ms. A test whose tray comes late has to raise the start wait.
        o.trayPollInterval = 10ms;
        o.trayStartWait = 50ms;
        o.trayWatch = 200ms;
        o.checkForUpdate = false;
        o.core.supervisor.homeFolder = world.dir / "home";
        // An empty list inside a successful Result: whatever runs on the test machine has no
        // influence on the outcome.
        o.core.supervisor.processLister = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
        o.core.supervisor.watchLogs = false;
        o.core.executable = std::string("/usr/bin/orbisend");
        // The restart test expects exactly these arguments to be handed to the new process.
        o.arguments = {"orbisend", "--flag"};
        return o;
    }

    // Writes the behaviour settings the next App loads.
    void WriteBehavior(bool exitInTray, bool startInTray)
    {
        // An ofstream does not create folders; without this the write would fail without a word
        // and the App would load other settings than the test means.
        fs::create_directories(fs::path(world.Paths().BehaviorSettingsFile).parent_path());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the next App reads it.
        std::ofstream(world.Paths().BehaviorSettingsFile) << nlohmann::json{
            {"exit_in_tray", exitInTray},
            {"start_in_tray", startInTray},
            {"auto_upload", false}}.dump();
    }

    // A held lock on the world's lock file.
    shell::InstanceLock Lock()
    {
        fs::create_directories(fs::path(world.Paths().LockFile).parent_path());
        shell::InstanceLock lock;
        // Two answers in one: has_value() says that trying caused no error, *held that the lock
        // was really obtained. EXPECT is used because ASSERT does not compile in a function that
        // returns a value.
        auto held = lock.TryAcquire(world.Paths().LockFile);
        EXPECT_TRUE(held.has_value() && *held);
        return lock;
    }

    // Epic answers a device-code request only after `delay`, with a failure.
    void HoldDeviceCodeRequests(std::chrono::milliseconds delay)
    {
        world.epic.Override(
            "POST", kDevicePath, FakeReply{.status = 503, .body = "{}", .contentType = "application/json", .delay = delay});
    }

    // sendEvent delivers the event before it returns, so callers can check the window and
    // Quitting() on the very next line.
    void CloseWindow(App& app)
    {
        QCloseEvent close;
        QCoreApplication::sendEvent(app.Window(), &close);
    }

    FakeWorld world;
};

TEST_F(AppTest, StartsWithTheContentSizedAndWired)
{
    WriteBehavior(true, false);
    App app("1.3.0", Lock(), Options(true));
    // Must be off, or hiding the only window in the tray could end the event loop and with it the
    // program.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    ASSERT_TRUE(app.Start());
    EXPECT_EQ(app.Window()->windowTitle(), "Orbisend");
    // The content fits the window's own size: nothing makes it wider or taller.
    EXPECT_EQ(app.Window()->size(), QSize(450, 400))
        << "content needs at least " << app.Window()->minimumSizeHint().width() << " x "
        << app.Window()->minimumSizeHint().height();
    ASSERT_NE(app.Gui(), nullptr);
    EXPECT_EQ(app.Window()->centralWidget(), app.Gui());
    EXPECT_NE(app.Core().uploader(), nullptr);
    EXPECT_NE(app.Core().rlSupervisor(), nullptr);
    EXPECT_FALSE(QApplication::windowIcon().isNull()) << "the program draws its own logo";
    // The icon offers the usual icon sizes, drawn when asked: the logo at each, square, in its colours.
    const QList<QSize> iconSizes = QApplication::windowIcon().availableSizes();
    EXPECT_TRUE(iconSizes.contains(QSize(16, 16)));
    EXPECT_TRUE(iconSizes.contains(QSize(128, 128)));
    for (const QSize& size : iconSizes) {
        // The pixel ratio of 1.0 keeps a scaled screen from changing the number of pixels, which
        // is compared with `size` next.
        const QImage drawn = QApplication::windowIcon().pixmap(size, 1.0).toImage();
        ASSERT_EQ(drawn.size(), size);
        EXPECT_EQ(drawn.pixelColor(0, 0).alpha(), 0) << "the corner stays transparent at " << size.width();
        int inked = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                // Counts each pixel that is not fully transparent, whatever its colour.
                inked += drawn.pixelColor(x, y).alpha() > 0 ? 1 : 0;
            }
        }
        // The division is in integers: at 16 x 16 the bound is 256 / 5 = 51, so at least 52 pixels
        // must be drawn.
        EXPECT_GT(inked, drawn.width() * drawn.height() / 5) << "the car fills the icon at " << size.width();
    }
    EXPECT_EQ(app.Window()->windowIcon().availableSizes(), iconSizes);
    ASSERT_NE(app.TrayMenu(), nullptr);
    EXPECT_EQ(app.TrayMenu()->title(), "Orbisend");
    QStringList items;
    for (QAction* action : app.TrayMenu()->actions()) {
        // Separators have no text of their own and would add empty entries to the list, whose
        // order is compared as well.
        if (!action->isSeparator()) {
            items << action->text();
        }
    }
    EXPECT_EQ(items, (QStringList{"Open", "Quit"}));
    EXPECT_TRUE(app.Shutdown());
}

// Epic refuses a stored sign-in: the tray tells whose, once, and activating the notice opens the window on
// that account's sign-in.
TEST_F(AppTest, ALapsedSignInIsNoticedAndTheNoticeOpensThatAccountsSignIn)
{
    // Both settings on make the App start hidden, so that the window seen later can only have been
    // opened by the notice.
    WriteBehavior(true, true);
    fs::create_directories(fs::path(world.Paths().AccountSettingsFile).parent_path());
    std::ofstream(world.Paths().AccountSettingsFile) << R"({
        "0": {"player": {"player_name": "Alice", "auth": {"profile_id": 0}}},
        "1": {"player": {"player_name": "Bob", "auth": {"profile_id": 1}}}})";
    // Only account 1 gets a stored token, and the service refuses it. Account 0 is selected at the
    // start, so a selection that moves to 1 shows that the notice led to the right account.
    world.WriteTokenFile(1, "egs", FakeWorld::kStoredEGSRefresh);
    world.epic.RejectRefreshToken(FakeWorld::kStoredEGSRefresh);
    App app("1.3.0", Lock(), Options(true));
    ASSERT_TRUE(app.Start());
    ASSERT_FALSE(app.Window()->isVisible()) << "started in the tray";
    ASSERT_EQ(app.Core().accountManager().GetSelected()->Id(), 0);

    // Capturing begins after the start, so the count below covers only what the three checks
    // cause.
    LogCapture log;
    auto bob = app.Config().AccountSettings.Get().at(1);
    // Three refused checks must still give a single notice. Draining the queue and processing
    // events each time lets a repeated notice come out before the count is made.
    for (int check = 0; check < 3; ++check) {
        EXPECT_FALSE(bob->Player->IsAuthenticated()); // what each upload run does first
        world.ui.Drain();
        QCoreApplication::processEvents();
    }
    const std::string notice = "Bob is signed out of Epic: sign in again to keep storing replays";
    const std::string text = log.Text();
    size_t told = 0;
    // Each search resumes one character behind the last match, so every occurrence is counted, not
    // just the first.
    for (size_t at = text.find(notice); at != std::string::npos; at = text.find(notice, at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 1U) << text;

    // Emits the tray icon's own signal in place of a real click on the notice, which would need a
    // desktop that shows it.
    emit app.Tray()->messageClicked();
    ProcessUntil("the window on Bob's sign-in", [&] { return app.Window()->isVisible(); });
    EXPECT_EQ(app.Core().accountManager().GetSelected()->Id(), 1);
    EXPECT_TRUE(app.Gui()->Parts().loginBox->isVisible());
    EXPECT_TRUE(app.Shutdown());
}

// The first three flags are the input, the last two the expected outcome. shownAtStart holds after
// the wait for a tray is over, not right after Start().
struct TrayRow
{
    const char* name;
    bool tray;
    bool exitInTray;
    bool startInTray;
    bool shownAtStart;
    bool closeQuits;
};

TEST_F(AppTest, ExitInTrayAndStartInTrayWithAndWithoutATray)
{
    // The rows follow two rules: the window stays hidden only with a tray and both settings on,
    // and closing quits unless there is a tray and exit_in_tray is on. Start in tray alone
    // therefore changes nothing, since a closed window would not go to the tray either.
    const TrayRow rows[] = {
        {"tray, both on: starts hidden", true, true, true, false, false},
        {"tray, start in tray alone has no effect", true, false, true, true, true},
        {"tray, exit in tray: close hides", true, true, false, true, false},
        {"tray, both off: close quits", true, false, false, true, true},
        {"no tray: start in tray ignored, close quits", false, true, true, true, true},
        {"no tray, exit in tray alone: close quits", false, true, false, true, true},
    };
    for (const TrayRow& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBehavior(row.exitInTray, row.startInTray);
        LogCapture log(log::Level::Warn);
        App app("1.3.0", Lock(), Options(row.tray));
        ASSERT_TRUE(app.Start());
        EXPECT_EQ(app.UsesTray(), row.tray);
        // Only the fifth row comes here. With both settings on and no tray yet, the App first
        // stays hidden and shows the window once the start wait runs out; only then does
        // shownAtStart hold.
        if (!row.tray && row.exitInTray && row.startInTray) {
            EXPECT_FALSE(app.Window()->isVisible()) << "a tray may still come";
            ProcessUntil("the window shown when no tray came", [&] { return app.Window()->isVisible(); });
        }
        EXPECT_EQ(app.Window()->isVisible(), row.shownAtStart);
        // The warning must appear in both rows without a tray and in none of the others.
        EXPECT_EQ(log.Contains("No system tray"), !row.tray);

        // Only the first row starts hidden; its window has to be opened before there is anything
        // to close.
        if (!row.shownAtStart) {
            QAction* open = trayAction(app, "trayOpen");
            ASSERT_NE(open, nullptr);
            open->trigger();
            EXPECT_TRUE(app.Window()->isVisible()) << "the tray's Open shows the window";
        }
        CloseWindow(app);
        EXPECT_FALSE(app.Window()->isVisible());
        EXPECT_EQ(app.Quitting(), row.closeQuits);
        EXPECT_TRUE(app.HoldsLock()) << "the lock stays until everything has stopped";
        // Rows one and three: closing only hid the window, so the way back and the way out both
        // lead through the tray menu.
        if (!row.closeQuits) {
            EXPECT_NE(app.Core().uploader(), nullptr) << "the program keeps running in the tray";
            trayAction(app, "trayOpen")->trigger();
            EXPECT_TRUE(app.Window()->isVisible()) << "shown again from the tray";
            trayAction(app, "trayQuit")->trigger();
            EXPECT_TRUE(app.Quitting()) << "the tray's Quit ends the program";
        }
        EXPECT_TRUE(app.Shutdown());
        EXPECT_FALSE(app.HoldsLock()) << "released once everything has stopped";
        EXPECT_EQ(app.Core().uploader(), nullptr);
    }
}

// Started into the tray, the window holds no content until it is opened, and gives it up again when closed
// to the tray; what it shows on each opening is what happened meanwhile, and its presses still reach the
// uploader.
TEST_F(AppTest, TheWindowHasContentOnlyWhileItIsOpen)
{
    WriteBehavior(true, true);
    LogCapture log(log::Level::Info);
    App app("1.3.0", Lock(), Options(true));
    ASSERT_TRUE(app.Start());
    // Looks in three places: the App's own pointer, the window's central widget and the window's
    // children. The last would find a GUI that the App has let go of but that still hangs on the
    // window.
    const auto noContent = [&app] {
        return app.Gui() == nullptr && app.Window()->centralWidget() == nullptr
               && app.Window()->findChild<ui::GUI*>() == nullptr;
    };
    EXPECT_TRUE(noContent()) << "nothing of the window is built in the tray";
    // Atomic because an upload run may report its start from a thread other than the one that
    // reads the counter here.
    std::atomic<int> runs = 0;
    Subscription started = app.Core().uploader()->EventManager.Subscribe(
        std::string(upload::kUploadStarted), [&runs](const Payload&) { ++runs; }, true);

    // While nobody looks: an account is added, a run ends with a trouble, the next run begins.
    app.Core().accountManager().Add();
    const upload::RunReport::Trouble trouble{"Ballchasing", 1, "invalid API key"};
    // The report carries both a success and a failure: the two stored replays give the tray
    // notice, and the trouble has to turn up as a tooltip when the window is opened.
    app.Core().uploader()->EventManager.Notify(
        std::string(upload::kUploadCompleted),
        upload::RunReport{.stored = 2, .storages = {"FileSystem"}, .failures = {trouble}, .waiting = {}, .finishedAt = 1'700'000'000});
    // A progress value after the completed report stands for the next run being under way, so the
    // window must open on "Uploading replays..." and not on the finished run.
    app.Core().uploader()->EventManager.Notify(std::string(upload::kUploadProgress), 0.25);
    ProcessUntil("the run's notice from the tray", [&] { return log.Contains("2 replays stored in FileSystem"); });
    EXPECT_TRUE(noContent());

    trayAction(app, "trayOpen")->trigger();
    ASSERT_TRUE(app.Window()->isVisible());
    ASSERT_NE(app.Gui(), nullptr);
    const ui::GUI::Widgets* parts = &app.Gui()->Parts();
    // Two accounts, the first one and the one added while the window had no content, and neither
    // signed in: 0 of 2.
    EXPECT_EQ(parts->connectedLabel->text(), "Connected (0/2)");
    EXPECT_EQ(parts->uploadStatus->text(), "Uploading replays...");
    EXPECT_FALSE(parts->uploadProgress->isHidden()); // in the player view, which the signed-out account hides
    // The progress of 0.25 appears as 250, so the bar counts in thousandths.
    EXPECT_EQ(parts->uploadProgress->value(), 250);
    EXPECT_EQ(parts->uploadStatus->toolTip().toStdString(), upload::FailureMessage(trouble));
    EXPECT_EQ(app.Window()->size(), QSize(450, 400));
    // Differs from the default 450 x 400 in both directions, so the check after reopening can tell
    // a remembered size from a fresh one.
    app.Window()->resize(520, 430);

    CloseWindow(app);
    EXPECT_FALSE(app.Window()->isVisible());
    EXPECT_FALSE(app.Quitting());
    // The content need not be gone when the close event returns, so events are processed until it
    // is.
    ASSERT_TRUE(ProcessUntil("the content destroyed", noContent));

    // The run ends while the window is closed; then the user opens it again and presses "Upload Now".
    const auto before = std::chrono::system_clock::now();
    // The negative value ends the run: afterwards the bar is hidden and the label tells the time
    // of the last upload.
    app.Core().uploader()->EventManager.Notify(std::string(upload::kUploadProgress), -1.0);
    QCoreApplication::processEvents();
    // The label's time lies between `before` and now. Should the displayed time change between the
    // two, either text is right, so both are accepted.
    const QStringList stamps{"Last upload: " + ui::LocalTimeText(before),
                             "Last upload: " + ui::LocalTimeText(std::chrono::system_clock::now())};
    // Moves the clock on by more than a second, so a label stamped at the opening instead of at
    // the end of the run would match neither text.
    std::this_thread::sleep_for(1100ms); // the opening comes a second later than the news
    trayAction(app, "trayOpen")->trigger();
    ASSERT_NE(app.Gui(), nullptr);
    // The content was built anew, so the widgets must be fetched again; the old pointer led into
    // the GUI that was destroyed.
    parts = &app.Gui()->Parts();
    EXPECT_TRUE(stamps.contains(parts->uploadStatus->text())) << parts->uploadStatus->text().toStdString();
    EXPECT_TRUE(parts->uploadProgress->isHidden());
    EXPECT_EQ(parts->uploadStatus->toolTip().toStdString(), upload::FailureMessage(trouble));
    EXPECT_EQ(parts->connectedLabel->text(), "Connected (0/2)");
    EXPECT_EQ(app.Window()->size(), QSize(520, 430)) << "the size the user gave the window";
    parts->uploadButton->click();
    ASSERT_TRUE(ProcessUntil("the upload run asked for from the window", [&] { return runs > 0; }));
    // Lets the run finish and its events arrive before counting, so that a second run set off by
    // the same press would show.
    app.Core().uploader()->Wait();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1) << "one press, one run";
    EXPECT_TRUE(app.Shutdown());
}

// Closed while a sign-in is still talking to Epic, the window keeps its content until that work is over:
// destroying it would wait for the request on the UI thread.
TEST_F(AppTest, ClosedDuringASignInTheContentGoesWhenTheSignInEnds)
{
    HoldDeviceCodeRequests(1500ms);
    WriteBehavior(true, false);
    App app("1.3.0", Lock(), Options(true));
    ASSERT_TRUE(app.Start());
    ASSERT_NE(app.Gui(), nullptr);
    app.Gui()->Parts().temporaryAuthButton->click();
    // Closing before the request is on its way would not test the overlap, so the test first waits
    // until the fake service has received it.
    ProcessUntil("the device-code request to reach Epic",
                 [&] { return !world.epic.RequestsTo("POST", kDevicePath).empty(); });
    const auto closed = std::chrono::steady_clock::now();
    CloseWindow(app);
    // Processes events for 300 ms, which gives a premature destruction the chance to happen, yet
    // stays well below the 1500 ms for which the reply is held.
    ProcessUntil("a moment", [&] { return std::chrono::steady_clock::now() - closed > 300ms; });
    EXPECT_NE(app.Gui(), nullptr) << "kept while the request runs";
    // A close that waited for the request would take most of the 1500 ms and so go past this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s) << "closing did not wait for the request";
    EXPECT_TRUE(ProcessUntil("the content destroyed after the request", [&] { return app.Gui() == nullptr; }));
    EXPECT_TRUE(app.Shutdown());
}

TEST_F(AppTest, ATrayThatComesAfterTheStartIsTakenUp)
{
    struct Row
    {
        const char* name;
        bool startInTray;
    };
    for (const Row row : {Row{"start in tray: stays hidden", true}, Row{"window shown: close now hides", false}}) {
        SCOPED_TRACE(row.name);
        WriteBehavior(true, row.startInTray);
        LogCapture log(log::Level::Info);
        AppOptions options = Options(false);
        // Declared before the App, which keeps a callback with a reference to it, so the counter
        // outlives its user.
        int asked = 0;
        // The counter goes 1 in Start(), 2 at the first poll and 3 at the second, the first call
        // to answer true. The App therefore always starts without a tray.
        options.trayAvailable = [&asked] { return ++asked >= 3; }; // the panel comes up on the second poll
        // With the 50 ms from Options() the hidden row could run out of patience and show its
        // window before the tray came; 10 s rules that out.
        options.trayStartWait = 10s;
        App app("1.3.0", Lock(), std::move(options));
        ASSERT_TRUE(app.Start());
        EXPECT_FALSE(app.UsesTray());
        EXPECT_EQ(app.Window()->isVisible(), !row.startInTray);
        ProcessUntil("the tray that comes after the start", [&] { return app.UsesTray(); });
        EXPECT_TRUE(log.Contains("The system tray is available now"));
        EXPECT_EQ(app.Window()->isVisible(), !row.startInTray) << "the tray changes nothing on screen";
        EXPECT_EQ(log.Contains("No system tray on this desktop"), !row.startInTray)
            << "only a window already shown was warned about";

        // The hidden row needs its window opened before it can be closed; in the other row the
        // window is already visible and this changes nothing.
        trayAction(app, "trayOpen")->trigger();
        CloseWindow(app);
        EXPECT_FALSE(app.Window()->isVisible());
        EXPECT_FALSE(app.Quitting()) << "closing hides the window in the tray that came";
        trayAction(app, "trayQuit")->trigger();
        EXPECT_TRUE(app.Quitting());
        EXPECT_TRUE(app.Shutdown());
        EXPECT_FALSE(app.HoldsLock());
    }
}

// Asking Epic for a device code is one request that does not stop half-way: quitting then waits no
// longer than the deadline and reports the work as still running, so that the caller ends the process
// instead of destroying what the request still uses.
TEST_F(AppTest, QuittingWaitsForAWindowTaskOnlyUntilTheDeadline)
{
    // Three times far apart make the result clear: the reply is held for 20 s, the deadline is 300
    // ms, and Shutdown() must return within 5 s. Only the deadline can have ended a wait that
    // short.
    HoldDeviceCodeRequests(20s);
    AppOptions options = Options(true);
    options.core.shutdownDeadline = 300ms;
    // On the heap so that the test chooses the moment of destruction. A local App would go only at
    // the end of the scope, while here it must go after the fake service has stopped and the held
    // request has ended.
    auto app = std::make_unique<App>("1.3.0", Lock(), std::move(options));
    ASSERT_TRUE(app->Start());
    app->Gui()->Parts().temporaryAuthButton->click();
    ProcessUntil("the device-code request to reach Epic",
                 [&] { return !world.epic.RequestsTo("POST", kDevicePath).empty(); });

    LogCapture log(log::Level::Warn);
    app->Close();
    const auto began = std::chrono::steady_clock::now();
    // False means that work is still running; the App must not be destroyed yet at this point.
    EXPECT_FALSE(app->Shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "not the 20 s of the held reply";
    EXPECT_TRUE(log.Contains("Background work did not stop in time"));

    // The held reply ends with the fake service; the task then ends and the App can go.
    world.epic.Stop();
    app.reset();
}

TEST_F(AppTest, RunReturnsAtOnceWithoutTheLock)
{
    // A default InstanceLock holds nothing, as when another copy already runs. Run() then returns
    // 0, not an error code, and does so before an uploader exists.
    App app("1.3.0", shell::InstanceLock(), Options(true));
    EXPECT_EQ(app.Run(), 0);
    EXPECT_FALSE(app.Window()->isVisible());
    EXPECT_EQ(app.Core().uploader(), nullptr) << "nothing was built";
}

TEST_F(AppTest, RunEndsWhenTheTrayQuits)
{
    WriteBehavior(true, true);
    App app("1.3.0", Lock(), Options(true));
    // Queued, so it runs only once Run() processes events. The action is looked up inside the call
    // because the tray menu need not exist before Run() has started the App.
    QMetaObject::invokeMethod(
        &app, [&app] { trayAction(app, "trayQuit")->trigger(); }, Qt::QueuedConnection);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_FALSE(app.HoldsLock());
    EXPECT_EQ(app.Core().uploader(), nullptr) << "every worker was stopped and joined";
}

// Another start asks the running program for its window (see shell::InstanceLock): a program sitting in
// the tray shows it, and the start learns that it did.
TEST_F(AppTest, AnotherStartsRequestShowsTheWindowOfAProgramInTheTray)
{
    WriteBehavior(true, true);
    shell::InstanceLock lock = Lock();
    // Listening starts before the lock moves into the App, so the request below finds someone to
    // ask.
    ASSERT_TRUE(lock.Listen());
    App app("1.3.0", std::move(lock), Options(true));
    ASSERT_TRUE(app.Start());
    EXPECT_FALSE(app.Window()->isVisible());
    // Asking blocks for up to 10 s until an answer comes, while showing the window needs this
    // thread to process events. On one thread the two would wait for each other, hence
    // launch::async.
    auto asking =
        std::async(std::launch::async, [this] { return shell::AskRunningCopyToShow(world.Paths().LockFile, 10s); });
    ASSERT_TRUE(ProcessUntil("the window shown", [&] { return app.Window()->isVisible(); }));
    EXPECT_EQ(asking.get(), shell::RunningCopy::Window);
    EXPECT_TRUE(app.Shutdown());
    // The socket file must go with the program, or a later start would find a leftover with nobody
    // behind it.
    EXPECT_FALSE(fs::exists(shell::ShowRequestSocket(world.Paths().LockFile)));
}

// The update service and the executable download served locally, and a copy of a real program playing
// the installed executable.
class AppUpdateTest : public AppTest
{
protected:
    // The installed file and the download are copies of two different programs, so comparing bytes
    // tells which one is in place. The default announcement carries the checksum of the download,
    // so an update succeeds unless a test announces something else. A failed ASSERT in here keeps
    // the test body from running.
    void SetUp() override
    {
        newBytes = ReadFile("/bin/echo");
        ASSERT_FALSE(newBytes.empty());
        target = world.dir / "bin/orbisend";
        fs::create_directories(target.parent_path());
        fs::copy_file("/bin/true", target);
        // Set explicitly because the update test expects the replaced file to have exactly this
        // mode.
        fs::permissions(target, static_cast<fs::perms>(0755));
        oldBytes = ReadFile(target);
        server.Override("GET", "/download/orbisend", FakeReply{200, newBytes, "application/octet-stream"});
        Announce("1.4.0", shell::Sha256Hex(newBytes));
    }

    // Can be called again within a test to change the answer, as the failed update does with a
    // wrong checksum. It must then come before the App starts, since the check runs soon after.
    void Announce(const std::string& version, const std::string& checksum)
    {
        server.Override("GET",
                        "/zandor/api/orbisend",
                        FakeReply{200,
                                  nlohmann::json{{"version", version},
                                                 {"url", server.BaseURL() + "/download/orbisend"},
                                                 {"checksum", checksum}}
                                      .dump()});
    }

    AppOptions UpdateOptions(std::optional<std::string> skip)
    {
        AppOptions o = Options(true);
        o.checkForUpdate = true;
        // Not packaged, and with a target in a folder the test can write: together they let the
        // App replace its own file. Tests of the other modes change one of these options.
        o.packaged = false;
        shell::UpdaterOptions u;
        u.ServiceBase = server.BaseURL();
        u.Target = target.string();
        o.updater = u;
        o.skipUpdate = std::move(skip);
        // Records the call instead of starting a process; the empty Status reports success to the
        // App.
        o.spawn = [this](const std::string& path, const std::vector<std::string>& argv) -> Status {
            spawned.emplace_back(path, argv);
            return {};
        };
        return o;
    }

    orbisend::testing::ScopedDirectNetwork direct;
    FakeHttpServer server;
    fs::path target;
    std::string oldBytes;
    std::string newBytes;
    std::vector<std::pair<std::string, std::vector<std::string>>> spawned;
};

// The check runs in the background after the start: wait for its answer.
void StartAndCheck(App& app)
{
    // ASSERT in a helper leaves only the helper, and the calling test goes on. That is why callers
    // check UpdateOffer() themselves before they use it.
    ASSERT_TRUE(app.Start());
    ASSERT_TRUE(ProcessUntil("the update check's answer", [&] { return app.UpdateCheckDone(); }));
}

TEST_F(AppUpdateTest, OffersTheUpdateUnlessSkipUpdateIsExactlyTrue)
{
    struct Row
    {
        const char* name;
        std::optional<std::string> skip;
        bool offered;
    };
    const Row rows[] = {
        {"unset", std::string(), true},
        {"true", std::string("true"), false},
        {"TRUE", std::string("TRUE"), true},
        {"1", std::string("1"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(log::Level::Info);
        App app("1.3.0", Lock(), UpdateOptions(row.skip));
        StartAndCheck(app);
        EXPECT_TRUE(log.Contains("msg=\"New version available: 1.4.0\" component=orbisend current=1.3.0"))
            << "the check and its log line happen either way";
        ASSERT_TRUE(app.UpdateInfo().has_value());
        EXPECT_EQ(app.UpdateInfo()->Version, "1.4.0");
        // Skipping holds back only the popup: in the "true" row the check has run and UpdateInfo()
        // is filled just the same.
        EXPECT_EQ(app.UpdateOffer() != nullptr, row.offered);
        if (row.offered) {
            EXPECT_EQ(app.UpdateOffer()->Frame()->Title(), "New Update!");
            EXPECT_EQ(app.UpdateOffer()->Message()->text(), "A new update  (v1.4.0) is ready to be install");
            EXPECT_TRUE(app.UpdateOffer()->Frame()->isVisible());
        }
        EXPECT_TRUE(app.Shutdown());
    }
}

TEST_F(AppUpdateTest, AFailedCheckStillStartsTheProgram)
{
    // Status 200 with a page that is not JSON: the request itself succeeds, and the failure comes
    // only from reading the answer.
    server.Override("GET", "/zandor/api/orbisend", FakeReply{200, "<html>maintenance</html>", "text/html"});
    LogCapture log(log::Level::Error);
    App app("1.3.0", Lock(), UpdateOptions(std::nullopt));
    StartAndCheck(app);
    EXPECT_TRUE(log.Contains("msg=\"Failed to check for update:\"")) << log.Text();
    EXPECT_FALSE(app.UpdateInfo().has_value());
    EXPECT_EQ(app.UpdateOffer(), nullptr);
    EXPECT_TRUE(app.Window()->isVisible());
    EXPECT_TRUE(app.Shutdown());
}

// The service only tells of a new version, in words that fit how this copy is updated: a copy that may
// replace itself from the window program, a packaged one from its package manager, any other the way it
// was installed.
TEST_F(AppUpdateTest, TheServiceSaysHowThisCopyGetsTheNewVersion)
{
    struct Row
    {
        const char* name;
        bool packaged;
        std::string target;
        std::string notice;
    };
    // No user can create files under /proc, not even root, so the last row also holds where the
    // tests run with full rights.
    const Row rows[] = {
        {"may replace itself",
         false,
         target.string(),
         "Start the window program (orbisend) to install the new version"},
        {"packaged", true, target.string(), "Install the new version with your package manager"},
        {"folder nobody can write",
         false,
         "/proc/self/orbisend",
         "This copy cannot replace its own program file: install the new version the way this one was installed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(log::Level::Info);
        // Borrows the configuration, core and updater options of the window program, so both
        // programs are tested against the same service and folders.
        const AppOptions window = UpdateOptions(std::nullopt);
        HeadlessOptions o;
        o.newConfig = window.newConfig;
        o.core = window.core;
        o.updater = window.updater;
        o.updater->Target = row.target;
        o.packaged = row.packaged;
        HeadlessApp app("1.3.0", Lock(), std::move(o));
        // Run() blocks until Quit(), so it gets a thread of its own while this one watches the
        // log. The join below makes sure that Run() has returned before the App is destroyed at
        // the end of the row.
        std::jthread running([&app] { app.Run(); });
        EXPECT_TRUE(ProcessUntil("the notice", [&] { return log.Contains("msg=\"" + row.notice + "\""); }))
            << log.Text();
        app.Quit();
        running.join();
        // Only the first row's notice names the window program; for the other two that advice
        // would be wrong, since it could not replace the file either.
        if (row.packaged || row.target != target.string()) {
            EXPECT_FALSE(log.Contains("window program")) << log.Text();
        }
    }
}

// A packaged copy, or one in a folder this user cannot write, learns of the new version but leaves the
// replacing to the package manager: the popup says so and has no "Update now".
TEST_F(AppUpdateTest, ACopyThatMayNotReplaceItselfOnlySaysWhereTheNewVersionComesFrom)
{
    struct Row
    {
        const char* name;
        bool packaged;
        std::string target;
    };
    // Two separate reasons for the same outcome: the first row has a writable target but is
    // packaged, the second is not packaged but has a target folder that cannot be written.
    const Row rows[] = {
        {"packaged", true, target.string()},
        {"folder nobody can write", false, "/proc/self/orbisend"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppOptions o = UpdateOptions(std::nullopt);
        o.packaged = row.packaged;
        o.updater->Target = row.target;
        App app("1.3.0", Lock(), std::move(o));
        StartAndCheck(app);
        EXPECT_EQ(app.UpdateMode(), shell::UpdateMode::Offer);
        ASSERT_NE(app.UpdateOffer(), nullptr);
        EXPECT_TRUE(app.UpdateOffer()->Frame()->isVisible());
        EXPECT_EQ(app.UpdateOffer()->Message()->text(), "Orbisend 1.4.0 is available. Update it with your package manager.");
        EXPECT_EQ(app.UpdateOffer()->UpdateButton(), nullptr);
        EXPECT_EQ(app.UpdateOffer()->LaterButton()->text(), "OK");
        app.UpdateOffer()->LaterButton()->click();
        EXPECT_FALSE(app.UpdateOffer()->Frame()->isVisible());
        EXPECT_EQ(ReadFile(target), oldBytes);
        EXPECT_TRUE(app.Shutdown());
    }
}

// The portable bundle is updated by unpacking the next one: it never replaces its program file, and its
// popup links to the download the service names.
TEST_F(AppUpdateTest, TheBundleLinksToTheNewBundleAndReplacesNothing)
{
    AppOptions o = UpdateOptions(std::nullopt);
    // The options otherwise allow replacing the file, so this flag alone must be what turns the
    // mode to Download.
    o.bundle = true;
    App app("1.3.0", Lock(), std::move(o));
    StartAndCheck(app);
    EXPECT_EQ(app.UpdateMode(), shell::UpdateMode::Download);
    ASSERT_NE(app.UpdateOffer(), nullptr);
    EXPECT_TRUE(app.UpdateOffer()->Frame()->isVisible());
    // The address holds nothing that DownloadMessage would encode or escape, so the same text is
    // expected both as the link's target and as its label.
    const QString link = QString::fromStdString(server.BaseURL() + "/download/orbisend");
    EXPECT_EQ(app.UpdateOffer()->Message()->text(),
              "Orbisend 1.4.0 is available: download the new bundle from <a href=\"" + link + "\">" + link + "</a>");
    EXPECT_TRUE(app.UpdateOffer()->Message()->openExternalLinks());
    EXPECT_EQ(app.UpdateOffer()->UpdateButton(), nullptr);
    app.UpdateOffer()->LaterButton()->click();
    EXPECT_EQ(ReadFile(target), oldBytes);
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(app.Shutdown());
}

// A build without an update service starts without an error and without a popup: one INFO line.
TEST_F(AppUpdateTest, WithoutAnUpdateServiceTheCheckIsOffAndSaysSoOnce)
{
    LogCapture log(log::Level::Info);
    AppOptions o = UpdateOptions(std::nullopt);
    o.updater->ServiceBase.clear();
    App app("1.3.0", Lock(), std::move(o));
    ASSERT_TRUE(app.Start());
    // True right after Start(), without any events processed: no background check was begun that
    // could still answer.
    EXPECT_TRUE(app.UpdateCheckDone());
    EXPECT_EQ(app.UpdateMode(), shell::UpdateMode::Off);
    EXPECT_EQ(app.UpdateOffer(), nullptr);
    EXPECT_TRUE(log.Contains("level=INFO msg=\"No update service is configured: the update check is off\""))
        << log.Text();
    EXPECT_FALSE(log.Contains("level=ERROR")) << log.Text();
    // The fake service is still up, so an empty list shows that nothing was asked, not that
    // nothing could answer.
    EXPECT_TRUE(server.RequestsTo("GET", "/zandor/api/orbisend").empty());
    EXPECT_TRUE(app.Shutdown());
}

TEST_F(AppUpdateTest, UpdateNowReplacesTheProgramAndRestartsIt)
{
    App app("1.3.0", Lock(), UpdateOptions(std::nullopt));
    StartAndCheck(app);
    ui::UpdatePopup* offer = app.UpdateOffer();
    ASSERT_NE(offer, nullptr);
    offer->UpdateButton()->click();
    // Checked before any events are processed. The task's result comes back through the UI queue,
    // so even a very quick update cannot have enabled the buttons again by now.
    EXPECT_FALSE(offer->UpdateButton()->isEnabled()) << "both buttons wait for the download";
    EXPECT_FALSE(offer->LaterButton()->isEnabled());
    // The request is made by the callback that runs after a successful update; by then the new
    // file is already in place, which the next checks rely on.
    ProcessUntil("the restart after the update", [&] { return app.RestartRequested(); });
    EXPECT_TRUE(app.HoldsLock()) << "held while the workers stop";

    EXPECT_EQ(ReadFile(target), newBytes);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: a regular file with mode 0100755
    // gives 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Run's ending: workers joined, the lock free for the new process, then the replaced file started
    // with the original arguments.
    EXPECT_EQ(app.Run(), 0);
    EXPECT_FALSE(app.HoldsLock());
    ASSERT_EQ(spawned.size(), 1u);
    // The path to start is the replaced file, while the first argument stays the plain program
    // name given in Options().
    EXPECT_EQ(spawned[0].first, target.string());
    EXPECT_EQ(spawned[0].second, (std::vector<std::string>{"orbisend", "--flag"}));
}

TEST_F(AppUpdateTest, AFailedUpdateIsShownAndTheProgramKeepsRunning)
{
    std::string wrong = shell::Sha256Hex(newBytes);
    // Changes the first digit to another valid one: 'a' becomes 'b', anything else becomes 'a'.
    // The checksum keeps its length and form and is certain to differ, so the update fails on the
    // comparison and not on a malformed value.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    Announce("1.4.0", wrong);
    LogCapture log(log::Level::Error);
    App app("1.3.0", Lock(), UpdateOptions(std::nullopt));
    StartAndCheck(app);
    ASSERT_NE(app.UpdateOffer(), nullptr);
    app.UpdateOffer()->UpdateButton()->click();
    QMessageBox* box = nullptr;
    // The popup hands out no pointer to its warning, so the box is looked for among the top-level
    // widgets, and only a visible one counts.
    ASSERT_TRUE(ProcessUntil("the message box that tells of the failed update", [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) {
                box = b;
            }
        }
        return box != nullptr;
    }));
    EXPECT_TRUE(box->text().contains("invalid checksum")) << box->text().toStdString();
    EXPECT_TRUE(log.Contains("msg=\"Update failed\" component=orbisend err=\"invalid checksum\"")) << log.Text();
    EXPECT_EQ(ReadFile(target), oldBytes);
    EXPECT_EQ(fs::directory_iterator(target.parent_path())->path(), target) << "no temporary file is left";
    // A failed update must neither ask for a restart nor give up the lock, because the old program
    // goes on running.
    EXPECT_FALSE(app.RestartRequested());
    EXPECT_TRUE(app.HoldsLock());
    box->close();
    EXPECT_TRUE(app.Shutdown());
    EXPECT_TRUE(spawned.empty());
}

// The headless program looks for the earlier versions' preference file without the toolkit: it must be
// the very file the toolkit's store reads. (The toolkit settles its folder once per process; CTest runs
// each case in a process of its own.)
TEST(LegacyPreferencesTest, TheFileIsTheOneTheToolkitsStoreReads)
{
    // Inside this namespace `testing` means orbisend::testing; GoogleTest's own names need the
    // leading "::", as in the fixture above.
    testing::TempDir dir;
    // Set before the first QSettings is made, since the toolkit would otherwise settle on the real
    // user's folder. The folder need not exist, as only file names are compared.
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.Path() / "config").string());
    // Given an organisation but no application name, QSettings names the file after the
    // organisation alone.
    const QSettings toolkits(QSettings::UserScope, "com.tarvik.orbisend");
    EXPECT_EQ(LegacyPreferencesFile().string(), toolkits.fileName().toStdString());
}

} // namespace
} // namespace orbisend::app
