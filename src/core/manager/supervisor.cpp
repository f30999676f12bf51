#include "core/manager/supervisor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/common/logger.h"

namespace orbisend::manager {

namespace {

namespace fs = std::filesystem;

// Keys of the watcher task's wait set; the game's processes take the keys from kFirstProcessTag on.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kLogFoldersTag = 1;
constexpr std::uint64_t kFirstProcessTag = 2;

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
    , nextProcessTag(kFirstProcessTag)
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
    waitFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
    if (waitFd < 0 || wakeFd < 0 || ::epoll_ctl(waitFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
        log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
        folderWatcherBroken = true;
        return;
    }
    if (folderWatcher && folderWatcher->Fd() >= 0) {
        epoll_event logs{.events = EPOLLIN, .data = {.u64 = kLogFoldersTag}};
        if (::epoll_ctl(waitFd, EPOLL_CTL_ADD, folderWatcher->Fd(), &logs) != 0) {
            log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
            folderWatcherBroken = true;
        }
    } else {
        folderWatcherBroken = true;
    }
    canHoldProcesses = true;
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
    releaseGameProcesses();
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
    if (waitFd >= 0) {
        ::close(waitFd);
    }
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
    return rlLogInfo;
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

std::vector<pid_t> RLSupervisor::HeldGameProcesses() const
{
    std::lock_guard lock(gameMu);
    std::vector<pid_t> pids;
    for (const auto& held : heldProcesses) {
        pids.push_back(held.pid);
    }
    return pids;
}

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
            releaseGameProcesses();
            onRLClose();
        }
    }
    if (lastRLRunningState.load()) {
        holdGameProcesses(false);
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
    releaseGameProcesses();
    if (lastRLRunningState.load()) {
        resetMemory();
        lastRLRunningState = false;
    }
}

void RLSupervisor::holdGameProcesses(bool evenWhileHolding)
{
    if (!options.gameProcesses || pidfdUnavailable.load() || !canHoldProcesses) {
        return;
    }
    {
        std::lock_guard lock(gameMu);
        if (!heldProcesses.empty() && !evenWhileHolding) {
            return;
        }
    }
    FuncDebug();
    const std::vector<pid_t> pids = options.gameProcesses();
    std::lock_guard lock(gameMu);
    for (const pid_t pid : pids) {
        if (std::any_of(heldProcesses.begin(), heldProcesses.end(), [pid](const auto& h) { return h.pid == pid; })) {
            continue;
        }
        // The pid was read from the process list a moment ago; a pid reused that fast does not happen.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            if (errno == ENOSYS || errno == EPERM) {
                log::Debug("The game's exit is seen by the observations only", {{"err", ErrnoText(errno)}});
                pidfdUnavailable = true;
                return;
            }
            continue; // ended meanwhile: the next look finds out
        }
        HeldProcess held{.pid = pid, .fd = fd, .tag = nextProcessTag++};
        epoll_event exit{.events = EPOLLIN, .data = {.u64 = held.tag}};
        if (::epoll_ctl(waitFd, EPOLL_CTL_ADD, fd, &exit) != 0) {
            ::close(fd);
            continue;
        }
        heldProcesses.push_back(held);
    }
}

void RLSupervisor::releaseGameProcesses()
{
    std::lock_guard lock(gameMu);
    for (const auto& held : heldProcesses) {
        // Taken out of the wait set before it is closed, so the task never waits on a reused number.
        ::epoll_ctl(waitFd, EPOLL_CTL_DEL, held.fd, nullptr);
        ::close(held.fd);
    }
    heldProcesses.clear();
    exitConfirmAt.reset();
}

void RLSupervisor::gameProcessEnded(std::uint64_t tag)
{
    std::lock_guard lock(gameMu);
    auto it = std::find_if(heldProcesses.begin(), heldProcesses.end(), [tag](const auto& h) { return h.tag == tag; });
    if (it == heldProcesses.end()) {
        return; // released meanwhile
    }
    ::epoll_ctl(waitFd, EPOLL_CTL_DEL, it->fd, nullptr);
    ::close(it->fd);
    heldProcesses.erase(it);
    if (!exitConfirmAt) {
        exitConfirmAt = std::chrono::steady_clock::now() + kGameExitConfirmDelay;
    }
}

void RLSupervisor::confirmGameExit()
{
    {
        std::lock_guard lock(gameMu);
        if (!exitConfirmAt || std::chrono::steady_clock::now() < *exitConfirmAt) {
            return;
        }
        exitConfirmAt.reset();
    }
    FuncDebug();
    std::lock_guard lock(superviseMu);
    if (!lastRLRunningState.load()) {
        return;
    }
    if (isRLRunning()) {
        // Another process of the game runs (it restarted, or one of several ended): hold it too.
        holdGameProcesses(true);
        return;
    }
    log::Debug("Rocket League program exit seen");
    lastRLRunningState = false;
    stateFlickerCount = 0;
    releaseGameProcesses();
    onRLClose();
}

void RLSupervisor::resetMemory()
{
    FuncDebug();
    std::lock_guard lock(positionLogMutex);
    if (rlLogInfo.AccountFound && rlLogInfo.AccountFound->Player) {
        rlLogInfo.AccountFound->Player->LastCheckOnline = false;
    }
    rlLogReader.Reset();
    rlLogInfo = RLLogInfo{};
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
    // The wait below sees only descriptors: a stop wakes it through the eventfd.
    const std::stop_callback wake(stop, [this] {
        const std::uint64_t one = 1;
        while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    });
    std::array<epoll_event, 16> ready{};
    for (;;) {
        // Blocks without a time limit unless a game process just ended: the task costs nothing until a
        // folder changes, the game ends or the supervisor goes away.
        int timeout = -1;
        {
            std::lock_guard lock(gameMu);
            if (exitConfirmAt) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*exitConfirmAt - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
        }
        const int n = ::epoll_wait(waitFd, ready.data(), static_cast<int>(ready.size()), timeout);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
            if (tag == kWakeTag) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto drained = ::read(wakeFd, &count, sizeof count);
            } else if (tag == kLogFoldersTag) {
                auto touched = folderWatcher->ReadTouched();
                if (!touched) {
                    // The fallback check of every observation keeps reading the logs.
                    ::epoll_ctl(waitFd, EPOLL_CTL_DEL, folderWatcher->Fd(), nullptr);
                    folderWatcherBroken = true;
                    continue;
                }
                if (!lastRLRunningState.load()) {
                    continue;
                }
                for (const auto& path : *touched) {
                    processLogFile(path, true);
                }
            } else {
                gameProcessEnded(tag);
            }
        }
        if (stop.stop_requested()) {
            break;
        }
        confirmGameExit();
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
    rlLogReader.Pass(path, [this](std::string_view line) { analyzeLogLine(line); });
}

void RLSupervisor::analyzeLogLine(std::string_view line)
{
    // Called for every line of the log: no trace hook here. Each parser first looks for its marker.
    if (auto version = ParseBuildIDLine(line)) {
        updateRLStatusInfo(std::move(*version));
    }
    if (auto playerID = ParseLoginStatusLine(line)) {
        updateLoginPlayerInfo(*playerID);
    }
    if (auto playerID = ParseEpicLoginLine(line)) {
        updateEpicLoginPlayerInfo(*playerID);
    }
}

void RLSupervisor::updateRLStatusInfo(std::string version)
{
    FuncDebug();
    if (version != rlLogInfo.GameVersion) {
        rlLogInfo.GameVersion = std::move(version);
        log::Debug("Rocket League Game Version detected", {{"Version", rlLogInfo.GameVersion}});
    }
}

void RLSupervisor::updateLoginPlayerInfo(const std::string& playerID)
{
    FuncDebug();
    if (playerID.starts_with("Epic")) {
        verifyRLPlayerDetected(playerID);
    }
}

void RLSupervisor::updateEpicLoginPlayerInfo(const std::string& playerID)
{
    FuncDebug();
    verifyRLPlayerDetected(playerID);
}

void RLSupervisor::verifyRLPlayerDetected(const std::string& playerID)
{
    FuncDebug();
    if (AccountPtr account = accountManager.GetByPlayerID(playerID)) {
        AccountPtr& found = rlLogInfo.AccountFound;
        if (found && found->Id() != account->Id() && found->Player) {
            found->Player->LastCheckOnline = false;
        }
        found = std::move(account);
    }
    const AccountPtr& found = rlLogInfo.AccountFound;
    if (found && found->Player && lastRLRunningState.load() && !found->Player->LastCheckOnline) {
        found->Player->LastCheckOnline = true;
        log::Debug("Rocket League Player Account Online detected", {{"Player", found->AccountName()}});
        EventManager.Notify(std::string(kRLPlayerDetected), found->Id());
    }
}

} // namespace orbisend::manager
