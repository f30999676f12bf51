#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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
#include "core/upload/upload_storage.h"

namespace orbisend::upload {

// Events on the uploader's bus.
// A run is starting; published from the run's background task before anything else of the run. The
// payload is the run's std::stop_token: handlers that fetch over the network stop with the run.
inline constexpr std::string_view kUploadStarted = "upload_started";
// double: 0 at the start of a run, the fraction done before each storage is served, -1 after each account.
inline constexpr std::string_view kUploadProgress = "upload_progress";
// After each replay was offered to every storage.
inline constexpr std::string_view kReplayUploaded = "replay_uploaded";
// After each account.
inline constexpr std::string_view kUploadPlayerCompleted = "upload_player_completed";
// After the last account.
inline constexpr std::string_view kUploadCompleted = "upload_completed";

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

    // Starts a run on a background task and returns at once. A run that would start while another runs
    // is skipped ("Duplicate Run at the same time, skipping") and publishes nothing.
    void Run();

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

    void runTask(std::stop_token stop);
    void runBody(std::stop_token stop);
    void processAccount(const manager::AccountPtr& account, RunState& run, std::stop_token stop);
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
    // Held for a whole run, from "upload_started" to "upload_completed"; only ever tried. One run at a
    // time keeps each run's events, progress and summary its own.
    std::mutex lockInUpload;
    TaskGroup tasks;

public:
    // Declared last: destroyed first, so no tick can start a run on a half-destroyed uploader.
    orbisend::Looper Looper;
};

std::unique_ptr<Uploader>
NewUploader(config::AppConfig& appConfig, manager::AccountManager& accountManager, UploaderOptions options = {});

} // namespace orbisend::upload
