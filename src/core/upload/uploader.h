#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common/event_manager.h"
#include "core/common/looper.h"
#include "core/common/task_group.h"
#include "core/common/ui_queue.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "core/upload/ballchasing.h"
#include "core/upload/history.h"
#include "core/upload/match_records.h"
#include "core/upload/upload_storage.h"

namespace orbisend::upload {

// Events on the uploader's bus.
// A run is starting; published from the run's background task before anything else of the run. The
// payload is the run's std::stop_token: handlers that fetch over the network stop with the run.
inline constexpr std::string_view kUploadStarted = "upload_started";
// double: 0 at the start of a run, the fraction done before each storage is served, -1 after each account.
inline constexpr std::string_view kUploadProgress = "upload_progress";
// After each replay was offered to every storage; the payload is a ReplayDone.
inline constexpr std::string_view kReplayUploaded = "replay_uploaded";
// After each account.
inline constexpr std::string_view kUploadPlayerCompleted = "upload_player_completed";
// After the last account; the payload is the run's RunReport.
inline constexpr std::string_view kUploadCompleted = "upload_completed";
// A newly kept ranked match moved its player to another tier or division; the payload is a RankChange.
inline constexpr std::string_view kRankChanged = "rank_changed";

// Which replay "replay_uploaded" is about.
struct ReplayDone
{
    std::int64_t account = 0;
    std::string matchGuid{};
};

// What one run did, for the window's status line and the tray's notices.
struct RunReport
{
    // A storage that could not take some replays: how many, and the first reason.
    struct Trouble
    {
        std::string storage;
        int replays = 0;
        std::string reason;
    };
    int stored = 0;                    // distinct replays that reached some storage in this run
    std::vector<std::string> storages; // the storages that took any, in list order
    std::vector<Trouble> failures;     // failed or refused, per storage in list order
    std::vector<Trouble> waiting;      // held back by the service (quota, rate limit)
    std::int64_t finishedAt = 0;       // Unix seconds
};

// "3 replays stored in FileSystem, Ballchasing" ("1 replay ..." for one).
std::string StoredMessage(int replays, const std::vector<std::string>& storages);
// "2 replays could not be stored in Ballchasing: invalid API key" ("1 replay ..." for one).
std::string FailureMessage(const RunReport::Trouble& trouble);

struct UploaderOptions
{
    // The bus's and the looper's UI queue; empty: the process queue.
    UiQueue uiQueue{};
    // The pause between two attempted stores on the same web service, which bounds the request rate to
    // each service; a folder store or a store on another service follows without it.
    std::chrono::milliseconds pauseAfterStore{std::chrono::seconds(1)};
    // Waits out such a pause; false when `stop` came first. Empty: a real wait.
    std::function<bool(std::chrono::milliseconds, std::stop_token)> pause{};
    // Every looper wait lasts period + a random amount below jitter.
    Nanos loopPeriod{std::chrono::seconds(2700)};
    Nanos loopJitter{std::chrono::seconds(900)};
    // Limits and helpers handed to the back ends (the run's stop token replaces limits.stop).
    StorageOptions storage{};
    // Folder of the temporary replay downloads; empty: the system's temporary folder.
    std::string tempFolder{};
    // Where each replay's fate is recorded; null: nowhere (the caches still decide what is stored).
    std::shared_ptr<UploadHistory> history{};
    // The waits between questions about a replay the service still processes, and when to give up
    // asking (the replay stays "processing").
    std::vector<std::chrono::seconds> statusBackoff{kStatusBackoff.begin(), kStatusBackoff.end()};
    std::chrono::seconds statusGiveUp{kStatusGiveUp};
    // Told on the run's task right after each lasting record of a stored replay: "history" (its row), then
    // "cache" (its line). For tests that end a run between the two; empty: nothing.
    std::function<void(std::string_view what)> afterWrite{};
    // The trash that folder storages kept to a size move their surplus replays into; empty: the user's home
    // trash.
    std::string trashFolder{};
};

// The upload pipeline: for every account it goes over the player's match history, downloads each replay
// at most once and hands it to every storage that is switched on, skipping what each storage's cache
// says it already has. Runs execute on background tasks; Run returns at once on any thread.
class Uploader final
{
public:
    Uploader(config::AppConfig& appConfig, manager::AccountManager& accountManager, UploaderOptions options = {});
    // Stops the looper, stops every run (transfers and pauses end early) and waits for them.
    ~Uploader();
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Starts a run on a background task and returns at once. Asked for while another run is busy, it is
    // remembered and starts as soon as that one ends (the game closed during a run: the match just played
    // is stored then, not at the next period); asked for again before that, it adds nothing ("Duplicate
    // Run at the same time, skipping"). A busy run's events stay its own.
    void Run();
    // A run for one replay of one account alone, asked for by the user: it goes to every storage that
    // does not have it, also where the service refused it before. No history refresh before it. Asked for
    // while a run is busy, it waits for that run's end (RetryQueued), as Run does.
    void Retry(std::int64_t account, std::string matchGuid);
    // A Retry of this match waits for the busy run to end.
    bool RetryQueued(std::int64_t account, const std::string& matchGuid) const;

    // The looper's operations: a run every 45 to 60 minutes while started (and one at each start when
    // UploadOnLaunch was on when the uploader was made).
    void Start() { Looper.Start(); }
    void Stop() { Looper.Stop(); }
    void Toggle(bool on) { Looper.Toggle(on); }

    // Back ends of the storages switched on, in list order.
    std::vector<std::unique_ptr<UploadStorage>> getStorages(std::stop_token stop = {}) const;

    // Waits until every run started so far has ended (tests, benchmarks).
    void Wait();
    // Stops the looper and every run, and waits up to `deadline` for them; false when a run is still
    // busy then (it goes on, and the uploader must not be destroyed under it). No run starts after it.
    bool Shutdown(std::chrono::milliseconds deadline);

private:
    struct RunState;
    class ReplayDownload;

    // A Retry's replay; none for a whole run.
    struct Only
    {
        std::int64_t account = 0;
        std::string matchGuid;
    };
    // Starts a task for a run (or a Retry's), or remembers it while a run is busy.
    void ask(std::optional<Only> only);
    // The task: the run it was started for, then each one asked for meanwhile, until none is left.
    void work(std::stop_token stop, std::optional<Only> only);
    // A Retry of this match is queued; queueMu held.
    bool queuedLocked(std::int64_t account, const std::string& matchGuid) const;
    void runTask(std::stop_token stop, std::optional<Only> only);
    // A replay a service took and still processes.
    struct Processing
    {
        std::int64_t account = 0;
        std::string matchGuid;
        config::StoragePtr storage;
        std::string replayId;
    };
    // Asks the services about the replays they still process until each is done or the time to ask is
    // up, on a task of its own, ended by quitting.
    void watchProcessing(std::stop_token stop, std::vector<Processing> pending);
    void runBody(std::stop_token stop, RunState& run);
    void processAccount(const manager::AccountPtr& account, RunState& run, std::stop_token stop);
    // Keeps each folder storage the run stored into to the size its keep rule allows.
    void keepFolders(RunState& run);
    // Keeps the match records of the account's fetched history and tells the rank changes they show.
    void keepRecords(const manager::AccountPtr& account, const std::vector<psyclient::MatchEntry>& replays);
    // Records what became of a replay in a storage, in the history and in the run's report.
    void record(RunState& run,
                const UploadStorage& storage,
                const manager::AccountPtr& account,
                const psyclient::MatchEntry& replay,
                ReplayState state,
                const StoreResult& stored,
                const std::optional<Error>& failure);
    void serveStorage(UploadStorage& storage,
                      size_t storageIndex,
                      size_t storageCount,
                      const manager::AccountPtr& account,
                      const psyclient::MatchEntry& replay,
                      ReplayDownload& download,
                      RunState& run,
                      std::stop_token stop);

    config::AppConfig& appConfig;
    manager::AccountManager& accountManager;
    UploaderOptions options;

public:
    orbisend::EventManager EventManager;

private:
    // Held for a whole run, from "upload_started" to "upload_completed". One run at a time keeps each
    // run's events, progress and summary its own.
    std::mutex lockInUpload;
    // What was asked for while a run's task works (busy): it goes on with them when its run ends, the
    // Retries first (the user waits for them), then one run. Guarded by queueMu.
    mutable std::mutex queueMu;
    bool busy = false;
    bool runQueued = false;
    std::vector<Only> retriesQueued;
    // Storages whose service refused the account or key, with the settings it was refused under: held
    // back until those settings are saved again (a new record). Guarded by lockInUpload.
    std::map<std::string, std::pair<config::StoragePtr, Error>> blocked;
    TaskGroup tasks;

public:
    // Declared last: destroyed first, so no tick can start a run on a half-destroyed uploader.
    orbisend::Looper Looper;
};

std::unique_ptr<Uploader>
NewUploader(config::AppConfig& appConfig, manager::AccountManager& accountManager, UploaderOptions options = {});

} // namespace orbisend::upload
