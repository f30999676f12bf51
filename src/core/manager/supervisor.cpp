#include "core/manager/supervisor.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "core/common/logger.h"

namespace orbisend::manager {

namespace {

namespace fs = std::filesystem;

std::string HomeFromEnvironment()
{
    const char* home = std::getenv("HOME");
    return home == nullptr ? std::string() : std::string(home);
}

} // namespace

RLSupervisor::RLSupervisor(config::AppConfig& config, AccountManager& manager, SupervisorOptions supervisorOptions)
    : EventManager(supervisorOptions.uiQueue ? supervisorOptions.uiQueue : ProcessUiQueue())
    , appConfig(config)
    , accountManager(manager)
    , options(std::move(supervisorOptions))
    , rlLogAnalysis(manager,
                    [this](std::int64_t profileId) { EventManager.Notify(std::string(kRLPlayerDetected), profileId); })
{
    FuncDebug();
    if (!options.uiQueue) {
        options.uiQueue = ProcessUiQueue();
    }
    if (options.homeFolder.empty()) {
        options.homeFolder = HomeFromEnvironment();
    }
    if (options.loginName.empty()) {
        options.loginName = LoginName();
    }
    if (!options.processLister) {
        options.processLister = NewProcProcessLister();
        if (!options.gameProcesses) {
            options.gameProcesses = NewProcGameFinder();
        }
    }
    if (!options.discoverLogFolders) {
        options.discoverLogFolders = DiscoverLogFolders;
    }
    if (options.watchLogs) {
        folderWatcher = std::make_unique<LogFolderWatcher>();
    }
    processWatch = std::make_unique<ProcessWatch>(options.gameProcesses);

    resetMemory();
    // The search reads launchers' records: never on the constructing (UI) thread. A folder it finds is read
    // from its end at the game's detection, so nothing written before it was found is missed.
    requestLogSearch();

    looper = std::make_unique<orbisend::Looper>(
        options.tickPeriod,
        [this] { Supervise(); },
        [this] { Supervise(); },
        [this] { onLooperStopped(); },
        std::chrono::nanoseconds(0),
        std::chrono::nanoseconds(0),
        options.uiQueue);

    startWatching();
}

void RLSupervisor::startWatching()
{
    FuncDebug();
    // One task waits for both the log folders' changes and the game processes' exits. Without it the
    // observations still read the logs (fallback check) and still see the game close.
    if (auto opened = processWatch->Open(); !opened) {
        log::Debug("Error got while watching RL logs file", {{"err", opened.error().Text()}});
        folderWatcherBroken = true;
        return;
    }
    if (folderWatcher && folderWatcher->Fd() >= 0) {
        if (auto added = processWatch->AddSource(folderWatcher->Fd()); !added) {
            log::Debug("Error got while watching RL logs file", {{"err", added.error().Text()}});
            folderWatcherBroken = true;
        }
    } else {
        folderWatcherBroken = true;
    }
    watcher.Spawn([this](std::stop_token stop) { superviseLog(stop); });
}

RLSupervisor::~RLSupervisor()
{
    FuncDebug();
    // The looper first: its stop action and ticks use everything below, and may ask for a search.
    looper.reset();
    searches.RequestStop();
    searches.JoinAll();
    watcher.RequestStop();
    watcher.JoinAll();
    processWatch->Release();
}

std::unique_ptr<RLSupervisor>
NewRLSupervisor(config::AppConfig& appConfig, AccountManager& accountManager, SupervisorOptions options)
{
    FuncDebug();
    return std::make_unique<RLSupervisor>(appConfig, accountManager, std::move(options));
}

bool RLSupervisor::LastRLRunningState() const { return lastRLRunningState.load(); }

void RLSupervisor::Start()
{
    FuncDebug();
    looper->Start();
}

void RLSupervisor::Stop()
{
    FuncDebug();
    looper->Stop();
}

void RLSupervisor::Toggle(bool on)
{
    FuncDebug();
    looper->Toggle(on);
}

bool RLSupervisor::IsLooperRunning() const { return looper->IsRunning(); }

RLLogInfo RLSupervisor::LogInfo() const
{
    std::lock_guard lock(positionLogMutex);
    return rlLogAnalysis.Info();
}

std::vector<std::string> RLSupervisor::LogFolders() const
{
    std::lock_guard lock(searchMu);
    return rlLogsFolder.folders;
}

LogFolderSearch RLSupervisor::LogSearch() const
{
    std::lock_guard lock(searchMu);
    return rlLogsFolder;
}

bool RLSupervisor::IsWatching() const
{
    return folderWatcher && !folderWatcherBroken.load() && folderWatcher->IsWatching();
}

std::vector<pid_t> RLSupervisor::HeldGameProcesses() const { return processWatch->Held(); }

bool RLSupervisor::WaitForLogSearch(std::chrono::milliseconds timeout)
{
    // A search sets `searching` before its task starts and clears it as its last step.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (searching.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            return false;
        }
        searches.WaitIdle(left);
    }
    return true;
}

bool RLSupervisor::isRLRunning()
{
    FuncDebug();
    auto names = options.processLister();
    if (!names) {
        return false;
    }
    return std::any_of(names->begin(), names->end(), [](const std::string& name) { return IsRocketLeagueName(name); });
}

void RLSupervisor::Supervise()
{
    FuncDebug();
    std::lock_guard lock(superviseMu);
    const bool running = isRLRunning();
    if (running == lastRLRunningState.load()) {
        stateFlickerCount = 0;
    } else if (++stateFlickerCount >= 3) {
        lastRLRunningState = running;
        stateFlickerCount = 0;
        if (running) {
            onRLDetected();
        } else {
            processWatch->Release();
            onRLClose();
        }
    }
    if (lastRLRunningState.load()) {
        processWatch->Hold(false);
        // A prefix made or a game installed since the last search: look again while it matters.
        if (!hasLogFolder()) {
            requestLogSearch();
        }
        checkLogsFallback();
    }
}

void RLSupervisor::onRLDetected()
{
    FuncDebug();
    log::Debug("Rocket League program detected");
    {
        std::lock_guard lock(searchMu);
        reportNoFolder = true;
    }
    EventManager.Notify(std::string(kRLDetected));
}

void RLSupervisor::onRLClose()
{
    FuncDebug();
    resetMemory();
    EventManager.Notify(std::string(kRLClosed));
}

void RLSupervisor::onLooperStopped()
{
    FuncDebug();
    // Without observations nobody would ever see the game close: forget it now, so the player found in
    // its log is not left marked online (and out of every upload) for good.
    std::lock_guard lock(superviseMu);
    stateFlickerCount = 0;
    processWatch->Release();
    if (lastRLRunningState.load()) {
        resetMemory();
        lastRLRunningState = false;
    }
}

void RLSupervisor::confirmGameExit()
{
    FuncDebug();
    std::lock_guard lock(superviseMu);
    if (!lastRLRunningState.load()) {
        return;
    }
    if (isRLRunning()) {
        // Another process of the game runs (it restarted, or one of several ended): hold it too.
        processWatch->Hold(true);
        return;
    }
    log::Debug("Rocket League program exit seen");
    lastRLRunningState = false;
    stateFlickerCount = 0;
    processWatch->Release();
    onRLClose();
}

void RLSupervisor::resetMemory()
{
    FuncDebug();
    std::lock_guard lock(positionLogMutex);
    rlLogAnalysis.Reset();
    rlLogReader.Reset();
}

bool RLSupervisor::hasLogFolder() const
{
    std::lock_guard lock(searchMu);
    return !rlLogsFolder.folders.empty();
}

void RLSupervisor::requestLogSearch()
{
    bool idle = false;
    if (!searching.compare_exchange_strong(idle, true)) {
        return; // the running search will do; a tick after it asks again if it found nothing
    }
    FuncDebug();
    const bool started = searches.Spawn([this](std::stop_token stop) {
        updateRLLogsFolder(stop);
        searching = false;
        if (!stop.stop_requested()) {
            EventManager.Notify(std::string(kRLLogSearched));
        }
    });
    if (!started) {
        searching = false; // going away
    }
}

void RLSupervisor::updateRLLogsFolder(std::stop_token stop)
{
    FuncDebug();
    // The search reads launchers' files: no lock is held meanwhile.
    LogFolderSearch found = options.discoverLogFolders(
        {.homeFolder = options.homeFolder, .loginName = options.loginName, .stop = std::move(stop)});
    if (!found.cutShort.empty() && found.cutShort != "stopped") {
        log::Debug("The search for the game's log stopped early",
                   {{"bound", found.cutShort},
                    {"files", std::to_string(found.filesRead)},
                    {"bytes", std::to_string(found.bytesRead)}});
    }
    std::vector<std::string> added;
    {
        std::lock_guard lock(searchMu);
        for (const auto& skipped : found.skipped) {
            if (reportedSkips.insert(skipped).second) {
                log::Debug(
                    "Launcher record skipped",
                    {{"file", log::CutOutsideText(skipped.file)}, {"reason", log::CutOutsideText(skipped.reason)}});
            }
        }
        for (const auto& folder : found.folders) {
            if (std::find(rlLogsFolder.folders.begin(), rlLogsFolder.folders.end(), folder)
                == rlLogsFolder.folders.end()) {
                rlLogsFolder.folders.push_back(folder);
                added.push_back(folder);
            }
        }
        rlLogsFolder.lookedIn = std::move(found.lookedIn);
        rlLogsFolder.skipped = std::move(found.skipped);
        rlLogsFolder.filesRead = found.filesRead;
        rlLogsFolder.bytesRead = found.bytesRead;
        rlLogsFolder.cutShort = std::move(found.cutShort);
        if (rlLogsFolder.folders.empty() && reportNoFolder) {
            log::Debug("No logs folder found for Rocket League on the system");
        }
        reportNoFolder = false;
    }
    for (const auto& folder : added) {
        {
            std::lock_guard lock(positionLogMutex);
            rlLogReader.Add(folder);
        }
        if (folderWatcher) {
            folderWatcher->Add(folder); // a folder that cannot be watched is left to the fallback check
        }
        log::Info("Following the game's log", {{"file", (fs::path(folder) / kLaunchLog).string()}});
    }
}

void RLSupervisor::superviseLog(std::stop_token stop)
{
    FuncDebug();
    // The wait sees only descriptors: a stop wakes it. It blocks without a time limit unless a game process
    // just ended, so the task costs nothing until a folder changes, the game ends or the supervisor goes away.
    const std::stop_callback wake(stop, [this] { processWatch->Wake(); });
    for (;;) {
        auto woken = processWatch->Wait();
        if (!woken) {
            log::Debug("Error got while watching RL logs file", {{"err", woken.error().Text()}});
            break;
        }
        if (woken->sourceReady) {
            auto touched = folderWatcher->ReadTouched();
            if (!touched) {
                // The fallback check of every observation keeps reading the logs.
                processWatch->RemoveSource(folderWatcher->Fd());
                folderWatcherBroken = true;
            } else if (lastRLRunningState.load()) {
                for (const auto& path : *touched) {
                    processLogFile(path, true);
                }
            }
        }
        if (stop.stop_requested()) {
            break;
        }
        if (processWatch->TakeDueExit()) {
            confirmGameExit();
        }
    }
}

void RLSupervisor::checkLogsFallback()
{
    FuncDebug();
    std::vector<std::string> files;
    {
        std::lock_guard lock(positionLogMutex);
        files = rlLogReader.Files();
    }
    for (const auto& path : files) {
        // stat never waits on what it looks at; anything but a regular file is passed over.
        struct stat st
        {
        };
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        bool missed = false;
        {
            std::lock_guard lock(positionLogMutex);
            missed = rlLogReader.HasUnread(path, st);
        }
        if (missed) {
            log::Debug("Fallback triggered: Missed log write detected");
            processLogFile(path, false);
        }
    }
}

void RLSupervisor::processLogFile(const std::string& path, bool onlyWhileRunning)
{
    FuncDebug();
    std::lock_guard lock(positionLogMutex);
    if (onlyWhileRunning && !lastRLRunningState.load()) {
        return;
    }
    rlLogReader.Pass(path,
                     [this](std::string_view line) { rlLogAnalysis.AnalyzeLogLine(line, lastRLRunningState.load()); });
}

} // namespace orbisend::manager
