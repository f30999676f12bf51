#include "core/upload/uploader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/common/file_store.h"
#include "core/common/logger.h"
#include "core/upload/download.h"
#include "core/upload/upload_cache.h"

namespace orbisend::upload {

namespace {

bool FakeUploadOn()
{
    const char* value = std::getenv("FAKE_UPLOAD");
    return value != nullptr && std::strcmp(value, "true") == 0;
}

} // namespace

// One run's progress, owned by the run's background task.
struct Uploader::RunState
{
    size_t total = 0;     // replays of all taking-part accounts when the body began
    size_t processed = 0; // replays started so far, over all accounts
    std::int64_t accountCount = 0;
    std::string uploadedFile;
    // Storages whose missing setting was already reported in this run.
    std::set<std::string> reportedUnready;
    // Cache files written since the last flush.
    std::set<std::string> unflushedCaches;
};

// The replay's file, downloaded at most once per replay, on the first storage that needs it. A failed
// download remembers nothing, so the next storage tries again. The file goes with this object.
class Uploader::ReplayDownload
{
public:
    ReplayDownload(std::string replayUrl, const TransferLimits& transferLimits, std::string folder)
        : url(std::move(replayUrl))
        , limits(transferLimits)
        , tempFolder(std::move(folder))
    {
    }

    Result<std::string> Get()
    {
        if (file) {
            return file->Path();
        }
        log::Debug("Downloading file for the first time in this loop", {{"url", url}});
        auto downloaded = downloadFile(url, limits, tempFolder);
        if (!downloaded) {
            return Fail(downloaded.error());
        }
        file.emplace(std::move(*downloaded));
        return file->Path();
    }

private:
    std::string url;
    TransferLimits limits;
    std::string tempFolder;
    std::optional<TempReplayFile> file;
};

Uploader::Uploader(config::AppConfig& config, manager::AccountManager& manager, UploaderOptions uploaderOptions)
    : appConfig(config)
    , accountManager(manager)
    , options(std::move(uploaderOptions))
    , EventManager(options.uiQueue ? options.uiQueue : ProcessUiQueue())
    , Looper(
          options.loopPeriod,
          [this] { Run(); },
          // Read once, here: the setting decides for the life of this uploader.
          config.BehaviorConfig.UploadOnLaunch.Get() ? std::function<void()>([this] { Run(); })
                                                     : std::function<void()>(),
          {},
          Nanos::zero(),
          options.loopJitter,
          options.uiQueue ? options.uiQueue : ProcessUiQueue())
{
    FuncDebug();
}

Uploader::~Uploader()
{
    Looper.Stop();
    std::list<Task> running;
    {
        std::lock_guard lock(tasksMu);
        stopping = true;
        running.swap(tasks);
    }
    for (auto& task : running) {
        task.thread.request_stop();
    }
    for (auto& task : running) {
        if (task.thread.joinable()) {
            task.thread.join();
        }
    }
}

std::unique_ptr<Uploader>
NewUploader(config::AppConfig& appConfig, manager::AccountManager& accountManager, UploaderOptions options)
{
    return std::make_unique<Uploader>(appConfig, accountManager, std::move(options));
}

void Uploader::Run()
{
    FuncDebug();
    std::list<Task> finished;
    std::lock_guard lock(tasksMu);
    if (stopping) {
        return;
    }
    // Reap the tasks that have ended, so the list stays short over a long session.
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load()) {
            auto next = std::next(it);
            finished.splice(finished.end(), tasks, it);
            it = next;
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::jthread([this, done](std::stop_token stop) {
                             runTask(stop);
                             done->store(true);
                         }),
                         done});
    // `finished` joins its (already ended) threads as it goes out of scope.
}

void Uploader::Wait()
{
    for (;;) {
        std::list<Task> current;
        {
            std::lock_guard lock(tasksMu);
            if (tasks.empty()) {
                return;
            }
            current.swap(tasks);
        }
        for (auto& task : current) {
            if (task.thread.joinable()) {
                task.thread.join();
            }
        }
    }
}

void Uploader::runTask(std::stop_token stop)
{
    // Held only while the run starts: the "upload_started" handlers (which refresh every account's match
    // history over the network) and the first progress value. Overlapping bodies are kept apart by
    // lockInUpload instead.
    std::unique_lock startLock(lockInRunStart, std::try_to_lock);
    if (!startLock.owns_lock()) {
        log::Debug("Duplicate Run at the same time, skipping");
        return;
    }
    EventManager.Notify(std::string(kUploadStarted));
    EventManager.Notify(std::string(kUploadProgress), 0.0);
    startLock.unlock();
    runBody(stop);
}

std::vector<std::unique_ptr<UploadStorage>> Uploader::getStorages(std::stop_token stop) const
{
    FuncDebug();
    StorageOptions storageOptions = options.storage;
    storageOptions.limits.stop = stop;
    storageOptions.ballchasingName = appConfig.Predefined().Ballchasing.Name;
    storageOptions.zandorName = appConfig.Predefined().Zandor.Name;
    std::vector<std::unique_ptr<UploadStorage>> out;
    for (const config::StoragePtr& storage : appConfig.StorageSettings.Get()) {
        if (storage && storage->SendReplay) {
            out.push_back(NewStorage(storage, storageOptions));
        }
    }
    return out;
}

void Uploader::runBody(std::stop_token stop)
{
    FuncDebug();
    RunState run;
    run.uploadedFile = appConfig.Files().UploadedFile;
    run.accountCount = static_cast<std::int64_t>(appConfig.AccountSettings.Get().size());

    // The account marked unused is never uploaded for: it only serves to ask who is online.
    std::vector<manager::AccountPtr> accounts;
    for (auto& account : accountManager.GetAll()) {
        if (!account || !account->Player) {
            continue;
        }
        if (account->IsUnused) {
            log::Debug("Skipping the unused account", {{"Account", account->AccountName()}});
            continue;
        }
        run.total += account->Player->History().size();
        accounts.push_back(std::move(account));
    }
    for (const auto& account : accounts) {
        if (stop.stop_requested()) {
            return;
        }
        processAccount(account, run, stop);
    }
    if (stop.stop_requested()) {
        return;
    }
    EventManager.Notify(std::string(kUploadCompleted));
}

void Uploader::processAccount(const manager::AccountPtr& account, RunState& run, std::stop_token stop)
{
    FuncDebug();
    std::unique_lock uploadLock(lockInUpload, std::try_to_lock);
    if (!uploadLock.owns_lock()) {
        log::Debug("Duplicate upload request at the same time, skipping");
        return;
    }
    const auto storages = getStorages(stop);
    auto replays = account->Player->History();
    const bool olderFirst = appConfig.BehaviorConfig.UploadOlderFirst.Get();
    std::stable_sort(replays.begin(), replays.end(), [olderFirst](const auto& a, const auto& b) {
        return olderFirst ? a.Match.RecordStartTimestamp < b.Match.RecordStartTimestamp
                          : a.Match.RecordStartTimestamp > b.Match.RecordStartTimestamp;
    });

    TransferLimits limits = options.storage.limits;
    limits.stop = stop;
    // Stores and cache lines are written without waiting for the disk; make them last once per account,
    // whichever way it ends: stores first, so a cache never names a replay a crash could still take.
    struct Flusher
    {
        const std::vector<std::unique_ptr<UploadStorage>>& storages;
        RunState& run;
        ~Flusher()
        {
            for (const auto& storage : storages) {
                if (auto flushed = storage->Flush(); !flushed) {
                    log::Error("Upload error:", {{"err", flushed.error()}, {"Storage", storage->GetConfig().Name}});
                }
            }
            if (run.unflushedCaches.empty()) {
                return;
            }
            for (const auto& path : run.unflushedCaches) {
                if (auto flushed = FlushPath(path); !flushed) {
                    log::Error("Error while saving the upload cache file:", {{"err", flushed.error()}});
                }
            }
            run.unflushedCaches.clear();
            (void)FlushPath(std::filesystem::path(run.uploadedFile).parent_path().string());
        }
    } flusher{storages, run};
    for (const auto& replay : replays) {
        if (stop.stop_requested()) {
            return;
        }
        ++run.processed;
        {
            ReplayDownload download(replay.ReplayUrl, limits, options.tempFolder);
            for (size_t i = 0; i < storages.size() && !stop.stop_requested(); ++i) {
                serveStorage(*storages[i], i, storages.size(), account, replay, download, run, stop);
            }
        } // the temporary file goes here, whatever happened to it
        EventManager.Notify(std::string(kReplayUploaded));
    }
    log::Info("Upload complete", {{"Player", account->AccountName()}});
    EventManager.Notify(std::string(kUploadProgress), -1.0);
    EventManager.Notify(std::string(kUploadPlayerCompleted));
}

void Uploader::serveStorage(UploadStorage& storage,
                            size_t storageIndex,
                            size_t storageCount,
                            const manager::AccountPtr& account,
                            const psyclient::MatchEntry& replay,
                            ReplayDownload& download,
                            RunState& run,
                            std::stop_token stop)
{
    FuncDebug();
    const double denominator = static_cast<double>(storageCount) * static_cast<double>(run.total);
    const double progress = denominator > 0 ? (static_cast<double>(run.processed) * static_cast<double>(storageCount)
                                               + static_cast<double>(storageIndex))
                                                  / denominator
                                            : 0.0;
    EventManager.Notify(std::string(kUploadProgress), progress);

    const config::StorageConfig& config = storage.GetConfig();
    if (!config.SendReplay) {
        return;
    }
    const std::string& guid = replay.Match.MatchGUID;
    UploadCache cache = LoadUploadedCache(config.Name, run.accountCount, run.uploadedFile);
    if (auto touched = cache.Touch(); !touched) {
        log::Error("Error while updating the upload cache file:", {{"err", touched.error()}});
        return;
    }
    const auto saveCache = [&cache, &run] {
        run.unflushedCaches.insert(cache.Path());
        if (auto saved = cache.SaveIfChanged(); !saved) {
            log::Error("Error while saving the upload cache file:", {{"err", saved.error()}});
        }
    };
    if (FakeUploadOn()) {
        log::Debug("FAKE UPLOAD - ",
                   {{"Account", account->AccountName()}, {"Storage", config.Name}, {"matchGUID", guid}});
        account->AddToMatchHistory(guid);
        return;
    }
    if (cache.Contains(guid)) {
        log::Debug("Skipping replay as it was already uploaded", {{"Storage", config.Name}});
        account->AddToMatchHistory(guid);
        saveCache();
        return;
    }
    // A storage that cannot work (its service address unset) fails for every replay alike: say so once
    // per run, and download nothing for it.
    if (auto ready = storage.Ready(); !ready) {
        if (run.reportedUnready.insert(config.Name).second) {
            log::Error("Upload error:", {{"err", ready.error()}, {"Storage", config.Name}});
        }
        return;
    }
    auto file = download.Get();
    if (!file) {
        log::Error("Download error before upload:", {{"err", file.error()}});
        return;
    }
    log::Debug("Uploading replay", {{"matchGUID", guid}, {"filePath", *file}});
    ReplayUpload replayUpload;
    replayUpload.PlayerName = account->Player->Name();
    if (const auto id = account->Player->ID()) {
        replayUpload.PlayerID = id->String();
    }
    replayUpload.Replay = replay;
    if (auto stored = storage.UploadReplay(*file, replayUpload); !stored) {
        log::Error("Upload error:", {{"err", stored.error()}, {"Storage", config.Name}});
    } else {
        run.unflushedCaches.insert(cache.Path());
        if (auto added = cache.Add(guid); !added) {
            log::Error("Error while saving the upload cache file:", {{"err", added.error()}});
        }
        account->AddToMatchHistory(guid);
    }
    (void)SleepFor(options.pauseAfterStore, stop);
    saveCache();
}

} // namespace orbisend::upload
