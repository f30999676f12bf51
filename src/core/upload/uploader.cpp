#include "core/upload/uploader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "core/common/file_store.h"
#include "core/common/logger.h"
#include "core/common/trash.h"
#include "core/upload/download.h"
#include "core/upload/file_name.h"
#include "core/upload/retention.h"
#include "core/upload/upload_cache.h"
#include "core/upload/website.h"

namespace orbisend::upload {

namespace {

bool FakeUploadOn()
{
    const char* value = std::getenv("FAKE_UPLOAD");
    return value != nullptr && std::strcmp(value, "true") == 0;
}

// A GUID is recorded as one line of a cache file: one with white space or control characters in it (or
// none at all) could never be found there again, so its replay would be stored by every run.
bool CleanToken(std::string_view guid)
{
    return !guid.empty() && std::none_of(guid.begin(), guid.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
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
    // When the last store was attempted on each web service (by address), for the pause between two.
    std::map<std::string, std::chrono::steady_clock::time_point> lastStoreOn;
    // A Retry's one replay.
    std::optional<Only> only;
    RunReport report;
    std::set<std::string> storedGuids;
    // Storages held back in this run, reported once each.
    std::set<std::string> heldBack;
    // Folder storages with a keep rule that stored a replay in this run, by name: kept to size at its end.
    std::map<std::string, config::StorageConfig> foldersToKeep;
    // Replays the services still process, asked about once the run is through.
    std::vector<Processing> processing;
};

namespace {

RunReport::Trouble& troubleOf(std::vector<RunReport::Trouble>& list, const std::string& storage, std::string reason)
{
    for (auto& trouble : list) {
        if (trouble.storage == storage) {
            return trouble;
        }
    }
    return list.emplace_back(RunReport::Trouble{.storage = storage, .replays = 0, .reason = std::move(reason)});
}

// Why a store failed, in a few words: the service's own where it gave any, else the innermost cause.
std::string ownWords(const Error& error)
{
    if (!error.Reason().empty()) {
        return error.Reason();
    }
    const Error* innermost = &error;
    while (innermost->Cause() != nullptr) {
        innermost = innermost->Cause();
    }
    return innermost->Text();
}

// One line, bounded: service text as the list's tooltip and the notices show it.
std::string shown(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return std::string(CutUtf8(text, 200));
}

// The state a failed store leaves, by how lasting its cause is.
ReplayState failedState(const Error& error)
{
    if (error.Is(uploaderr::kRefused)) {
        return ReplayState::Refused;
    }
    if (error.Is(uploaderr::kQuotaDay) || error.Is(uploaderr::kQuotaWeek) || error.Is(uploaderr::kRateLimited)) {
        return ReplayState::Waiting;
    }
    return ReplayState::Failed;
}

} // namespace

std::string StoredMessage(int replays, const std::vector<std::string>& storages)
{
    std::string text = std::to_string(replays) + (replays == 1 ? " replay stored in " : " replays stored in ");
    for (size_t i = 0; i < storages.size(); ++i) {
        text += (i == 0 ? "" : ", ") + storages[i];
    }
    return text;
}

std::string FailureMessage(const RunReport::Trouble& trouble)
{
    return std::to_string(trouble.replays)
           + (trouble.replays == 1 ? " replay could not be stored in " : " replays could not be stored in ")
           + trouble.storage + ": " + trouble.reason;
}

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
    tasks.RequestStop();
    tasks.JoinAll();
}

std::unique_ptr<Uploader>
NewUploader(config::AppConfig& appConfig, manager::AccountManager& accountManager, UploaderOptions options)
{
    return std::make_unique<Uploader>(appConfig, accountManager, std::move(options));
}

void Uploader::Run()
{
    FuncDebug();
    ask(std::nullopt);
}

void Uploader::Retry(std::int64_t account, std::string matchGuid)
{
    FuncDebug();
    ask(Only{account, std::move(matchGuid)});
}

bool Uploader::RetryQueued(std::int64_t account, const std::string& matchGuid) const
{
    std::lock_guard lock(queueMu);
    return queuedLocked(account, matchGuid);
}

bool Uploader::queuedLocked(std::int64_t account, const std::string& matchGuid) const
{
    return std::any_of(retriesQueued.begin(), retriesQueued.end(), [&](const Only& queued) {
        return queued.account == account && queued.matchGuid == matchGuid;
    });
}

void Uploader::ask(std::optional<Only> only)
{
    {
        std::lock_guard lock(queueMu);
        if (busy) {
            // A second run beside the busy one would find every account taken and could only disturb it:
            // reset the window's progress and take the first run's stores for its own. It follows instead.
            const bool queued = only ? !queuedLocked(only->account, only->matchGuid) : !std::exchange(runQueued, true);
            if (!queued) {
                log::Debug("Duplicate Run at the same time, skipping");
                return;
            }
            if (only) {
                retriesQueued.push_back(*only);
            }
            log::Debug("Run asked for during a run: it follows that one", {{"retry", only.has_value()}});
            return;
        }
        busy = true;
    }
    if (!tasks.Spawn([this, only](std::stop_token stop) { work(stop, only); })) {
        std::lock_guard lock(queueMu);
        busy = false; // shut down: nothing starts any more
    }
}

void Uploader::work(std::stop_token stop, std::optional<Only> only)
{
    for (;;) {
        runTask(stop, std::move(only));
        std::lock_guard lock(queueMu);
        if (stop.stop_requested()) {
            runQueued = false;
            retriesQueued.clear();
        }
        if (!retriesQueued.empty()) {
            only = std::move(retriesQueued.front());
            retriesQueued.erase(retriesQueued.begin());
        } else if (std::exchange(runQueued, false)) {
            only.reset();
        } else {
            busy = false;
            return;
        }
    }
}

void Uploader::Wait() { tasks.WaitIdle(); }

bool Uploader::Shutdown(std::chrono::milliseconds deadline)
{
    Looper.Stop();
    return tasks.StopAndJoin(deadline);
}

void Uploader::runTask(std::stop_token stop, std::optional<Only> only)
{
    // Only one task works at a time (ask): the lock is free, and guards what runs share.
    std::lock_guard runLock(lockInUpload);
    RunState run;
    run.only = std::move(only);
    // A retry works on the history the window shows: no refresh before it.
    if (!run.only) {
        EventManager.Notify(std::string(kUploadStarted), stop);
        if (stop.stop_requested()) {
            return;
        }
    }
    EventManager.Notify(std::string(kUploadProgress), 0.0);
    runBody(stop, run);
}

std::vector<std::unique_ptr<UploadStorage>> Uploader::getStorages(std::stop_token stop) const
{
    FuncDebug();
    StorageOptions storageOptions = options.storage;
    storageOptions.limits.stop = stop;
    storageOptions.ballchasingName = appConfig.Predefined().Ballchasing.Name;
    storageOptions.zandorName = appConfig.Predefined().Zandor.Name;
    if (!storageOptions.history) {
        storageOptions.history = options.history;
    }
    std::vector<std::unique_ptr<UploadStorage>> out;
    for (const config::StoragePtr& storage : appConfig.StorageSettings.Get()) {
        if (storage && storage->SendReplay) {
            out.push_back(NewStorage(storage, storageOptions));
        }
    }
    return out;
}

void Uploader::runBody(std::stop_token stop, RunState& run)
{
    FuncDebug();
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
        if (run.only && account->Id() != run.only->account) {
            continue;
        }
        run.total += run.only ? 1 : account->Player->History().size();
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
    keepFolders(run);
    run.report.finishedAt = UnixNow();
    EventManager.Notify(std::string(kUploadCompleted), run.report);
    if (!run.processing.empty() && options.history) {
        tasks.Spawn([this, pending = std::move(run.processing)](std::stop_token taskStop) mutable {
            watchProcessing(taskStop, std::move(pending));
        });
    }
}

void Uploader::watchProcessing(std::stop_token stop, std::vector<Processing> pending)
{
    FuncDebug();
    StorageOptions storageOptions = options.storage;
    storageOptions.limits.stop = stop;
    storageOptions.ballchasingName = appConfig.Predefined().Ballchasing.Name;
    storageOptions.zandorName = appConfig.Predefined().Zandor.Name;
    std::map<std::string, std::unique_ptr<Website>> services;
    const auto pause = options.pause ? options.pause : SleepFor;
    std::chrono::seconds waited{0};
    for (size_t round = 0; !pending.empty() && !options.statusBackoff.empty(); ++round) {
        const auto delay = options.statusBackoff[std::min(round, options.statusBackoff.size() - 1)];
        if (waited + delay > options.statusGiveUp) {
            break;
        }
        if (!pause(delay, stop)) {
            return;
        }
        waited += delay;
        std::erase_if(pending, [&](const Processing& replay) {
            auto& service = services[replay.storage->Name];
            if (!service) {
                service = std::make_unique<Website>(replay.storage, storageOptions);
            }
            auto status = service->ProcessingState(replay.replayId);
            if (!status) {
                log::Debug("Failed to ask for a replay's processing status:",
                           {{"err", status.error()}, {"Storage", replay.storage->Name}});
                return false;
            }
            ReplayState state;
            if (status->status == "ok") {
                state = ReplayState::Stored;
            } else if (status->status == "failed") {
                state = ReplayState::Failed;
                log::Warn("The service could not process a replay",
                          {{"Storage", replay.storage->Name}, {"matchGUID", replay.matchGuid}, {"reason", status->reason}});
            } else {
                return false;
            }
            if (auto set = options.history->SetState(replay.account,
                                                     replay.matchGuid,
                                                     replay.storage->Name,
                                                     state,
                                                     state == ReplayState::Failed ? shown(status->reason) : "");
                !set) {
                log::Warn("Failed to record in the upload history:", {{"err", set.error()}});
            }
            EventManager.Notify(std::string(kReplayUploaded), ReplayDone{replay.account, replay.matchGuid});
            return true;
        });
    }
    for (const Processing& replay : pending) {
        log::Info("The service is still processing a replay; no more asking",
                  {{"Storage", replay.storage->Name}, {"matchGUID", replay.matchGuid}});
    }
}

void Uploader::processAccount(const manager::AccountPtr& account, RunState& run, std::stop_token stop)
{
    FuncDebug();
    const auto storages = getStorages(stop);
    auto replays = account->Player->History();
    if (run.only) {
        std::erase_if(replays, [&](const auto& replay) { return replay.Match.MatchGUID != run.only->matchGuid; });
    } else {
        keepRecords(account, replays);
    }
    const bool olderFirst = appConfig.BehaviorConfig.UploadOlderFirst.Get();
    std::stable_sort(replays.begin(), replays.end(), [olderFirst](const auto& a, const auto& b) {
        return olderFirst ? a.Match.RecordStartTimestamp < b.Match.RecordStartTimestamp
                          : a.Match.RecordStartTimestamp > b.Match.RecordStartTimestamp;
    });

    TransferLimits limits = options.storage.limits;
    limits.stop = stop;
    // Stores, history rows and cache lines are written without waiting for the disk; make them last once
    // per account, whichever way it ends, in the order they were written: stores first, so a cache never
    // names a replay a power cut could still take, and the history's journal before the caches, so a
    // power cut never keeps a cache line whose history row it lost.
    struct Flusher
    {
        const std::vector<std::unique_ptr<UploadStorage>>& storages;
        RunState& run;
        const UploadHistory* history;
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
            if (history != nullptr) {
                const std::string journal = history->Path().string() + "-wal";
                if (auto flushed = FlushPath(journal); !flushed && !flushed.error().Is(errc::kNotExist)) {
                    log::Warn("Failed to save the upload history:", {{"err", flushed.error()}});
                }
            }
            for (const auto& path : run.unflushedCaches) {
                if (auto flushed = FlushPath(path); !flushed) {
                    log::Error("Error while saving the upload cache file:", {{"err", flushed.error()}});
                }
            }
            run.unflushedCaches.clear();
            (void)FlushPath(std::filesystem::path(run.uploadedFile).parent_path().string());
        }
    } flusher{storages, run, options.history.get()};
    for (const auto& replay : replays) {
        if (stop.stop_requested()) {
            return;
        }
        ++run.processed;
        if (!CleanToken(replay.Match.MatchGUID)) {
            log::Warn("Skipping a match whose GUID cannot be recorded",
                      {{"matchGUID", log::CutOutsideText(replay.Match.MatchGUID)}});
            EventManager.Notify(std::string(kReplayUploaded), ReplayDone{account->Id(), replay.Match.MatchGUID});
            continue;
        }
        {
            ReplayDownload download(replay.ReplayUrl, limits, options.tempFolder);
            for (size_t i = 0; i < storages.size() && !stop.stop_requested(); ++i) {
                serveStorage(*storages[i], i, storages.size(), account, replay, download, run, stop);
            }
        } // the temporary file goes here, whatever happened to it
        EventManager.Notify(std::string(kReplayUploaded), ReplayDone{account->Id(), replay.Match.MatchGUID});
    }
    log::Info("Upload complete", {{"Player", account->AccountName()}});
    EventManager.Notify(std::string(kUploadProgress), -1.0);
    EventManager.Notify(std::string(kUploadPlayerCompleted));
}

void Uploader::keepRecords(const manager::AccountPtr& account, const std::vector<psyclient::MatchEntry>& replays)
{
    const auto id = account->Player->ID();
    if (!options.history || !id || replays.empty()) {
        return;
    }
    auto changes = KeepMatchRecords(*options.history, id->String(), account->Player->Name(), replays);
    if (!changes) {
        // The records are the user's own view of their matches; the uploads go on without them.
        log::Warn("Failed to keep the match records:", {{"err", changes.error()}});
        return;
    }
    for (const RankChange& change : *changes) {
        log::Debug("Rank changed", {{"Player", change.playerName}, {"rank", RankChangeMessage(change)}});
        EventManager.Notify(std::string(kRankChanged), change);
    }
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
    // What the storage has stays its own whatever the choice says now; what it has not, it takes only
    // from the playlists chosen for it.
    if (!config::TakesPlaylist(config, replay.Match.Playlist) && !cache.Contains(guid)) {
        log::Debug("Skipping replay of a playlist the storage does not take",
                   {{"Storage", config.Name}, {"matchGUID", guid}});
        // Said once: a run that finds it said already leaves the entry (and its count of attempts) as it is.
        const auto last = options.history ? options.history->Find(account->Id(), guid, config.Name) : std::nullopt;
        if (!last || last->state != ReplayState::NotChosen) {
            record(run, storage, account, replay, ReplayState::NotChosen, {}, std::nullopt);
        }
        return;
    }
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
    const std::shared_ptr<UploadHistory>& history = options.history;
    const std::int64_t now = UnixNow();
    // What the service told us earlier holds it back: a used-up quota until its window rolls, a refused
    // account or key until the storage's settings are saved again.
    if (history) {
        if (auto pause = history->PauseOf(config.Name, now)) {
            if (run.heldBack.insert(config.Name).second) {
                log::Info("Storage paused by its service", {{"Storage", config.Name}, {"reason", pause->reason}});
            }
            troubleOf(run.report.waiting, config.Name, pause->reason + "; next try " + LaterTimeText(pause->until, now))
                .replays++;
            return;
        }
    }
    if (auto it = blocked.find(config.Name); it != blocked.end()) {
        if (it->second.first.get() == &config) {
            troubleOf(run.report.failures, config.Name, ownWords(it->second.second)).replays++;
            return;
        }
        blocked.erase(it);
    }
    if (history && !run.only) {
        if (auto last = history->Find(account->Id(), guid, config.Name); last && last->state == ReplayState::Refused) {
            log::Debug("Skipping replay the service refused", {{"Storage", config.Name}, {"matchGUID", guid}});
            return;
        }
    }
    // A replay its folder already had and gave to the trash is not brought back when the cache forgot it.
    if (history) {
        if (auto last = history->Find(account->Id(), guid, config.Name);
            last && last->state == ReplayState::MovedToTrash) {
            log::Debug("Skipping replay that was moved to the trash", {{"Storage", config.Name}, {"matchGUID", guid}});
            account->AddToMatchHistory(guid);
            return;
        }
    }
    auto file = download.Get();
    if (!file) {
        log::Error("Download error before upload:", {{"err", file.error()}});
        record(run, storage, account, replay, ReplayState::Failed, {}, Error::Wrap("download failed: ", file.error()));
        return;
    }
    log::Debug("Uploading replay", {{"matchGUID", guid}, {"filePath", *file}});
    const bool web = config.StorageType != config::StorageTypeFileSystem;
    if (web) {
        if (auto last = run.lastStoreOn.find(config.URL); last != run.lastStoreOn.end()) {
            const auto wait = last->second + options.pauseAfterStore - std::chrono::steady_clock::now();
            const auto pause = options.pause ? options.pause : SleepFor;
            if (wait > wait.zero() && !pause(std::chrono::ceil<std::chrono::milliseconds>(wait), stop)) {
                return;
            }
        }
    }
    ReplayUpload replayUpload;
    replayUpload.PlayerName = account->Player->Name();
    if (const auto id = account->Player->ID()) {
        replayUpload.PlayerID = id->String();
    }
    replayUpload.Replay = replay;
    if (auto stored = storage.UploadReplay(*file, replayUpload); !stored) {
        const Error& error = stored.error();
        log::Error("Upload error:", {{"err", error}, {"Storage", config.Name}});
        if (error.Is(uploaderr::kBlocked)) {
            if (auto current = config::FindStorage(appConfig.StorageSettings.Get(), config.Name);
                current && current.get() == &config) {
                blocked[config.Name] = {current, error};
            }
        } else if (history && (error.Is(uploaderr::kQuotaDay) || error.Is(uploaderr::kQuotaWeek))) {
            const std::int64_t window = error.Is(uploaderr::kQuotaDay) ? 86400 : 7 * 86400;
            if (auto paused =
                    history->SetPause({.storage = config.Name, .until = now + window, .reason = ownWords(error)});
                !paused) {
                log::Warn("Failed to record the pause in the upload history:", {{"err", paused.error()}});
            }
        }
        if (!error.Is(errc::kCanceled)) {
            record(run, storage, account, replay, failedState(error), {}, error);
        }
    } else {
        // The history row before the cache line: a run ended between the two leaves the history ahead, and
        // the next run, finding no line, sends the replay again and hears that it is already there. The
        // other order would leave a stored replay that no run sends again and the user never sees.
        record(run,
               storage,
               account,
               replay,
               stored->processing     ? ReplayState::Processing
               : stored->alreadyThere ? ReplayState::AlreadyThere
                                      : ReplayState::Stored,
               *stored,
               std::nullopt);
        if (stored->processing) {
            run.processing.push_back(Processing{.account = account->Id(),
                                                .matchGuid = guid,
                                                .storage = std::make_shared<const config::StorageConfig>(config),
                                                .replayId = stored->replayId});
        }
        if (options.afterWrite) {
            options.afterWrite("history");
        }
        run.unflushedCaches.insert(cache.Path());
        if (auto added = cache.Add(guid); !added) {
            log::Error("Error while saving the upload cache file:", {{"err", added.error()}});
        }
        if (options.afterWrite) {
            options.afterWrite("cache");
        }
        account->AddToMatchHistory(guid);
    }
    if (web) {
        run.lastStoreOn[config.URL] = std::chrono::steady_clock::now();
    }
    saveCache();
}

} // namespace orbisend::upload

namespace orbisend::upload {

void Uploader::record(RunState& run,
                      const UploadStorage& storage,
                      const manager::AccountPtr& account,
                      const psyclient::MatchEntry& replay,
                      ReplayState state,
                      const StoreResult& stored,
                      const std::optional<Error>& failure)
{
    const config::StorageConfig& config = storage.GetConfig();
    const std::string reason = failure ? shown(ownWords(*failure)) : std::string();
    switch (state) {
    case ReplayState::Stored:
    case ReplayState::AlreadyThere:
    case ReplayState::Processing:
        if (run.storedGuids.insert(replay.Match.MatchGUID).second) {
            ++run.report.stored;
        }
        if (std::find(run.report.storages.begin(), run.report.storages.end(), config.Name)
            == run.report.storages.end()) {
            run.report.storages.push_back(config.Name);
        }
        break;
    case ReplayState::Waiting: {
        std::string why = reason;
        if (options.history) {
            const std::int64_t now = UnixNow();
            if (auto pause = options.history->PauseOf(config.Name, now)) {
                why = pause->reason + "; next try " + LaterTimeText(pause->until, now);
            }
        }
        troubleOf(run.report.waiting, config.Name, std::move(why)).replays++;
        break;
    }
    case ReplayState::Failed:
    case ReplayState::Refused:
        troubleOf(run.report.failures, config.Name, reason).replays++;
        break;
    case ReplayState::NotChosen:
    case ReplayState::MovedToTrash:
        break;
    }
    if (state == ReplayState::Stored && stored.written && config.Keep && config.Keep->LimitsAnything()) {
        run.foldersToKeep.insert_or_assign(config.Name, config);
    }
    if (!options.history) {
        return;
    }
    if (stored.written) {
        WrittenFile written = *stored.written;
        written.account = account->Id();
        written.matchGuid = replay.Match.MatchGUID;
        written.player = account->Player ? account->Player->Name() : std::string();
        written.playlist = static_cast<int>(replay.Match.Playlist);
        written.playedAt = replay.Match.RecordStartTimestamp > 0
                               ? static_cast<std::int64_t>(timeFromReplayTimestamp(replay.Match.RecordStartTimestamp))
                               : UnixNow();
        if (auto remembered = options.history->RecordWritten(written); !remembered) {
            log::Warn("Failed to record in the upload history:", {{"err", remembered.error()}});
        }
    }
    HistoryEntry entry;
    entry.account = account->Id();
    entry.player = account->Player ? account->Player->Name() : std::string();
    entry.matchGuid = replay.Match.MatchGUID;
    entry.playlist = static_cast<int>(replay.Match.Playlist);
    entry.storage = config.Name;
    entry.state = state;
    entry.attemptedAt = UnixNow();
    entry.fileName = stored.fileName;
    entry.replayId = stored.replayId;
    entry.link = stored.link;
    entry.reason = reason;
    // The caches decide what is stored; a history that cannot be written only costs the user the view.
    if (auto recorded = options.history->Record(entry); !recorded) {
        log::Warn("Failed to record in the upload history:", {{"err", recorded.error()}});
    }
}

void Uploader::keepFolders(RunState& run)
{
    if (run.foldersToKeep.empty() || !options.history) {
        return;
    }
    std::string trash = options.trashFolder;
    if (trash.empty()) {
        auto home = HomeTrashFolder();
        if (!home) {
            log::Warn("Failed to move a replay to the trash:", {{"err", home.error()}});
            return;
        }
        trash = *home;
    }
    for (const auto& [name, storage] : run.foldersToKeep) {
        KeepFolder(storage, *options.history, trash, UnixNow());
    }
}

} // namespace orbisend::upload
