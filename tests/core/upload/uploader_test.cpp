/*
 * Runs the uploader from end to end: match histories of test accounts go in, replays are fetched
 * from one fake server and stored on another or in a folder, and the tests compare requests,
 * files, cache lines, events and history rows. A test first adds accounts and storages and, if it
 * needs one, opens the upload history, because MakeUploader() hands these over; RunAndWait() then
 * starts a run and blocks until its task has ended. Waits are replaced by callbacks or set to zero
 * except where a test is about them. The folder tests at the end add rules for old replays and a
 * trash folder.
 */
#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/upload/history_report.h"
#include "core/upload/upload_cache.h"
#include "core/upload/uploader.h"
#include "support/fake_http.h"
#include "support/test_support.h"
#include "support/trash_info.h"

namespace orbisend::upload {
namespace {

using orbisend::testing::ReadFile;
using orbisend::testing::ReadTrashInfo;
using orbisend::testing::WriteFile;

using orbisend::testing::FakeHttpServer;
using orbisend::testing::FakeReply;
using orbisend::testing::LogCapture;
using orbisend::testing::ManualUiQueue;
using orbisend::testing::RecordedRequest;
using orbisend::testing::ScopedDirectNetwork;
using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names the folder of a test that runs a child process of itself to kill a run in it (a death test): the
// child works in that folder instead of one of its own, which nothing would remove after the kill.
constexpr std::string_view kRunFolderVariable = "ORBISEND_TEST_RUN_FOLDER";

// The test's temporary folder, or in such a child the folder of the test that started it.
class TestFolder
{
public:
    // In the child, `own` stays empty and the path is borrowed, so only the process that made the
    // folder removes it. The variable name is copied into a std::string because getenv needs a
    // terminated string, which a string_view does not promise.
    TestFolder()
    {
        if (const char* parent = std::getenv(std::string(kRunFolderVariable).c_str())) {
            path = parent;
        } else {
            own.emplace();
            path = own->Path();
        }
    }
    const fs::path& Path() const { return path; }
    // Gives a std::string rather than a path, since the configuration and option fields filled
    // from it are strings.
    std::string operator/(const std::string& name) const { return (path / name).string(); }

private:
    std::optional<TempDir> own;
    fs::path path;
};

// Direct entries of any kind count. A missing folder throws, so this suits folders that the
// fixture or the run has already made.
size_t EntriesIn(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Waits (up to 20 s) until `done` holds, checking every millisecond.
template <class Pred> bool Eventually(Pred done)
{
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the deadline, so one that already holds succeeds without a sleep; on a timeout
    // the result is false and the caller has to assert it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Every event of the uploader's bus in publishing order, recorded on the publishing thread.
class EventLog
{
public:
    // MakeUploader() calls this for each uploader it builds. Entries are not cleared in between,
    // so a test with several uploaders sees their events one after another in the same list.
    void Attach(orbisend::EventManager& bus)
    {
        for (auto name : {kUploadStarted, kUploadProgress, kReplayUploaded, kUploadPlayerCompleted, kUploadCompleted}) {
            subscriptions.push_back(bus.Subscribe(
                std::string(name),
                [this, name](const Payload& payload) {
                    // Handlers run on the uploader's task while the test thread reads the entries.
                    std::lock_guard lock(mu);
                    std::string entry(name);
                    // A payload that is a double is appended with up to four significant digits,
                    // so 0.375 gives "upload_progress 0.375" and 1.0 gives "upload_progress 1".
                    // Another payload, such as the report of a finished run, adds nothing and the
                    // entry is the bare name.
                    if (const double* value = std::any_cast<double>(&payload)) {
                        std::ostringstream out;
                        out.precision(4);
                        out << " " << *value;
                        entry += out.str();
                    }
                    entries.push_back(entry);
                    cv.notify_all();
                },
                true));
        }
    }
    // Returns a copy taken under the lock, so the caller can look at it while a run goes on.
    std::vector<std::string> Entries() const
    {
        std::lock_guard lock(mu);
        return entries;
    }
    // Compares whole entries: "upload_progress 1" does not count "upload_progress 1.125".
    size_t Count(std::string_view entry) const
    {
        std::lock_guard lock(mu);
        return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
    }

private:
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> entries;
    std::vector<Subscription> subscriptions;
};

// The GUID is part of the URL path, which lets the replay server build the body from the request
// and lets a test count downloads by match. The stamp decides the order in which a run takes the
// matches.
psyclient::MatchEntry Replay(const std::string& guid, std::int64_t stamp, const std::string& replayBase)
{
    psyclient::MatchEntry e;
    e.ReplayUrl = replayBase + "/r/" + guid + ".replay";
    e.Match.MatchGUID = guid;
    e.Match.RecordStartTimestamp = stamp;
    e.Match.Playlist = 11;
    e.Match.WinningTeam = -1;
    return e;
}

class UploaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The temporary folder must exist in tests that count its entries even though nothing was
        // downloaded.
        fs::create_directories(dir / "tmp");
        config::AppConfigOptions options{
            .Paths = shell::MakeFixedPaths(dir / "cache", dir / "config"),
            .HomeFolder = dir / "home",
            .Services = {},
            .BootWaitPasses = 0,
            .BootWaitInterval = 0ms,
        };
        fs::create_directories(dir / "cache");
        appConfig = config::NewAppConfig(options);
        manager = manager::NewAccountManager(*appConfig, {.uiQueue = queue.Queue()});
        // Replays are served as "bytes of <guid>".
        replays.SetFallback([](const RecordedRequest& req) {
            // "/r/g1.replay" has the stem "g1" and is answered with "bytes of g1", so a stored
            // body tells which match it came from.
            const std::string guid = fs::path(req.path).stem().string();
            return FakeReply{.status = 200, .body = "bytes of " + guid, .contentType = "application/octet-stream"};
        });
        // A test that scripts nothing gets a successful store for every request.
        web.SetFallback([](const RecordedRequest&) { return FakeReply{.status = 201, .body = "{}"}; });
    }

    // Ends the uploader while the rest of the fixture is alive. The event log is declared after it
    // and would otherwise be destroyed first, while the uploader could still publish into it.
    void TearDown() override { uploader.reset(); }

    // Returns the same object that the settings hold, so a test can change the account later and
    // the next run sees it. Adding the same id again replaces the account, which is how the tests
    // with several rows start with an empty record of sent replays.
    manager::AccountPtr AddAccount(std::int64_t id, const std::string& name, std::vector<psyclient::MatchEntry> history)
    {
        auto account = std::make_shared<accounts::Account>();
        account->Player = std::make_unique<accounts::Player>();
        account->Player->PlayerName = name;
        account->Player->PlayerID = psyclient::PlayerID("Epic|" + name + "|0");
        account->Player->MatchHistory = std::move(history);
        // Never signed in: the sign-in only gives the account its id here.
        account->Player->Auth = std::make_unique<accounts::Auth>();
        account->Player->Auth->ProfileId = id;
        appConfig->AccountSettings.Update([&](config::AccountMapConfig& map) { map[id] = account; });
        return account;
    }

    // The record is const once it is shared. A test that needs another URL copies the record,
    // changes the copy and shares that instead.
    config::StoragePtr WebStorage(const std::string& name, const std::string& path, bool on = true)
    {
        config::StorageConfig c;
        c.Name = name;
        c.SendReplay = on;
        c.URL = web.BaseURL();
        c.ReplayPath = path;
        c.TemplateName = "{PLAYER} {NUM}";
        c.StorageType = config::StorageTypeWebsite;
        return std::make_shared<const config::StorageConfig>(c);
    }

    // The target folder is the same whatever the name is, so a test counts the stored files in one
    // place.
    config::StoragePtr FolderStorage(const std::string& name, bool on = true)
    {
        config::StorageConfig c;
        c.Name = name;
        c.SendReplay = on;
        c.ReplayPath = dir / "folder";
        c.TemplateName = "";
        c.StorageType = config::StorageTypeFileSystem;
        return std::make_shared<const config::StorageConfig>(c);
    }

    // Replaces the whole list with the given records. Storing new records with equal content still
    // counts as saving the settings again, which the test of a blocked storage relies on.
    void SetStorages(config::StorageList list) { appConfig->StorageSettings.Store(std::move(list)); }

    // `edit` runs after the defaults are set, so it can override any of them. The options take the
    // history pointer as it is now: a history opened later is not seen by this uploader.
    Uploader& MakeUploader(std::chrono::milliseconds pause = 0ms,
                           const std::function<void(UploaderOptions&)>& edit = {})
    {
        UploaderOptions options;
        options.uiQueue = queue.Queue();
        options.pauseAfterStore = pause;
        options.tempFolder = dir / "tmp";
        options.history = uploadHistory;
        // Pretends that a wait asked for by a service has passed, so a retry follows at once.
        options.storage.waitBeforeRetry = [](std::chrono::seconds) { return true; };
        if (edit) {
            edit(options);
        }
        // An uploader from an earlier call is destroyed by this assignment, after the new one has
        // been built.
        uploader = NewUploader(*appConfig, *manager, options);
        // Attached before a run can start, so the first event is not missed.
        events.Attach(uploader->EventManager);
        return *uploader;
    }

    // Run() only hands the work to a task. Wait() also covers what follows the run, such as a
    // queued run or the questions about a replay still being processed, so the results can be
    // checked without polling.
    void RunAndWait()
    {
        uploader->Run();
        uploader->Wait();
    }

    // Reads the file again from disk, so it shows what a later run would find and not what the
    // uploader holds in memory.
    std::vector<std::string> CacheOf(const std::string& storage)
    {
        return LoadUploadedCache(storage, 1, appConfig->Files().UploadedFile).Items();
    }

    ScopedDirectNetwork direct;
    // Takes FAKE_UPLOAD out of the environment for the test, or a value set on the developer's
    // machine would turn the runs into fake ones.
    ScopedEnv noFake{"FAKE_UPLOAD", std::nullopt};
    TestFolder dir;
    ManualUiQueue queue;
    FakeHttpServer replays;
    FakeHttpServer web;
    std::unique_ptr<config::AppConfig> appConfig;
    std::unique_ptr<manager::AccountManager> manager;
    std::unique_ptr<Uploader> uploader;
    // Null unless a test opens one before MakeUploader(); runs then work without a history.
    std::shared_ptr<UploadHistory> uploadHistory;
    EventLog events;
};

// With two storages and two matches there are four stores but two downloads, since one temporary
// file serves both storages. The match with the later stamp goes first, which shows in the posts,
// in both caches and in the account's list.
TEST_F(UploaderTest, DownloadsOncePerReplayForTwoStorages)
{
    auto account = AddAccount(0, "Bob", {Replay("g2", 200, replays.BaseURL()), Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload"), FolderStorage("Folder")});
    MakeUploader();
    RunAndWait();

    EXPECT_EQ(replays.CountOf("GET", "/r/g1.replay"), 1u);
    EXPECT_EQ(replays.CountOf("GET", "/r/g2.replay"), 1u);
    const auto posts = web.RequestsTo("POST", "/upload");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].parts.at(0).content, "bytes of g2");
    EXPECT_EQ(EntriesIn(dir / "folder"), 2u);
    EXPECT_EQ(CacheOf("Web"), (std::vector<std::string>{"g2", "g1"}));
    EXPECT_EQ(CacheOf("Folder"), (std::vector<std::string>{"g2", "g1"}));
    EXPECT_EQ(account->HistorySended(), (std::vector<std::string>{"g2", "g1"}));
    EXPECT_EQ(EntriesIn(dir / "tmp"), 0u) << "every temporary replay is deleted";
}

// A download that failed for one storage is tried again for the next, so only the first storage
// misses the replay. It stays out of that storage's cache and is therefore open for a later run.
TEST_F(UploaderTest, RetriesAFailedDownloadForTheNextStorage)
{
    // Atomic because the handler counts on the server's thread while the test reads the value.
    std::atomic<int> gets{0};
    replays.Override("GET", "/r/g1.replay", [&gets](const RecordedRequest&) {
        return ++gets == 1 ? FakeReply{.status = 503, .body = "busy"} : FakeReply{.status = 200, .body = "ok"};
    });
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("First", "/first"), WebStorage("Second", "/second")});
    LogCapture logs;
    MakeUploader();
    RunAndWait();

    EXPECT_EQ(gets.load(), 2);
    EXPECT_TRUE(web.RequestsTo("POST", "/first").empty());
    ASSERT_EQ(web.RequestsTo("POST", "/second").size(), 1u);
    EXPECT_TRUE(CacheOf("First").empty());
    EXPECT_EQ(CacheOf("Second"), std::vector<std::string>{"g1"});
    EXPECT_TRUE(logs.Contains("Download error before upload:"));
    EXPECT_TRUE(logs.Contains("failed to download: 503 Service Unavailable"));
}

// The matches are given with stamps 300, 100 and 200, which is neither of the expected orders, so
// a run that kept the input order would fail both rows.
TEST_F(UploaderTest, StoresInTheConfiguredOrder)
{
    struct Row
    {
        const char* name;
        bool olderFirst;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"older first", true, {"bytes of old", "bytes of mid", "bytes of new"}},
        {"newer first", false, {"bytes of new", "bytes of mid", "bytes of old"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        web.ClearRequests();
        // Both rows use the same GUIDs. With the cache of the first row still there, the second
        // run would skip everything.
        fs::remove_all(dir / "cache");
        fs::create_directories(dir / "cache");
        appConfig->BehaviorConfig.UploadOlderFirst.Store(row.olderFirst);
        AddAccount(0,
                   "Bob",
                   {Replay("new", 300, replays.BaseURL()),
                    Replay("old", 100, replays.BaseURL()),
                    Replay("mid", 200, replays.BaseURL())});
        SetStorages({WebStorage("Web", "/upload")});
        MakeUploader();
        RunAndWait();
        std::vector<std::string> order;
        for (const auto& post : web.RequestsTo("POST", "/upload")) {
            order.push_back(post.parts.at(0).content);
        }
        EXPECT_EQ(order, row.expected);
    }
}

// A fake run marks the matches as sent for the account but adds no line to the caches, so a real
// run would still upload them.
TEST_F(UploaderTest, FakeUploadMarksMatchesWithoutTransfers)
{
    // Set on top of the fixture's own guard, and only until this test ends.
    ScopedEnv fake("FAKE_UPLOAD", "true");
    auto account = AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL()), Replay("g2", 200, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload"), FolderStorage("Folder")});
    LogCapture logs;
    MakeUploader();
    RunAndWait();

    EXPECT_TRUE(replays.Requests().empty());
    EXPECT_TRUE(web.Requests().empty());
    EXPECT_FALSE(fs::exists(dir / "folder"));
    EXPECT_EQ(ReadFile(cachePath(appConfig->Files().UploadedFile, "Web")), "") << "touched, nothing cached";
    EXPECT_EQ(ReadFile(cachePath(appConfig->Files().UploadedFile, "Folder")), "");
    EXPECT_EQ(account->HistorySended(), (std::vector<std::string>{"g2", "g1"}));
    EXPECT_TRUE(logs.Contains("FAKE UPLOAD - "));
}

// When every storage has the GUID in its cache there is nothing to fetch, yet the match still
// counts as sent for the account.
TEST_F(UploaderTest, CachedReplaysAreNeverDownloaded)
{
    auto account = AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload"), FolderStorage("Folder")});
    // The caches must be filled before the run, because they decide what is skipped.
    for (const char* name : {"Web", "Folder"}) {
        auto cache = LoadUploadedCache(name, 1, appConfig->Files().UploadedFile);
        ASSERT_TRUE(cache.Add("g1"));
    }
    LogCapture logs;
    MakeUploader();
    RunAndWait();
    EXPECT_TRUE(replays.Requests().empty());
    EXPECT_TRUE(web.Requests().empty());
    EXPECT_EQ(account->HistorySended(), std::vector<std::string>{"g1"});
    EXPECT_TRUE(logs.Contains("Skipping replay as it was already uploaded"));
}

// Without a storage there are no progress steps between the 0 at the start and the -1 at the end
// of the account, but each match is still reported.
TEST_F(UploaderTest, NoStorageSwitchedOnStillReportsEveryReplay)
{
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL()), Replay("g2", 200, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload", false), FolderStorage("Folder", false)});
    MakeUploader();
    RunAndWait();
    EXPECT_TRUE(replays.Requests().empty());
    EXPECT_EQ(events.Entries(),
              (std::vector<std::string>{"upload_started",
                                        "upload_progress 0",
                                        "replay_uploaded",
                                        "replay_uploaded",
                                        "upload_progress -1",
                                        "upload_player_completed",
                                        "upload_completed"}));
}

// The processed count already includes the current replay: the first gives 2/8 = 0.25 and 3/8 =
// 0.375, the fourth gives 8/8 = 1 and 9/8 = 1.125, so the value may pass 1. The storage that is
// switched off is left out of the count, and a -1 closes each account.
TEST_F(UploaderTest, PublishesExactEventsAndProgressForTwoAccounts)
{
    AddAccount(1, "Ann", {Replay("a1", 100, replays.BaseURL()), Replay("a2", 200, replays.BaseURL())});
    AddAccount(2, "Bob", {Replay("b1", 300, replays.BaseURL()), Replay("b2", 200, replays.BaseURL())});
    // Ann's first replay fails on the web storage: failures change nothing in the events.
    web.Override("POST", "/upload", [](const RecordedRequest& req) {
        return req.parts.at(0).content == "bytes of a2" ? FakeReply{.status = 500} : FakeReply{.status = 201};
    });
    SetStorages({WebStorage("Web", "/upload"), WebStorage("Off", "/off", false), FolderStorage("Folder")});
    MakeUploader();
    RunAndWait();
    // total = 4 replays, S = 2 storages: value = (processed * 2 + storage index) / 8.
    EXPECT_EQ(events.Entries(),
              (std::vector<std::string>{"upload_started",
                                        "upload_progress 0",
                                        "upload_progress 0.25",
                                        "upload_progress 0.375",
                                        "replay_uploaded",
                                        "upload_progress 0.5",
                                        "upload_progress 0.625",
                                        "replay_uploaded",
                                        "upload_progress -1",
                                        "upload_player_completed",
                                        "upload_progress 0.75",
                                        "upload_progress 0.875",
                                        "replay_uploaded",
                                        "upload_progress 1",
                                        "upload_progress 1.125",
                                        "replay_uploaded",
                                        "upload_progress -1",
                                        "upload_player_completed",
                                        "upload_completed"}));
    // Ann's later match a2 was sent first and refused with a 500, so it has no line here; the
    // other three follow in the order they were sent.
    EXPECT_EQ(CacheOf("Web"), (std::vector<std::string>{"a1", "b1", "b2"}));
    EXPECT_TRUE(web.RequestsTo("POST", "/off").empty());
}

// The account still gets its closing events, but there is no per-replay event and no step between
// 0 and -1.
TEST_F(UploaderTest, EmptyHistoryOnlyFinishesTheAccount)
{
    LogCapture logs;
    AddAccount(0, "Bob", {});
    SetStorages({WebStorage("Web", "/upload")});
    MakeUploader();
    RunAndWait();
    EXPECT_EQ(events.Entries(),
              (std::vector<std::string>{"upload_started",
                                        "upload_progress 0",
                                        "upload_progress -1",
                                        "upload_player_completed",
                                        "upload_completed"}));
    EXPECT_TRUE(logs.Contains("Upload complete"));
}

TEST_F(UploaderTest, SkipsTheUnusedAccount)
{
    auto used = AddAccount(0, "Bob", {Replay("b1", 100, replays.BaseURL())});
    auto unused = AddAccount(1, "Spare", {Replay("s1", 100, replays.BaseURL())});
    unused->IsUnused = true;
    SetStorages({WebStorage("Web", "/upload")});
    MakeUploader();
    RunAndWait();
    EXPECT_EQ(replays.CountOf("GET", "/r/s1.replay"), 0u);
    EXPECT_EQ(replays.CountOf("GET", "/r/b1.replay"), 1u);
    EXPECT_TRUE(unused->HistorySended().empty());
    EXPECT_EQ(events.Count("upload_player_completed"), 1u);
    // One replay for one storage gives 1/1 = 1. With the spare account's replay in the total, the
    // step would be 1/2 = 0.5 and this entry would be missing.
    EXPECT_EQ(events.Count("upload_progress 1"), 1u) << "the unused account's replays do not count";
}

// Covers both kinds of failure. g1 and g2 download but are refused by both storages, which makes 2
// x 2 = 4 posts; g3 points to a port where no answer is expected, so its download fails and
// nothing is posted for it.
TEST_F(UploaderTest, LeavesNoTemporaryFileAfterFailures)
{
    web.SetFallback([](const RecordedRequest&) { return FakeReply{.status = 500, .body = "down"}; });
    AddAccount(0,
               "Bob",
               {Replay("g1", 100, replays.BaseURL()),
                Replay("g2", 200, replays.BaseURL()),
                Replay("g3", 300, "http://127.0.0.1:1")});
    SetStorages({WebStorage("Web", "/upload"), WebStorage("Web2", "/upload2")});
    LogCapture logs;
    MakeUploader();
    RunAndWait();
    EXPECT_EQ(web.Requests().size(), 4u);
    EXPECT_EQ(EntriesIn(dir / "tmp"), 0u);
    EXPECT_TRUE(CacheOf("Web").empty());
    EXPECT_TRUE(logs.Contains("Upload error:"));
}

// Two matches meet a storage without an address. The message must come once for the run and not
// once for each match.
TEST_F(UploaderTest, ReportsAnUnconfiguredStorageOncePerRun)
{
    config::StorageConfig zandor = appConfig->Predefined().Zandor;
    zandor.URL.clear();
    zandor.SendReplay = true;
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL()), Replay("g2", 200, replays.BaseURL())});
    SetStorages({std::make_shared<const config::StorageConfig>(zandor)});
    LogCapture logs;
    MakeUploader();
    RunAndWait();
    const std::string text = logs.Text();
    size_t count = 0;
    // Searches on from one character past the last hit, which ends when find() reaches the end of
    // the text.
    for (size_t at = text.find("ZandorServiceHost is not configured"); at != std::string::npos;
         at = text.find("ZandorServiceHost is not configured", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << text;
    EXPECT_TRUE(replays.Requests().empty()) << "nothing is downloaded for a storage that cannot work";
}

// A run asked for while another is busy (the game closed during a run, "Upload Now" twice) follows that
// one instead of beside it: the busy run's events stay its own, a third asks for nothing more, and the
// match that came during the busy run is stored right after it.
TEST_F(UploaderTest, ARunAskedForWhileAnotherIsBusyFollowsIt)
{
    // Guards `release`, which the test sets while the server's thread waits for it.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> downloading{false};
    replays.Override("GET", "/r/g1.replay", [&](const RecordedRequest&) {
        // Tells the test that the run is now in the middle of a download, the moment at which the
        // other runs are asked for.
        downloading = true;
        std::unique_lock lock(mu);
        // The time limit keeps a failed assertion from leaving the server's thread waiting for
        // good.
        cv.wait_for(lock, 20s, [&] { return release; });
        return FakeReply{.status = 200, .body = "late"};
    });
    LogCapture logs;
    auto account = AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload")});
    MakeUploader();
    // The start of a run refreshes the match history: the second one finds the match just played.
    std::atomic<int> starts{0};
    const Subscription refreshing = uploader->EventManager.Subscribe(
        std::string(kUploadStarted),
        [&](const Payload&) {
            // Only the second start adds the new match. The run reads the match history after this
            // handler, so g2 has to be found by that second run.
            if (++starts == 2) {
                account->Player->MatchHistory.push_back(Replay("g2", 200, replays.BaseURL()));
            }
        },
        true);
    uploader->Run();
    ASSERT_TRUE(Eventually([&] { return downloading.load(); }));
    // Taken while the first run is held in its download. The comparison below then shows that
    // asking for more runs publishes nothing.
    const auto before = events.Entries();
    // The first of these calls is queued behind the busy run, and the second finds one already
    // queued and is dropped with the log line.
    uploader->Run();
    uploader->Run();
    EXPECT_TRUE(Eventually([&] { return logs.Contains("Duplicate Run at the same time, skipping"); }));
    EXPECT_EQ(events.Entries(), before);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    uploader->Wait();
    // Three calls to Run() lead to two runs. The second posts only g2, because g1 reached the
    // cache during the first.
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(events.Count("upload_completed"), 2u);
    const auto posts = web.RequestsTo("POST", "/upload");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].parts.at(0).content, "bytes of g2");
    EXPECT_EQ(CacheOf("Web"), (std::vector<std::string>{"g1", "g2"}));
}

// A Retry during a run is queued, says so (RetryQueued) until its own run starts, and then sends the
// refused replay again; the same Retry asked for twice meanwhile runs once.
TEST_F(UploaderTest, ARetryAskedForDuringARunIsQueuedAndSentAfterIt)
{
    // The history lives in a folder of its own and is opened before MakeUploader(), which passes
    // it on.
    TempDir own;
    uploadHistory = UploadHistory::Open(own.Path() / "history.db");
    std::atomic<int> posts{0};
    web.Override("POST", "/upload", [&](const RecordedRequest&) {
        // The first post is refused as not being a replay, later ones are accepted. The refusal is
        // what makes a Retry necessary.
        return ++posts == 1 ? FakeReply{.status = 400, .body = R"({"error":"not a replay file"})"}
                            : FakeReply{.status = 201, .body = R"({"id":"ok"})"};
    });
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload")});
    MakeUploader();
    RunAndWait();
    ASSERT_EQ(uploadHistory->Find(0, "g1", "Web")->state, ReplayState::Refused);

    // The next run's start handler blocks, as a slow refresh of the match histories would.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> started{false};
    // Subscribed after the first run, so only the runs that follow are held at their start.
    const Subscription blocking = uploader->EventManager.Subscribe(
        std::string(kUploadStarted),
        [&](const Payload&) {
            started = true;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
        },
        true);
    LogCapture logs;
    uploader->Run();
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    // An ordinary run in progress is not a queued Retry.
    EXPECT_FALSE(uploader->RetryQueued(0, "g1"));
    uploader->Retry(0, "g1");
    EXPECT_TRUE(uploader->RetryQueued(0, "g1"));
    // The answer is given for one match, not for the account as a whole.
    EXPECT_FALSE(uploader->RetryQueued(0, "g2"));
    uploader->Retry(0, "g1");
    // The second Retry for the same match joins the one already waiting.
    EXPECT_TRUE(logs.Contains("Duplicate Run at the same time, skipping"));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    uploader->Wait();
    EXPECT_FALSE(uploader->RetryQueued(0, "g1"));
    // One post for the refusal and one for the Retry. The run in between sent nothing, since a
    // refused replay is left alone by ordinary runs.
    EXPECT_EQ(posts.load(), 2);
    EXPECT_EQ(uploadHistory->Find(0, "g1", "Web")->state, ReplayState::Stored);
    EXPECT_EQ(CacheOf("Web"), std::vector<std::string>{"g1"});
}

// A replay the ballchasing service took is "processing" until the service says it is done: asked about
// with backoff after the run, on a task of its own; it stays "processing" when the time to ask is up.
TEST_F(UploaderTest, ProcessingEndsInTheHistoryAsTheServiceSays)
{
    struct Row
    {
        const char* name;
        std::vector<std::string> answers; // the last repeats
        std::chrono::seconds giveUp;
        ReplayState end;
        std::string reason;
        std::vector<std::chrono::milliseconds> pauses;
    };
    // The pause doubles from 5 seconds. In the last row 5 + 10 = 15 seconds fit into the limit of
    // 20, while the next pause of 20 would lead to 35, so the questions end after two. The pauses
    // here take no real time, so the limit has to be met by the pauses asked for and not by a
    // clock.
    const Row rows[] = {
        {"pending then ok", {"pending", "pending", "ok"}, 600s, ReplayState::Stored, "", {5s, 10s, 20s}},
        {"pending then failed", {"pending", "failed"}, 600s, ReplayState::Failed, "replay is corrupt", {5s, 10s}},
        {"still pending when the time is up", {"pending"}, 20s, ReplayState::Processing, "", {5s, 10s}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir own;
        uploadHistory = UploadHistory::Open(own.Path() / "history.db");
        // Each row uploads g1 anew, so its cache line from the row before must go.
        fs::remove_all(dir / "cache");
        fs::create_directories(dir / "cache");
        // Shared by the server's thread, which takes the answers, and the uploader's task, which
        // records the pauses.
        std::mutex mu;
        std::vector<std::string> answers = row.answers;
        web.SetFallback([&](const RecordedRequest& req) {
            // The question about the status carries the id that the answer to the POST gave. Other
            // requests get that id back, with a 201 only for the POST.
            if (req.method == "GET" && req.path == "/replays/r1") {
                std::lock_guard lock(mu);
                const std::string status = answers.front();
                // The last answer stays in the list, so the status holds however often it is asked
                // for.
                if (answers.size() > 1) {
                    answers.erase(answers.begin());
                }
                nlohmann::json reply{{"id", "r1"}, {"status", status}};
                if (status == "failed") {
                    reply["error"] = "replay is corrupt";
                }
                return FakeReply{.status = 200, .body = reply.dump()};
            }
            return FakeReply{.status = req.method == "POST" ? 201 : 200, .body = R"({"id":"r1"})"};
        });
        AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
        // The predefined name makes the uploader treat this storage as the ballchasing service,
        // although its address is the fake server.
        SetStorages({WebStorage(appConfig->Predefined().Ballchasing.Name, "/upload")});
        std::vector<std::chrono::milliseconds> pauses;
        MakeUploader(0ms, [&](UploaderOptions& options) {
            options.statusGiveUp = row.giveUp;
            options.storage.serviceInterval = 0ms;
            // Returns at once and reports the pause as completed, so the questions follow each
            // other without delay.
            options.pause = [&](std::chrono::milliseconds d, std::stop_token) {
                std::lock_guard lock(mu);
                pauses.push_back(d);
                return true;
            };
        });
        RunAndWait();
        const auto entry = uploadHistory->Find(0, "g1", "Ballchasing");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, row.end);
        EXPECT_EQ(entry->reason, row.reason);
        EXPECT_EQ(entry->link.empty(), false);
        EXPECT_EQ(pauses, row.pauses);
        // The cache line is written when the service takes the replay. It stays even if processing
        // fails later, so the replay is not sent again by the next run.
        EXPECT_EQ(CacheOf("Ballchasing"), std::vector<std::string>{"g1"});
        // The pause callback refers to locals of this row, so the uploader has to be gone before
        // they are.
        uploader.reset();
    }
}

// The pause is real here, and the history row stays in its processing state because no answer has
// ended it.
TEST_F(UploaderTest, QuittingEndsTheProcessingWatchAtOnce)
{
    uploadHistory = UploadHistory::Open(dir / "history.db");
    web.SetFallback([](const RecordedRequest& req) {
        if (req.method == "GET") {
            return FakeReply{.status = 200, .body = R"({"status":"pending"})"};
        }
        return FakeReply{.status = 201, .body = R"({"id":"r1"})"};
    });
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage(appConfig->Predefined().Ballchasing.Name, "/upload")});
    // Real waits: the first question would come after 5 seconds.
    MakeUploader();
    uploader->Run();
    // Processing appears in the history once the upload has been accepted, so from here on only
    // the questions are left to do.
    ASSERT_TRUE(Eventually([&] {
        auto entry = uploadHistory->Find(0, "g1", "Ballchasing");
        return entry && entry->state == ReplayState::Processing;
    }));
    const auto started = std::chrono::steady_clock::now();
    // The first question is due after 5 seconds. Finishing within 2 is possible only if the stop
    // interrupts that pause.
    EXPECT_TRUE(uploader->Shutdown(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(uploadHistory->Find(0, "g1", "Ballchasing")->state, ReplayState::Processing);
}

// The history row of a stored replay is written before its cache line. A run killed between the two (here
// a child process killed with SIGKILL right after the first lasting write) leaves the history ahead: the
// replay is listed as stored, and the next run, finding no cache line, sends it again, hears that the
// service has it, and records it as already there. The other order would leave a cached replay that no
// run sends again and the history never shows.
TEST_F(UploaderTest, ARunKilledBetweenTheHistoryAndTheCacheLeavesTheHistoryAhead)
{
    // This style starts the test program again for the child instead of only forking. The
    // fixture's servers run on threads, which a plain fork would not carry over into the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uploadHistory = UploadHistory::Open(dir / "history.db");
    ASSERT_NE(uploadHistory, nullptr);
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload")});
    {
        // The child runs this test again up to here, in this test's folder.
        ScopedEnv child(std::string(kRunFolderVariable), dir.Path().string());
        // The statement runs in the child alone. The parent has started no run yet, and what it
        // finds in the folder afterwards was written by the child before the signal.
        EXPECT_EXIT(
            {
                MakeUploader(0ms, [](UploaderOptions& options) {
                    // SIGKILL cannot be caught, so no destructor or cleanup runs and the files
                    // stay as they were after that first write.
                    options.afterWrite = [](std::string_view) { ::raise(SIGKILL); };
                });
                RunAndWait();
            },
            ::testing::KilledBySignal(SIGKILL),
            "");
    }
    // Read through the history that the parent opened before the child ran; both use the same
    // database file.
    const auto listed = uploadHistory->Find(0, "g1", "Web");
    ASSERT_TRUE(listed.has_value()) << "the history row is written first";
    EXPECT_EQ(listed->state, ReplayState::Stored);
    EXPECT_TRUE(CacheOf("Web").empty());

    // Plays a service that already has the replay, as it would after the killed run.
    web.Override("POST", "/upload", FakeReply{.status = 409, .body = R"({"id":"r1"})"});
    MakeUploader();
    RunAndWait();
    // The child posted to a server of its own, so this counts only the run made here.
    EXPECT_EQ(web.RequestsTo("POST", "/upload").size(), 1u);
    EXPECT_EQ(CacheOf("Web"), std::vector<std::string>{"g1"});
    EXPECT_EQ(uploadHistory->Find(0, "g1", "Web")->state, ReplayState::AlreadyThere);
}

// A GUID goes into the cache as one line: one that could never be found there again would be stored by
// every run, so such a match is skipped with a warning, and the others go on.
TEST_F(UploaderTest, SkipsMatchesWhoseGuidCannotBeRecorded)
{
    LogCapture logs;
    std::vector<psyclient::MatchEntry> history;
    // The cache trims each line and splits at a newline, so " g1" would be read back as "g1" and
    // "g\n3" as two entries. The empty GUID and the one with a tab inside are turned down as well,
    // and only "good" remains.
    for (const std::string guid : {"", " g1", "g2 ", "g\n3", "g\t4", "good"}) {
        // The size is read before the new match is added, so the stamps run from 100 to 105.
        history.push_back(Replay(guid, 100 + static_cast<std::int64_t>(history.size()), replays.BaseURL()));
    }
    AddAccount(0, "Bob", history);
    SetStorages({WebStorage("Web", "/upload"), FolderStorage("Folder")});
    MakeUploader();
    RunAndWait();
    EXPECT_EQ(web.RequestsTo("POST", "/upload").size(), 1u);
    EXPECT_EQ(CacheOf("Web"), std::vector<std::string>{"good"});
    EXPECT_EQ(CacheOf("Folder"), std::vector<std::string>{"good"});
    // A skipped match is still reported, so whoever counts the events reaches the total.
    EXPECT_EQ(events.Count("replay_uploaded"), history.size());
    const std::string text = logs.Text();
    const std::string warning = "level=WARN msg=\"Skipping a match whose GUID cannot be recorded\"";
    size_t warned = 0;
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
        ++warned;
    }
    // One warning for each of the five bad GUIDs, although two storages are switched on.
    EXPECT_EQ(warned, 5u);
}

// The pause bounds the request rate to each web service: it comes between two stores on the same
// service only, never after a folder store or before a store on another service.
TEST_F(UploaderTest, PausesOnlyBetweenTwoStoresOnTheSameService)
{
    FakeHttpServer other;
    other.SetFallback([](const RecordedRequest&) { return FakeReply{.status = 201, .body = "{}"}; });
    std::mutex mu;
    std::vector<std::chrono::milliseconds> pauses;
    AddAccount(0,
               "Bob",
               {Replay("g1", 100, replays.BaseURL()),
                Replay("g2", 200, replays.BaseURL()),
                Replay("g3", 300, replays.BaseURL())});
    // Points to a second server, so that this storage and the first one do not share a request
    // limit.
    auto elsewhere = WebStorage("Other", "/other");
    {
        config::StorageConfig c = *elsewhere;
        c.URL = other.BaseURL();
        elsewhere = std::make_shared<const config::StorageConfig>(c);
    }
    SetStorages({WebStorage("Web", "/upload"), elsewhere, FolderStorage("Folder")});
    // Built without MakeUploader(), so this uploader has no history and its events are not
    // recorded; the test looks only at the pauses and the caches.
    UploaderOptions options;
    options.uiQueue = queue.Queue();
    // One hour makes a recorded pause unmistakable; the callback below keeps it from being slept
    // through.
    options.pauseAfterStore = 1h;
    options.tempFolder = dir / "tmp";
    options.pause = [&](std::chrono::milliseconds pause, std::stop_token) {
        std::lock_guard lock(mu);
        pauses.push_back(pause);
        return true;
    };
    uploader = NewUploader(*appConfig, *manager, options);
    RunAndWait();
    // Checked first, since the number of pauses means something only after all three replays went
    // through.
    ASSERT_EQ(CacheOf("Folder").size(), 3u);
    std::lock_guard lock(mu);
    // Replays 2 and 3 each wait once per web service; the first replay and the folder never do.
    ASSERT_EQ(pauses.size(), 4u);
    for (const auto pause : pauses) {
        // Slightly less than the full hour is accepted.
        EXPECT_GT(pause, 59min);
    }
}

// Every answer a web service can give lands in the history as the state the user is shown, with the
// replay's link or the reason; the run's report counts what was stored and what failed.
TEST_F(UploaderTest, EachServiceAnswerLandsInTheHistoryWithItsLinkOrReason)
{
    struct Row
    {
        const char* name;
        FakeReply reply;
        ReplayState state;
        std::string link;
        std::string reason;
    };
    // The answers fall into three groups. A 201 or 409 leaves a link, a 400 or 413 is a lasting
    // refusal, and the 403 and 503 count as failed, while a 429 leaves the replay waiting. Without
    // a usable error text in the body, the reason is the bare status line, as in the 413 and 503
    // rows.
    const Row rows[] = {
        {"201 with a location",
         {.status = 201, .body = R"({"id":"r1","location":"https://replays.example/replay/r1"})"},
         ReplayState::Stored,
         "https://replays.example/replay/r1",
         ""},
        {"201 with an id only", {.status = 201, .body = R"({"id":"r 2"})"}, ReplayState::Stored, "", ""},
        {"409 with the existing one",
         {.status = 409,
          .body = R"({"error":"duplicate replay","id":"r3","location":"https://replays.example/replay/r3"})"},
         ReplayState::AlreadyThere,
         "https://replays.example/replay/r3",
         ""},
        {"429 quota",
         {.status = 429, .body = R"({"error":"quota","window":"day","max_uploads":10})"},
         ReplayState::Waiting,
         "",
         "upload quota reached (10 per day)"},
        {"429 again and again",
         {.status = 429, .body = R"({"error":"slow down"})", .headers = {{"Retry-After", "1"}}},
         ReplayState::Waiting,
         "",
         "429 Too Many Requests: slow down"},
        {"403 restricted",
         {.status = 403, .body = R"({"error":"account restricted"})"},
         ReplayState::Failed,
         "",
         "403 Forbidden: account restricted"},
        {"400 not a replay",
         {.status = 400, .body = R"({"error":"not a replay file"})"},
         ReplayState::Refused,
         "",
         "400 Bad Request: not a replay file"},
        {"413 too large", {.status = 413, .body = "too large"}, ReplayState::Refused, "", "413 Payload Too Large"},
        {"503", {.status = 503, .body = "down"}, ReplayState::Failed, "", "503 Service Unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir own;
        uploadHistory = UploadHistory::Open(own.Path() / "history.db");
        ASSERT_NE(uploadHistory, nullptr);
        // Lets g1 be sent again after a row that stored it. Removing a file that does not exist is
        // no error, which covers the first row and the rows after a failure.
        fs::remove(appConfig->Files().UploadedFile + "_Web");
        web.Override("POST", "/upload", row.reply);
        AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
        SetStorages({WebStorage("Web", "/upload")});
        MakeUploader();
        RunAndWait();
        const auto entry = uploadHistory->Find(0, "g1", "Web");
        ASSERT_TRUE(entry.has_value());
        // Compared by name, so a mismatch prints words instead of numbers.
        EXPECT_EQ(StateName(entry->state), StateName(row.state));
        EXPECT_EQ(entry->player, "Bob");
        EXPECT_EQ(entry->playlist, 11);
        // Repeated tries inside one run, as in the row that answers 429 again and again, count as
        // a single attempt.
        EXPECT_EQ(entry->attempts, 1);
        EXPECT_EQ(entry->reason, row.reason);
        if (std::string(row.name) == "201 with an id only") {
            // Without a location the link is built from the storage's address and the id,
            // percent-encoded: "r 2" becomes "r%202". The port is known only at run time, so the
            // value cannot stand in the table.
            EXPECT_EQ(entry->link, web.BaseURL() + "/replay/r%202");
        } else {
            EXPECT_EQ(entry->link, row.link);
        }
        const bool stored = row.state == ReplayState::Stored || row.state == ReplayState::AlreadyThere;
        // Only a replay that the service holds gets a cache line; in the other states it has none
        // and stays open.
        EXPECT_EQ(CacheOf("Web").size(), stored ? 1u : 0u);
        if (stored) {
            EXPECT_FALSE(entry->fileName.empty());
        }
    }
}

// Three passes over the same match: the first records a refusal and a failure, the second repeats
// only the failed one, and the Retry sends the refused one again.
TEST_F(UploaderTest, ARefusedOrUnreachableStoreIsRecordedAndOnlyRetryResendsARefusal)
{
    TempDir own;
    uploadHistory = UploadHistory::Open(own.Path() / "history.db");
    int posts = 0;
    web.Override("POST", "/upload", [&](const RecordedRequest&) {
        return ++posts == 1 ? FakeReply{.status = 400, .body = R"({"error":"not a replay file"})"}
                            : FakeReply{.status = 201, .body = R"({"id":"ok"})"};
    });
    FakeHttpServer gone;
    const std::string goneURL = gone.BaseURL();
    // Stopping the server after its address was read leaves an address where nobody answers.
    gone.Stop();
    auto unreachable = WebStorage("Gone", "/upload");
    {
        // Shared storage records are const, so the address is changed on a copy.
        config::StorageConfig c = *unreachable;
        c.URL = goneURL;
        unreachable = std::make_shared<const config::StorageConfig>(c);
    }
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload"), unreachable});
    MakeUploader();
    RunAndWait();
    EXPECT_EQ(uploadHistory->Find(0, "g1", "Web")->state, ReplayState::Refused);
    const auto lost = uploadHistory->Find(0, "g1", "Gone");
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->state, ReplayState::Failed);
    EXPECT_FALSE(lost->reason.empty());

    RunAndWait();
    EXPECT_EQ(posts, 1) << "a refused replay is not sent again by the next run";
    // The count rises with each run that tries, so the history tells a first failure from a
    // repeated one.
    EXPECT_EQ(uploadHistory->Find(0, "g1", "Gone")->attempts, 2) << "a failed one is";

    // Asks for one match of one account, and unlike an ordinary run it overrides the refusal.
    uploader->Retry(0, "g1");
    uploader->Wait();
    EXPECT_EQ(posts, 2);
    const auto retried = uploadHistory->Find(0, "g1", "Web");
    EXPECT_EQ(retried->state, ReplayState::Stored);
    // The refused send and the Retry make two; the run in between did not try this storage and
    // adds nothing.
    EXPECT_EQ(retried->attempts, 2);
    EXPECT_EQ(CacheOf("Web"), std::vector<std::string>{"g1"});
}

// The caches decide what is stored; the history only shows it. A damaged history is set aside when the
// program opens it, and the run that follows stores every replay and records it in the new one.
TEST_F(UploaderTest, ADamagedHistoryStillLetsTheRunStoreEveryReplay)
{
    TempDir own;
    LogCapture logs;
    const fs::path db = own.Path() / "history.db";
    // The file begins with the 16 bytes that mark an SQLite database, including the final NUL,
    // which is added separately because a literal would end there. The rest is garbage, so the
    // file passes for a database at first sight and fails when it is read.
    orbisend::testing::WriteFile(db, "SQLite format 3" + std::string(1, '\0') + std::string(8192, '\x7f'));
    uploadHistory = UploadHistory::Open(db);
    // Opening still returns a usable history, the new one, and not null.
    ASSERT_NE(uploadHistory, nullptr);
    EXPECT_TRUE(logs.Contains("The upload history was damaged and is set aside; a new one starts"));

    AddAccount(0,
               "Bob",
               {Replay("g1", 100, replays.BaseURL()),
                Replay("g2", 200, replays.BaseURL()),
                Replay("g3", 300, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload"), FolderStorage("Folder")});
    MakeUploader();
    RunAndWait();
    EXPECT_EQ(CacheOf("Web").size(), 3u);
    EXPECT_EQ(CacheOf("Folder").size(), 3u);
    EXPECT_EQ(web.RequestsTo("POST", "/upload").size(), 3u);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "folder")) {
        // Counts regular files only, so a subfolder would not be taken for a replay.
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 3u);
    // Three matches in two storages have to give six rows, which shows that the new history took
    // every store.
    for (const std::string guid : {"g1", "g2", "g3"}) {
        for (const std::string storage : {"Web", "Folder"}) {
            const auto entry = uploadHistory->Find(0, guid, storage);
            ASSERT_TRUE(entry.has_value()) << guid << " in " << storage;
            EXPECT_EQ(entry->state, ReplayState::Stored);
        }
    }
}

TEST_F(UploaderTest, AQuotaPausesTheStorageAcrossARestartAndA403UntilItsSettingsChange)
{
    TempDir own;
    const fs::path db = own.Path() / "history.db";
    uploadHistory = UploadHistory::Open(db);
    // The window and the upload count in the body mark this 429 as a used-up quota, which holds
    // for later runs, too.
    web.Override("POST", "/quota", FakeReply{.status = 429, .body = R"({"window":"week","max_uploads":50})"});
    web.Override("POST", "/blocked", FakeReply{.status = 403, .body = R"({"error":"key blocked"})"});
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL()), Replay("g2", 200, replays.BaseURL())});
    SetStorages({WebStorage("Quota", "/quota"), WebStorage("Blocked", "/blocked"), FolderStorage("Folder")});
    std::optional<RunReport> report;
    MakeUploader();
    // The finished run carries its report as the payload. A payload of another type would make
    // any_cast throw, so the type belongs to what is tested here.
    const Subscription reporting = uploader->EventManager.Subscribe(
        std::string(kUploadCompleted),
        [&](const Payload& payload) { report = std::any_cast<RunReport>(payload); },
        true);
    RunAndWait();
    EXPECT_EQ(web.RequestsTo("POST", "/quota").size(), 1u) << "the second replay waits for the quota";
    EXPECT_EQ(web.RequestsTo("POST", "/blocked").size(), 1u) << "the second replay is not sent to a blocked key";
    ASSERT_TRUE(report.has_value());
    // Both replays went into the folder. The other two storages do not count as places where
    // something was stored.
    EXPECT_EQ(report->stored, 2);
    EXPECT_EQ(report->storages, std::vector<std::string>{"Folder"});
    // The blocked storage is listed as one failure for 2 replays although a single post was made:
    // the replay held back because of the first 403 is counted as well.
    ASSERT_EQ(report->failures.size(), 1u);
    EXPECT_EQ(FailureMessage(report->failures[0]),
              "2 replays could not be stored in Blocked: 403 Forbidden: key blocked");
    // A storage with a used-up quota appears under waiting and not under failures, with the time
    // of the next try in its reason.
    ASSERT_EQ(report->waiting.size(), 1u);
    EXPECT_EQ(report->waiting[0].storage, "Quota");
    EXPECT_TRUE(report->waiting[0].reason.starts_with("upload quota reached (50 per week); next try on "))
        << report->waiting[0].reason;

    RunAndWait();
    EXPECT_EQ(web.RequestsTo("POST", "/blocked").size(), 1u) << "held back until its settings are saved again";
    // Saved again (new records): the blocked storage tries again; the quota still holds.
    SetStorages({WebStorage("Quota", "/quota"), WebStorage("Blocked", "/blocked"), FolderStorage("Folder")});
    RunAndWait();
    EXPECT_EQ(web.RequestsTo("POST", "/blocked").size(), 2u);
    // Saving the settings lifts the block but not the quota, which depends on time.
    EXPECT_EQ(web.RequestsTo("POST", "/quota").size(), 1u);

    // A restart: a new uploader over the reopened history still holds the quota back.
    uploader.reset();
    uploadHistory = UploadHistory::Open(db);
    // Nothing in memory is left from the earlier uploader, so the end of the quota must come from
    // the database.
    MakeUploader();
    RunAndWait();
    EXPECT_EQ(web.RequestsTo("POST", "/quota").size(), 1u);
}

// The noun follows the number, and several storage names are joined with a comma and a space.
TEST(RunReportTest, Messages)
{
    EXPECT_EQ(StoredMessage(3, {"FileSystem", "Ballchasing"}), "3 replays stored in FileSystem, Ballchasing");
    EXPECT_EQ(StoredMessage(1, {"FileSystem"}), "1 replay stored in FileSystem");
    EXPECT_EQ(FailureMessage({.storage = "Ballchasing", .replays = 2, .reason = "invalid API key"}),
              "2 replays could not be stored in Ballchasing: invalid API key");
    EXPECT_EQ(FailureMessage({.storage = "Web", .replays = 1, .reason = "x"}),
              "1 replay could not be stored in Web: x");
}

TEST_F(UploaderTest, RunReturnsAtOnceAndStartsOnItsTask)
{
    // Starts as the id that stands for no thread, so the first check below also proves that the
    // handler ran.
    std::atomic<std::thread::id> startedOn{};
    AddAccount(0, "Bob", {});
    SetStorages({});
    MakeUploader();
    const Subscription starting = uploader->EventManager.Subscribe(
        std::string(kUploadStarted), [&](const Payload&) { startedOn = std::this_thread::get_id(); }, true);
    uploader->Run();
    uploader->Wait();
    EXPECT_NE(startedOn.load(), std::thread::id{});
    // The start handler must not run on the caller's thread, because a slow handler would then
    // block whoever asked for the run.
    EXPECT_NE(startedOn.load(), std::this_thread::get_id());
    EXPECT_EQ(events.Entries().front(), "upload_started");
}

TEST_F(UploaderTest, LooperStartRunsAnUploadWhenUploadOnLaunchIsOn)
{
    appConfig->BehaviorConfig.UploadOnLaunch.Store(true);
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload")});
    MakeUploader();
    // Start() only queues the work; the manual queue runs it when the test drains it.
    uploader->Start();
    queue.Drain(); // the start happens on the UI thread
    EXPECT_TRUE(Eventually([&] { return events.Count("upload_completed") == 1; }));
    // Stopped before waiting, so that the looper does not go on after its first run.
    uploader->Stop();
    uploader->Wait();
    EXPECT_EQ(web.RequestsTo("POST", "/upload").size(), 1u);
}

TEST_F(UploaderTest, LooperStartDoesNotRunWhenUploadOnLaunchIsOff)
{
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload")});
    MakeUploader();
    uploader->Start();
    queue.Drain();
    // Waits until the looper is really running; checking for the absence of events earlier would
    // prove nothing.
    EXPECT_TRUE(Eventually([&] { return uploader->Looper.IsRunning(); }));
    uploader->Stop();
    uploader->Wait();
    EXPECT_TRUE(events.Entries().empty());
}

// The hour between two stores is real here, so the test can end in time only if destroying the
// uploader cuts the pause short.
TEST_F(UploaderTest, DestroyingTheUploaderEndsARunInItsPause)
{
    AddAccount(0, "Bob", {Replay("g1", 100, replays.BaseURL()), Replay("g2", 200, replays.BaseURL())});
    SetStorages({WebStorage("Web", "/upload")});
    MakeUploader(std::chrono::hours(1));
    uploader->Run();
    // After the first post the run has one more replay for the same service and has to pause
    // before it.
    ASSERT_TRUE(Eventually([&] { return web.RequestsTo("POST", "/upload").size() == 1; }));
    uploader.reset(); // returns once the run has seen the stop
    EXPECT_EQ(web.RequestsTo("POST", "/upload").size(), 1u);
    // A run that is broken off still removes its downloaded files.
    EXPECT_EQ(EntriesIn(dir / "tmp"), 0u);
}

psyclient::MatchEntry
ReplayOf(const std::string& guid, std::int64_t stamp, std::int64_t playlist, const std::string& base)
{
    // Replay() sets playlist 11 for all matches; this replaces it with the given one.
    psyclient::MatchEntry e = Replay(guid, stamp, base);
    e.Match.Playlist = playlist;
    return e;
}

// Returns a changed copy and leaves the given record alone. Without a list of playlists the
// storage takes every match, and without `keep` nothing is moved out of its folder.
config::StoragePtr Choosing(config::StoragePtr storage,
                            std::optional<std::vector<int>> playlists,
                            std::optional<config::StorageKeep> keep = std::nullopt)
{
    config::StorageConfig c = *storage;
    c.Playlists = std::move(playlists);
    c.Keep = keep;
    return std::make_shared<const config::StorageConfig>(c);
}

TEST_F(UploaderTest, AStorageTakesOnlyItsChosenPlaylistsAndAMatchNoStorageTakesIsNotDownloaded)
{
    TempDir own;
    uploadHistory = UploadHistory::Open(own.Path() / "history.db");
    ASSERT_NE(uploadHistory, nullptr);
    const std::string base = replays.BaseURL();
    // The playlists are 11, 0, 13 and 6. The web storage's list contains 11 and 13, the folder's
    // 11, 13 and 6, and 0 is in neither, so the casual match has nowhere to go.
    auto account = AddAccount(0,
                              "Bob",
                              {ReplayOf("doubles", 400, 11, base),
                               ReplayOf("casual", 300, 0, base),
                               ReplayOf("standard", 200, 13, base),
                               ReplayOf("private", 100, 6, base)});
    // The web service takes the ranked playlists, the folder the two ranked team modes and private matches.
    SetStorages({Choosing(WebStorage("Web", "/upload"), std::vector<int>{10, 11, 13, 27, 28, 29, 30}),
                 Choosing(FolderStorage("Folder"), std::vector<int>{11, 13, 6})});
    MakeUploader();
    RunAndWait();
    // The second run must change nothing: the stored matches are in the caches, and the ones not
    // chosen must not be recorded again.
    RunAndWait();

    EXPECT_EQ(replays.CountOf("GET", "/r/casual.replay"), 0u) << "no storage takes it: never downloaded";
    std::vector<std::string> posted;
    for (const auto& post : web.RequestsTo("POST", "/upload")) {
        posted.push_back(post.parts.at(0).content);
    }
    EXPECT_EQ(posted, (std::vector<std::string>{"bytes of doubles", "bytes of standard"}));
    EXPECT_EQ(EntriesIn(dir / "folder"), 3u);
    EXPECT_EQ(CacheOf("Web"), (std::vector<std::string>{"doubles", "standard"}));
    EXPECT_EQ(CacheOf("Folder"), (std::vector<std::string>{"doubles", "standard", "private"}));
    // The casual match is missing here because no storage took it; one storage is enough for the
    // others to count as sent.
    EXPECT_EQ(account->HistorySended(), (std::vector<std::string>{"doubles", "standard", "private"}));

    const struct
    {
        const char* guid;
        const char* storage;
        ReplayState state;
    } expected[] = {
        {"casual", "Web", ReplayState::NotChosen},
        {"casual", "Folder", ReplayState::NotChosen},
        {"private", "Web", ReplayState::NotChosen},
        {"private", "Folder", ReplayState::Stored},
        {"doubles", "Web", ReplayState::Stored},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(std::string(row.guid) + " in " + row.storage);
        const auto entry = uploadHistory->Find(0, row.guid, row.storage);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(StateName(entry->state), StateName(row.state));
        // A match that was not chosen gets its row in the first run, and the second leaves the
        // count at 1.
        EXPECT_EQ(entry->attempts, 1) << "said once, not once per run";
    }
    // The printed columns are separated by tabs, so this finds playlist, storage and state next to
    // each other in one row.
    const std::string printed = FormatHistory(uploadHistory->All(), false);
    EXPECT_NE(printed.find("\tCasual\tWeb\tnot chosen\t"), std::string::npos) << printed;
    // Nothing it did not choose counts against the storage.
    auto report = uploadHistory->All();
    EXPECT_TRUE(std::none_of(
        report.begin(), report.end(), [](const HistoryEntry& e) { return e.state == ReplayState::Failed; }));
}

// The files the runs wrote into `folder`, by match, as the history names them.
std::map<std::string, fs::path>
WrittenFiles(const UploadHistory& history, const fs::path& folder, const std::vector<std::string>& guids)
{
    std::map<std::string, fs::path> files;
    for (const auto& guid : guids) {
        // Looks at account 0 and the storage named Folder. A match without a row or without a file
        // name is left out, so callers check the size of the result.
        if (auto entry = history.Find(0, guid, "Folder"); entry && !entry->fileName.empty()) {
            files[guid] = folder / entry->fileName;
        }
    }
    return files;
}

std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        names.push_back(e.path().filename().string());
    }
    // The order of a directory listing is not defined, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// A run with an upload history, a folder storage's folder and a trash of its own.
class FolderKeepTest : public UploaderTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes first, since it sets up the configuration and the folders that
        // the rest builds on.
        UploaderTest::SetUp();
        uploadHistory = UploadHistory::Open(own.Path() / "history.db");
        ASSERT_NE(uploadHistory, nullptr);
        fs::create_directories(folder);
    }

    TempDir own;
    // The members of the base class are complete when these initialisers run, so the server
    // already has its address and `dir` its path.
    const std::string base = replays.BaseURL();
    const fs::path folder = dir / "folder";
    const fs::path trash = dir / "Trash";
};

// Three runs over the same folder: the first stores five replays and keeps all, the second may
// keep only the newest, and the third starts from a cache that lacks the trashed ones. A file may
// be moved only if a run wrote it and it is still the same file.
TEST_F(FolderKeepTest, KeepingTheNewestMovesOnlyUnchangedFilesItWroteToTheTrash)
{
    WriteFile((folder / "foreign.replay").string(), "the user's own");
    std::vector<psyclient::MatchEntry> history;
    for (int i = 1; i <= 5; ++i) {
        // The stamps rise with the number, so g5 is the newest of the first five.
        history.push_back(Replay("g" + std::to_string(i), i * 100, base));
    }
    auto account = AddAccount(0, "Bob", history);
    SetStorages({FolderStorage("Folder")});
    // Sends removed replays to a trash inside the test's folder, and is passed to each uploader
    // built here.
    auto edit = [&](UploaderOptions& o) { o.trashFolder = trash.string(); };
    MakeUploader(0ms, edit);
    RunAndWait();
    auto written = WrittenFiles(*uploadHistory, folder, {"g1", "g2", "g3", "g4", "g5"});
    ASSERT_EQ(written.size(), 5u);
    EXPECT_FALSE(fs::exists(trash)) << "keeping all is the default";

    // The user renames one, changes one and replaces one with a file of the same size and time.
    fs::rename(written["g1"], folder / "my best goal.replay");
    // Appending changes the size of g2's file, so it no longer matches what the run wrote.
    std::ofstream(written["g2"], std::ios::app) << " edited";
    const auto time3 = fs::last_write_time(written["g3"]);
    const std::string bytes3 = ReadFile(written["g3"]);
    // Removed and written again, so the path holds a new file. Name, size, content and time are
    // all as before, so something else has to tell it from the one that was stored.
    fs::remove(written["g3"]);
    WriteFile(written["g3"].string(), bytes3);
    fs::last_write_time(written["g3"], time3);

    // Now only the newest replay is kept, and a new match comes.
    SetStorages({Choosing(FolderStorage("Folder"), std::nullopt, config::StorageKeep{.Newest = 1, .Days = 0})});
    history.push_back(Replay("g6", 600, base));
    // The five earlier matches are still listed but are in the cache, so this run stores only g6.
    account->Player->MatchHistory = history;
    LogCapture logs;
    MakeUploader(0ms, edit);
    RunAndWait();

    const auto newest = WrittenFiles(*uploadHistory, folder, {"g6"}).at("g6");
    // g6 stays as the newest. Of the older ones, the renamed g1, the edited g2 and the replaced g3
    // stay because they are now the user's files, so only g4 and g5 may go.
    EXPECT_EQ(Names(folder), ([&] {
                  std::vector<std::string> v = {"foreign.replay",
                                                "my best goal.replay",
                                                written["g2"].filename().string(),
                                                written["g3"].filename().string(),
                                                newest.filename().string()};
                  std::sort(v.begin(), v.end());
                  return v;
              }()));
    // The file names come from the history and not from the test, so the expected list is sorted
    // like the one read from disk.
    std::vector<std::string> trashed = {written["g4"].filename().string(), written["g5"].filename().string()};
    std::sort(trashed.begin(), trashed.end());
    EXPECT_EQ(Names(trash / "files"), trashed);
    for (const auto& guid : {"g4", "g5"}) {
        SCOPED_TRACE(guid);
        // The trash keeps the file under `files` and a note of the same name plus `.trashinfo`
        // under `info`. The note holds the original path, which is what a restore needs.
        const auto info = ReadTrashInfo(trash / "info" / (written[guid].filename().string() + ".trashinfo"));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->path, written[guid].string());
        EXPECT_EQ(ReadFile(trash / "files" / written[guid].filename()), "bytes of " + std::string(guid));
        const auto entry = uploadHistory->Find(0, guid, "Folder");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(StateName(entry->state), "moved to trash");
        // The link is emptied, since the file is no longer at its old place.
        EXPECT_TRUE(entry->link.empty());
        EXPECT_TRUE(logs.Contains("Moved a replay to the trash"));
    }
    EXPECT_NE(FormatHistory(uploadHistory->All(), false).find("\tFolder\tmoved to trash\tin the trash as "),
              std::string::npos);
    // Only the unchanged file it wrote is still known to it; the others are the user's now.
    EXPECT_EQ(uploadHistory->WrittenInto("Folder", folder.string()).size(), 1u);

    // A later run neither brings the trashed replays back nor touches the user's files, even with a
    // cache that forgot them.
    WriteFile(cachePath(appConfig->Files().UploadedFile, "Folder"), "g1\ng2\ng3\ng6\n");
    // Drops the downloads of the first two runs, so the count below belongs to the third alone.
    replays.ClearRequests();
    MakeUploader(0ms, edit);
    RunAndWait();
    // The cache has no line for g4, so only the history row that says it was moved to the trash
    // can keep it from being fetched again.
    EXPECT_EQ(replays.CountOf("GET", "/r/g4.replay"), 0u);
    EXPECT_EQ(Names(trash / "files"), trashed);
    EXPECT_TRUE(fs::exists(folder / "foreign.replay"));
    EXPECT_TRUE(fs::exists(folder / "my best goal.replay"));
}

// Age is taken from the time of the match and not from the file, since all three files are written
// during this run.
TEST_F(FolderKeepTest, KeepingTheLastDaysMovesOnlyReplaysPlayedBeforeThem)
{
    WriteFile((folder / "old foreign.replay").string(), "the user's own");
    // 400 days old and far past the limit, yet it has to stay because no run wrote it.
    fs::last_write_time(folder / "old foreign.replay", fs::file_time_type::clock::now() - std::chrono::days(400));
    const std::int64_t now = UnixNow();
    const std::int64_t day = 86400;
    // Stamps in milliseconds, as the game writes them.
    AddAccount(0,
               "Bob",
               {Replay("today", now * 1000, base),
                Replay("lastweek", (now - 7 * day) * 1000, base),
                Replay("twomonthsago", (now - 60 * day) * 1000, base)});
    // A 0 switches one of the two rules off: here the number of replays is not limited and only
    // the 30 days count. Seven days are within them, sixty are not.
    SetStorages({Choosing(FolderStorage("Folder"), std::nullopt, config::StorageKeep{.Newest = 0, .Days = 30})});
    MakeUploader(0ms, [&](UploaderOptions& o) { o.trashFolder = trash.string(); });
    RunAndWait();

    const auto written = WrittenFiles(*uploadHistory, folder, {"today", "lastweek", "twomonthsago"});
    // All three are stored first, even the one that is already too old; it is moved away
    // afterwards in the same run.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_TRUE(fs::exists(written.at("today")));
    EXPECT_TRUE(fs::exists(written.at("lastweek")));
    EXPECT_FALSE(fs::exists(written.at("twomonthsago")));
    EXPECT_TRUE(fs::exists(folder / "old foreign.replay"));
    // The trash must hold this one file and nothing else, which also shows that the old foreign
    // file was not moved there.
    EXPECT_EQ(Names(trash / "files"), std::vector<std::string>{written.at("twomonthsago").filename().string()});
    EXPECT_EQ(StateName(uploadHistory->Find(0, "twomonthsago", "Folder")->state), "moved to trash");
    EXPECT_EQ(StateName(uploadHistory->Find(0, "today", "Folder")->state), "stored");
}

} // namespace
} // namespace orbisend::upload
