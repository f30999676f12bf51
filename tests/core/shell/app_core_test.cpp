/*
 * Exercises the wiring that AppCore sets up between the settings, the accounts, the uploader, the
 * game supervisor and the window. The fixture builds a core over a fake world and a fake window; a
 * test then raises an event on one of the buses or changes a setting, and checks window refreshes,
 * upload runs, saved files or log lines. The core's listeners run from the UI queue, which the
 * test thread drains itself, so effects show only after Drain, Settle or SettleRuns. The last
 * tests cover quitting and rank notices.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/accounts/auth.h"
#include "core/manager/manager_fixture.h"
#include "core/shell/app_core.h"
#include "core/upload/match_records.h"
#include "core/upload/upload_cache.h"
#include "support/fake_world_accounts.h"
#include "support/match_fixture.h"
#include "support/test_support.h"

namespace orbisend::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisend::manager::testing::NewTestConfig;
using orbisend::manager::testing::StoreAccounts;
using orbisend::manager::testing::StoredAccount;
using orbisend::testing::FakeWorld;
using orbisend::testing::LogCapture;
using orbisend::testing::ScopedEnv;

// The main-window object as the wiring sees it: records what it is asked to do.
class FakeWindow final : public WindowPort
{
public:
    // The bus gets the UI queue, so what a test raises on the window reaches the core only when
    // that queue is drained.
    explicit FakeWindow(UiQueue queue)
        : bus(std::move(queue))
    {
    }
    // Plain members without a lock are enough, because the tests drain the UI queue on their own
    // thread and read the counts there.
    void UpdateState() override { ++updates; }
    void UpdateUploadProgress(double value) override { progress.push_back(value); }
    orbisend::EventManager& Events() override { return bus; }

    orbisend::EventManager bus;
    int updates = 0;
    std::vector<double> progress;
};

// Counts the uploader's starts of a run ("upload_started", on the run's thread).
class RunCounter
{
public:
    void Follow(orbisend::EventManager& bus)
    {
        // The last argument, true, has the listener called on the notifying thread and not through
        // the UI queue. WaitStarted needs that: it blocks the test thread, which is the one that
        // drains the queue, so a queued count could not arrive while it waits.
        following = bus.Subscribe(
            std::string(upload::kUploadStarted),
            [this](const Payload&) {
                std::lock_guard lock(mu);
                ++started;
                cv.notify_all();
            },
            true);
    }
    int Started() const
    {
        std::lock_guard lock(mu);
        return started;
    }
    // Returns false after ten seconds without enough starts. The predicate also covers starts that
    // came before the call, and a count beyond the wanted one still passes, so tests that need an
    // exact number check Started as well.
    bool WaitStarted(int count) const
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return started >= count; });
    }

private:
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    int started = 0;
    // Declared last so that it is destroyed first, while the mutex and condition variable its
    // listener uses still exist.
    Subscription following;
};

class AppCoreTest : public ::testing::Test
{
protected:
    // The members below are already built when this body runs, so the world and the settings can
    // be filled in before any core exists.
    AppCoreTest()
    {
        SetProcessUiQueue(world.ui.Queue());
        fs::create_directories(world.dir / "home");
        StoreAccounts(*config, {StoredAccount(world, 0)});
        // Nothing is stored in this test world: the built-in folder storage is switched off so no run
        // writes into the test's home.
        config->StorageSettings.Update([](config::StorageList& list) {
            for (auto& storage : list) {
                // Edits a copy and swaps the pointer, so a holder of the old entry does not see it
                // change.
                auto edited = std::make_shared<config::StorageConfig>(*storage);
                edited->SendReplay = false;
                storage = edited;
            }
        });
    }

    ~AppCoreTest() override
    {
        // The core has to go first: its workers may still use the process-wide UI queue, which is
        // cleared on the next line.
        core.reset();
        SetProcessUiQueue({});
    }

    AppCoreOptions Options()
    {
        AppCoreOptions o;
        o.uiQueue = world.ui.Queue();
        o.supervisor.homeFolder = world.dir / "home";
        // Reports no running processes, so a game open on the machine that runs the tests has no
        // influence.
        o.supervisor.processLister = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
        o.supervisor.watchLogs = false;
        o.uploader.pauseAfterStore = 0ms;
        // The space in the path is there for the autostart test, which checks that the entry
        // quotes it.
        o.executable = std::string("/opt/Orbi Send/orbisend");
        o.shutdownDeadline = 10s;
        return o;
    }

    // The core with its workers, the fake window and every listener.
    void Build(AppCoreOptions o)
    {
        // Follow subscribes before initEvents connects the listeners that can start a run, so no
        // start goes uncounted. The loopers are not started here; tests that need them call
        // startManager themselves.
        core = std::make_unique<AppCore>(*config, std::move(o));
        core->BindHooks();
        core->initManager();
        core->SetWindow(&window);
        runs.Follow(core->uploader()->EventManager);
        core->initEvents();
        Settle();
    }
    void Build() { Build(Options()); }

    // Lets the background tasks end and the UI queue empty, until neither has anything left.
    void Settle()
    {
        // Work can pass back and forth: a background task may post to the UI queue, and a callback
        // run by Drain may start another task. So the loop ends only when a drain that follows an
        // idle wait finds nothing to run. Upload runs are waited for separately, in SettleRuns.
        do {
            core->WaitIdle();
        } while (world.ui.Drain() != 0);
    }

    // Waits for the runs started so far, then settles.
    void SettleRuns()
    {
        // The first Settle delivers a queued click so that its run actually starts, Wait then sees
        // the run to its end, and the second Settle delivers the events the run left in the queue.
        // Not usable after Shutdown, when uploader() is null.
        Settle();
        core->uploader()->Wait();
        Settle();
    }

    // The reference is good only while the account stays in the settings.
    accounts::Auth& AuthOf(std::int64_t id) { return *config->AccountSettings.Get().at(id)->Player->Auth; }

    // The order matters: config and window are built from world, and core, which uses all of them,
    // is declared last and so destroyed first.
    FakeWorld world;
    std::unique_ptr<config::AppConfig> config = NewTestConfig(world);
    FakeWindow window{world.ui.Queue()};
    RunCounter runs;
    std::unique_ptr<AppCore> core;
};

// Only a payload of type double reaches the window. The integer 7, the text "0.5" and an empty
// payload are dropped, while -1.0 passes, so the value is not checked against a range.
TEST_F(AppCoreTest, UploadProgressPassesOnlyNumbers)
{
    Build();
    auto& bus = core->uploader()->EventManager;
    bus.Notify(std::string(upload::kUploadProgress), 0.25);
    bus.Notify(std::string(upload::kUploadProgress), -1.0);
    bus.Notify(std::string(upload::kUploadProgress), std::string("0.5"));
    bus.Notify(std::string(upload::kUploadProgress), 7);
    bus.Notify(std::string(upload::kUploadProgress));
    EXPECT_TRUE(window.progress.empty()) << "listeners run on the UI thread, later";
    world.ui.Drain();
    EXPECT_EQ(window.progress, (std::vector<double>{0.25, -1.0}));
}

TEST_F(AppCoreTest, RefreshesTheWindowOnUploadAccountAndGameEvents)
{
    Build();
    struct Row
    {
        const char* name;
        orbisend::EventManager* bus;
        std::string_view event;
        int updates;
    };
    // Rows with 0 updates pin events that must not refresh the window. All rows send the same
    // integer payload.
    const Row rows[] = {
        {"replay stored", &core->uploader()->EventManager, upload::kReplayUploaded, 1},
        {"run completed", &core->uploader()->EventManager, upload::kUploadCompleted, 1},
        {"account selected", &core->accountManager().EventManager, manager::kSelectAccount, 1},
        {"account added", &core->accountManager().EventManager, manager::kAddAccount, 1},
        {"account deleted", &core->accountManager().EventManager, manager::kDeleteAccount, 1},
        {"unused account has no listener", &core->accountManager().EventManager, manager::kUnusedAccount, 0},
        {"game detected", &core->rlSupervisor()->EventManager, manager::kRLDetected, 1},
        {"player detected", &core->rlSupervisor()->EventManager, manager::kRLPlayerDetected, 1},
        {"player upload done has no listener", &core->uploader()->EventManager, upload::kUploadPlayerCompleted, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter keeps growing over the rows, so each row is judged by the difference.
        const int before = window.updates;
        row.bus->Notify(std::string(row.event), std::int64_t{0});
        EXPECT_EQ(window.updates, before) << "never inline";
        world.ui.Drain();
        EXPECT_EQ(window.updates - before, row.updates);
    }
    // None of these events starts an upload run, not even a detected game or an added account.
    EXPECT_EQ(runs.Started(), 0);
}

TEST_F(AppCoreTest, GameClosedUploadsOnlyWhenTheSettingIsOn)
{
    Build();
    auto& bus = core->rlSupervisor()->EventManager;
    // Store changes the value without the hook that Set triggers. That hook refreshes the window
    // itself and would spoil the count of one below.
    config->BehaviorConfig.UploadOnRLClose.Store(false);
    int before = window.updates;
    bus.Notify(std::string(manager::kRLClosed));
    SettleRuns();
    EXPECT_EQ(window.updates - before, 1) << "only the refresh";
    EXPECT_EQ(runs.Started(), 0);

    // Read when the game closes, not when the listener was subscribed.
    config->BehaviorConfig.UploadOnRLClose.Store(true);
    bus.Notify(std::string(manager::kRLClosed));
    SettleRuns();
    EXPECT_EQ(runs.Started(), 1);
}

TEST_F(AppCoreTest, UploadNowStartsARunThatRefreshesAccountsAndSaves)
{
    Build();
    // Removed first, so that finding the file again proves a new save.
    fs::remove(config->Files().BehaviorSettingsFile);
    window.bus.Notify("click_upload");
    EXPECT_EQ(runs.Started(), 0) << "the click reaches the uploader through the UI thread";
    SettleRuns();
    EXPECT_EQ(runs.Started(), 1);
    EXPECT_TRUE(fs::exists(config->Files().BehaviorSettingsFile)) << "the settings were saved when the run began";
}

TEST_F(AppCoreTest, RetryFromTheWindowRunsThatReplayAloneWithoutARefresh)
{
    Build();
    // Atomic because the listener below is called on the notifying thread, which is the run's and
    // not the test's.
    std::atomic<int> completed{0};
    const Subscription counting = core->uploader()->EventManager.Subscribe(
        std::string(upload::kUploadCompleted), [&](const Payload&) { ++completed; }, true);
    // A retry ends with upload_completed but sends no upload_started, which is how the two
    // counters tell it from a full run.
    window.bus.Notify(std::string(kRetryReplay), upload::ReplayDone{0, "some-guid"});
    EXPECT_EQ(completed.load(), 0) << "the retry reaches the uploader through the UI thread";
    SettleRuns();
    EXPECT_EQ(completed.load(), 1);
    EXPECT_EQ(runs.Started(), 0) << "a retry refreshes no history";
}

TEST_F(AppCoreTest, EveryAccountHasExactlyOneSignInListener)
{
    Build();
    // Another listener on the same bus, which re-wiring the account must leave alone.
    int othersHeard = 0;
    const Subscription other =
        AuthOf(0).EventManager.Subscribe("user_authenticated", [&](const Payload&) { ++othersHeard; }, true);
    // An account added after the wiring, then the map set twice more.
    auto added = core->accountManager().Add();
    ASSERT_NE(added, nullptr);
    const auto map = config->AccountSettings.Get();
    // Setting the same map again makes the core wire every account again. If the old listener were
    // not replaced, each Set would add one and a single sign-in would refresh the window several
    // times.
    config->AccountSettings.Set(map);
    config->AccountSettings.Set(map);
    Settle();

    for (std::int64_t id : {std::int64_t{0}, added->Id()}) {
        SCOPED_TRACE(id);
        const int before = window.updates;
        AuthOf(id).EventManager.Notify("user_authenticated", std::string("payload ignored"));
        Settle();
        EXPECT_EQ(window.updates - before, 1) << "one after-sign-in handler, one refresh";
    }
    // One, not two: the loop also notifies the added account, but that account has a bus of its
    // own.
    EXPECT_EQ(othersHeard, 1);
}

TEST_F(AppCoreTest, ALapsedSignInIsToldOnceAcrossRunsWithTheAccountsName)
{
    StoreAccounts(*config, {StoredAccount(world, 0), StoredAccount(world, 3, std::nullopt, "Bob")});
    world.WriteTokenFile(3, "egs", FakeWorld::kStoredEGSRefresh);
    // Account 3 has a stored token that the service now refuses, which is a lapse. Account 0 has
    // no token at all, so its failure to sign in must stay silent.
    world.epic.RejectRefreshToken(FakeWorld::kStoredEGSRefresh);
    std::vector<accounts::SignInLapse> told;
    AppCoreOptions o = Options();
    o.onSignInLapsed = [&](const accounts::SignInLapse& lapse) { told.push_back(lapse); };
    Build(std::move(o));

    // Each run checks the sign-ins of the accounts it fetches matches for.
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        window.bus.Notify(std::string(kClickUpload));
        SettleRuns();
        EXPECT_EQ(runs.Started(), run);
        // The size stays 1 through all three runs: the first run reports the lapse and the later
        // ones must add nothing.
        ASSERT_EQ(told.size(), 1U) << "once per lapse; account 0 never signed in, which is no lapse";
    }
    EXPECT_EQ(told[0].profileId, 3);
    EXPECT_EQ(told[0].playerName, "Bob");
    EXPECT_TRUE(config->AccountSettings.Get().at(3)->Player->SignedOut());
}

TEST_F(AppCoreTest, SignInRestartsTheUploadLooperOnlyWithAutoUpload)
{
    AppCoreOptions o = Options();
    // With an hour between loops, no timed run can fall into the test, so the one run counted at
    // the end comes from the restart alone.
    o.uploader.loopPeriod = std::chrono::hours(1);
    o.uploader.loopJitter = std::chrono::hours(1);
    config->BehaviorConfig.UploadOnLaunch.Store(true);
    config->BehaviorConfig.AutoUpload.Store(false);
    Build(std::move(o));
    core->startManager();
    Settle();
    EXPECT_FALSE(core->uploader()->Looper.IsRunning());

    // Lets the check below show that a sign-in saves the settings even when it leaves the looper
    // alone.
    fs::remove(config->Files().BehaviorSettingsFile);
    AuthOf(0).EventManager.Notify("user_authenticated");
    SettleRuns();
    EXPECT_FALSE(core->uploader()->Looper.IsRunning()) << "AutoUpload off: the looper is left alone";
    EXPECT_EQ(runs.Started(), 0);
    EXPECT_TRUE(fs::exists(config->Files().BehaviorSettingsFile)) << "the settings were saved";

    // Changes only the stored value; it is the sign-in on the next line that must start the
    // looper.
    config->BehaviorConfig.AutoUpload.Store(true);
    AuthOf(0).EventManager.Notify("user_authenticated");
    Settle();
    EXPECT_TRUE(core->uploader()->Looper.IsRunning());
    // The looper starts its run on its own time, which Settle does not cover, so the test waits
    // for the start before SettleRuns waits for the end.
    EXPECT_TRUE(runs.WaitStarted(1)) << "restarting the looper runs at once with UploadOnLaunch";
    SettleRuns();
    EXPECT_EQ(runs.Started(), 1);
}

TEST_F(AppCoreTest, ChangeHooksDriveTheLoopers)
{
    // Switched off before startManager, so that the uploader's looper starts out stopped and the
    // hook below is what starts it.
    config->BehaviorConfig.AutoUpload.Store(false);
    Build();
    core->startManager();
    Settle();
    EXPECT_FALSE(core->uploader()->Looper.IsRunning());
    EXPECT_TRUE(core->rlSupervisor()->IsLooperRunning()) << "the supervisor starts whatever the settings";

    // Set, unlike Store, runs the change hooks. Switching on needs a Settle before the looper is
    // seen running, while switching off stops it before Set returns, so the next check comes
    // without one.
    config->BehaviorConfig.AutoUpload.Set(true);
    Settle();
    EXPECT_TRUE(core->uploader()->Looper.IsRunning());
    config->BehaviorConfig.AutoUpload.Set(false);
    EXPECT_FALSE(core->uploader()->Looper.IsRunning());

    const int before = window.updates;
    config->BehaviorConfig.UploadOnRLClose.Set(false);
    EXPECT_FALSE(core->rlSupervisor()->IsLooperRunning()) << "switching it off stops watching the game";
    Settle();
    EXPECT_EQ(window.updates - before, 1) << "the window shows the game as not running";
    config->BehaviorConfig.UploadOnRLClose.Set(true);
    Settle();
    EXPECT_TRUE(core->rlSupervisor()->IsLooperRunning());
}

TEST_F(AppCoreTest, AutoStartHookWritesAndRemovesTheEntry)
{
    // Points the autostart folder into the test's own directory, so the real user's entry is not
    // touched.
    ScopedEnv xdg("XDG_CONFIG_HOME", world.dir / "xdg");
    const fs::path entry = world.dir / "xdg/autostart/tarvik-orbisend.desktop";
    Build();
    {
        // The capture is limited to this block, so it holds only what removing an entry that does
        // not exist would log.
        LogCapture log(log::Level::Info);
        config->BehaviorConfig.AutoStart.Set(false); // no entry yet: nothing to say
        EXPECT_EQ(log.Text(), "");
    }
    config->BehaviorConfig.AutoStart.Set(true);
    ASSERT_TRUE(fs::exists(entry));
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path has a space, so it must stand in double quotes or the desktop would read it as a
    // program and an argument.
    EXPECT_NE(text.find("Exec=\"/opt/Orbi Send/orbisend\"\n"), std::string::npos) << text;
    config->BehaviorConfig.AutoStart.Set(false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AppCoreTest, AutoStartFailuresAreLogged)
{
    ScopedEnv xdg("XDG_CONFIG_HOME", world.dir / "xdg");
    struct Row
    {
        const char* name;
        Result<std::string> executable;
        const char* logLine;
    };
    // The first row has a path that cannot be written on one line of the entry, the second a
    // program path that could not be found out. Each has its own message, and neither may leave a
    // file behind.
    const Row rows[] = {
        {"control character", std::string("/opt/bad\nname/orbisend"), "msg=\"Failed to enable autostart:\""},
        {"unknown program", Fail("no /proc"), "msg=\"Failed to get executable path for autostart:\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppCoreOptions o = Options();
        o.executable = row.executable;
        Build(std::move(o));
        // Opened after Build so that it catches only what the hook logs. The setting is already
        // true in the second row, so this also relies on Set running the hook when the value does
        // not change.
        LogCapture log(log::Level::Info);
        config->BehaviorConfig.AutoStart.Set(true);
        EXPECT_NE(log.Text().find(row.logLine), std::string::npos) << log.Text();
        EXPECT_FALSE(fs::exists(world.dir / "xdg/autostart/tarvik-orbisend.desktop"));
        // Ends this row's core before the next Build. A plain reassignment would construct the new
        // core while the old one was still bound to the same settings.
        core.reset();
    }
}

TEST_F(AppCoreTest, QuittingStopsEveryLooperAndJoinsEveryTask)
{
    config->BehaviorConfig.AutoUpload.Store(true);
    Build();
    core->startManager();
    Settle();
    ASSERT_TRUE(core->uploader()->Looper.IsRunning());
    std::atomic<bool> taskSawStop{false};
    ASSERT_TRUE(core->Spawn([&](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is false for good, so only the stop request can end this wait, and
        // taskSawStop is set only if Shutdown asks the task to stop.
        cv.wait(lock, stop, [] { return false; });
        taskSawStop = true;
    }));

    EXPECT_TRUE(core->Shutdown());
    EXPECT_TRUE(taskSawStop) << "the task was asked to stop and joined";
    // Both are null after quitting, so code that can run late has to check them; the account
    // manager is still usable below.
    EXPECT_EQ(core->uploader(), nullptr);
    EXPECT_EQ(core->rlSupervisor(), nullptr);
    EXPECT_FALSE(core->Spawn([](std::stop_token) {})) << "nothing starts after quitting";

    // Late events and setting changes reach nothing.
    const int before = window.updates;
    // Set is used here, so the AutoUpload hook itself must cope with an uploader that is gone.
    config->BehaviorConfig.AutoUpload.Set(false);
    core->accountManager().EventManager.Notify(std::string(manager::kAddAccount), std::int64_t{1});
    AuthOf(0).EventManager.Notify("user_authenticated");
    world.ui.Drain();
    EXPECT_EQ(window.updates, before);
    EXPECT_TRUE(core->Shutdown()) << "idempotent";
}

// Quitting while a run fetches the match histories from a service that does not answer: the fetch stops
// with the quit instead of waiting out its request, the deadline covers the run, and nothing is saved
// after the quit.
TEST_F(AppCoreTest, QuittingStopsARunFetchingHistoriesAndSavesNothingAfterIt)
{
    std::atomic<bool> asked{false};
    // The service takes the request and never answers it.
    world.psynet.SetHandler("Matches/GetMatchHistory v1", [&](const testing::PsyChannelRequest&) {
        // An empty list of replies leaves the request open, which holds the run in its history
        // fetch.
        asked = true;
        return std::vector<std::string>{};
    });
    // Gives the account a token to sign in with; without a sign-in the run would not get as far as
    // asking for the history.
    world.WriteTokenFile(0, "egs", FakeWorld::kStoredEGSRefresh);
    auto options = Options();
    options.shutdownDeadline = 5s;
    Build(options);
    window.bus.Notify("click_upload");
    // Only delivers the click. SettleRuns would wait for a run that cannot end while its request
    // stays open.
    world.ui.Drain();
    ASSERT_TRUE(world.psynet.WaitUntil([&] { return asked.load(); }));
    // A run saves the settings when it begins, so the file is removed only once the request has
    // been seen. If it exists after the quit, it was written late.
    fs::remove(config->Files().BehaviorSettingsFile);

    EXPECT_TRUE(core->Shutdown()) << "the run's history request outlived the quit";
    EXPECT_EQ(core->uploader(), nullptr);
    EXPECT_FALSE(fs::exists(config->Files().BehaviorSettingsFile)) << "the run saved the settings after the quit";
}

// The service's history grows by one match a run; a run that finds a ranked match moving the player's
// tier or division tells it once, while the behaviour switch is on.
TEST_F(AppCoreTest, ARankChangeInANewMatchIsToldOnceWhileTheSwitchIsOn)
{
    using orbisend::testing::RatedMatch;
    world.WriteTokenFile(0, "egs", FakeWorld::kStoredEGSRefresh);
    std::vector<std::string> told;
    AppCoreOptions o = Options();
    // The stored history is what a new match is compared with, so it has to last over all five
    // runs.
    o.uploader.history = upload::UploadHistory::Open(world.dir / "history.db");
    ASSERT_NE(o.uploader.history, nullptr);
    o.onRankChange = [&](const upload::RankChange& change) { told.push_back(upload::RankChangeMessage(change)); };
    Build(std::move(o));

    struct Row
    {
        const char* name;
        RatedMatch played;
        bool switchOn;
        std::vector<std::string> told; // after the player's name
    };
    // Each row builds on the one before. The difference shown is 20 times the change in mu: 40 to
    // 40.7 gives +14, and 41 to 40.4 gives -12, counted from M3 and not from the last match that
    // was told. Divisions count from 0, so division 1 reads as "Division II". M3 raises mu but
    // keeps tier and division, so it is silent, as is M1, which has nothing to be compared with.
    // M5 is a real promotion, silenced only by the switch.
    const Row rows[] = {
        {"the first import", {.guid = "M1", .at = 1000, .mu = 40, .tier = 16, .division = 0}, true, {}},
        {"a promotion",
         {.guid = "M2", .at = 2000, .mu = 40.7, .tier = 16, .division = 1},
         true,
         {": Champion I, Division II in Ranked Doubles (+14)"}},
        {"an unchanged rank", {.guid = "M3", .at = 3000, .mu = 41, .tier = 16, .division = 1}, true, {}},
        {"a demotion",
         {.guid = "M4", .at = 4000, .mu = 40.4, .tier = 16, .division = 0},
         true,
         {": Champion I, Division I in Ranked Doubles (-12)"}},
        {"a promotion with the switch off", {.guid = "M5", .at = 5000, .mu = 41, .tier = 16, .division = 1}, false, {}},
    };
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Newest first: each match goes in front, and the service sends the older ones again on
        // every run.
        history.insert(history.begin(), row.played.Entry(FakeWorld::PlayerID(), "Alice"));
        // Written out and parsed again to turn the ordered JSON into the plain type the fake
        // takes.
        world.psynet.SetMatchHistoryResult(nlohmann::json::parse(nlohmann::ordered_json{{"Matches", history}}.dump()));
        config->BehaviorConfig.RankNotices.Store(row.switchOn);
        // Emptied for each row, so a change told again in a later run would show up as an
        // unexpected message.
        told.clear();
        window.bus.Notify("click_upload");
        SettleRuns();
        const std::string name = config->AccountSettings.Get().at(0)->Player->Name();
        std::vector<std::string> expected;
        for (const std::string& tail : row.told) {
            expected.push_back(name + tail);
        }
        EXPECT_EQ(told, expected);
    }
    // Five records for five rows: matches sent again are not stored twice, and M5 is stored
    // although its notice was switched off.
    EXPECT_EQ(upload::MatchRecordsOf(*core->history(), FakeWorld::PlayerID()).size(), std::size(rows));
}

} // namespace
} // namespace orbisend::shell
