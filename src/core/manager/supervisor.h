#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/common/error.h"
#include "core/common/event_manager.h"
#include "core/common/looper.h"
#include "core/common/task_group.h"
#include "core/common/ui_queue.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "core/manager/log_analysis.h"
#include "core/manager/log_discovery.h"
#include "core/manager/log_follower.h"
#include "core/manager/process_list.h"
#include "core/manager/process_watch.h"

namespace orbisend::manager {

// Events on the supervisor's bus.
// The game's process was confirmed started. No payload.
inline constexpr std::string_view kRLDetected = "rl_detected";
// A configured account was seen signed in to the running game. Payload: its std::int64_t profile id.
inline constexpr std::string_view kRLPlayerDetected = "rl_player_detected";
// The game's process was confirmed gone. No payload.
inline constexpr std::string_view kRLClosed = "rl_closed";
// A search for the game's log folders ended; LogSearch() tells what it found. No payload.
inline constexpr std::string_view kRLLogSearched = "rl_log_searched";

// What the supervisor needs from outside, injectable for tests. Empty members mean the program's own
// choice.
struct SupervisorOptions
{
    // The user's home folder, under which the log folders are looked for; default $HOME.
    std::string homeFolder{};
    // The login name, one of the Windows user names a prefix may use; default LoginName().
    std::string loginName{};
    // The process list; default NewProcProcessLister().
    ProcessLister processLister{};
    // The game's processes, held while the game runs so that their exit is known at once; default
    // NewProcGameFinder() when processLister is left to the default too. Without it (or without pidfds)
    // the observations alone see the game close.
    GameProcessFinder gameProcesses{};
    // Wait between two observations of the process list.
    std::chrono::nanoseconds tickPeriod = std::chrono::seconds(5);
    // Follow the log folders with a file-change watcher task; without it only the observation's fallback
    // check reads the logs (tests use this to drive the reading step by step).
    bool watchLogs = true;
    // The UI queue of the bus and of the looper's starts; default the process queue.
    UiQueue uiQueue{};
    // The search for the log folders; default DiscoverLogFolders. It runs on a task of its own and is
    // asked to stop (DiscoveryOptions::stop) when the supervisor goes away.
    std::function<LogFolderSearch(const DiscoveryOptions&)> discoverLogFolders{};
};

// Watches the game: every tick it looks for the game's process and believes a change at the third
// consecutive observation that disagrees ("rl_detected", "rl_closed"). Once the game is believed running
// it holds a pidfd for each of its processes; when they end, one more look at the process list a moment
// later tells a closed game ("rl_closed" at once) from one that restarted. While the game runs it
// follows Launch.log in every log folder found (a watcher task woken by the file system, plus a fallback
// check in every tick), reading each file incrementally, and picks out the game version and the player
// signed in to the game. A signed-in configured player is marked online (Player::LastCheckOnline) and
// announced ("rl_player_detected").
//
// The log folders are looked for from construction on, and again at every tick while the game runs and
// none is known: each search runs on a task of its own, bounded (SearchBudget), one at a time, and ends
// with "rl_log_searched"; neither the constructor nor a tick waits for it. The watcher task (log folders
// and game processes) starts at construction; both tasks are stopped and joined by the destructor. The
// looper is not started here (Start, Stop, Toggle). Stopping it while the game is believed running
// forgets the game: the online mark is cleared, the log memory reset and the state set to not running,
// without "rl_closed".
class RLSupervisor final
{
public:
    RLSupervisor(config::AppConfig& appConfig, AccountManager& accountManager, SupervisorOptions options = {});
    ~RLSupervisor();
    RLSupervisor(const RLSupervisor&) = delete;
    RLSupervisor& operator=(const RLSupervisor&) = delete;

    // The supervisor's own bus; see the event names above.
    orbisend::EventManager EventManager;

    // The confirmed state: the game is running. Any thread.
    bool LastRLRunningState() const;

    // One observation: the looper's tick and start action.
    void Supervise();

    // The looper of the observations.
    void Start();
    void Stop();
    void Toggle(bool on);
    bool IsLooperRunning() const;

    // A copy of what the log told since the last reset.
    RLLogInfo LogInfo() const;
    // The log folders followed (real paths, no duplicates, in the order found).
    std::vector<std::string> LogFolders() const;
    // The folders followed and where the last search looked, for the window. Any thread; never waits for
    // a log to be read.
    LogFolderSearch LogSearch() const;
    // Whether a file-change watcher follows at least one log folder.
    bool IsWatching() const;
    // Waits until no search for the log folders runs, up to `timeout`; true when none runs.
    bool WaitForLogSearch(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The game processes held for their exit.
    std::vector<pid_t> HeldGameProcesses() const;

private:
    bool isRLRunning();
    void onRLDetected();
    void onRLClose();
    void onLooperStopped();
    void checkLogsFallback();
    void startWatching();
    void superviseLog(std::stop_token stop);
    void requestLogSearch();
    void updateRLLogsFolder(std::stop_token stop);
    bool hasLogFolder() const;
    void confirmGameExit();
    void resetMemory();
    void processLogFile(const std::string& path, bool onlyWhileRunning);

    config::AppConfig& appConfig;
    AccountManager& accountManager;
    SupervisorOptions options;

    std::atomic<bool> lastRLRunningState{false};
    // Serialises observations and the looper's stop action (a new loop may start while the old one ends).
    std::mutex superviseMu;
    int stateFlickerCount = 0;

    // The folders followed and the last search; held only for copies, never while reading a log.
    mutable std::mutex searchMu;
    LogFolderSearch rlLogsFolder;
    std::set<LogFolderSearch::Skipped> reportedSkips; // each skipped record is logged once
    bool reportNoFolder = true;                       // the next search without a result says so

    // Guards the readers, the analysis and all reading of the logs.
    mutable std::mutex positionLogMutex;
    LogFollower rlLogReader;
    LogAnalysis rlLogAnalysis;

    std::unique_ptr<LogFolderWatcher> folderWatcher; // with SupervisorOptions::watchLogs
    std::atomic<bool> folderWatcherBroken{false};

    std::atomic<bool> searching{false}; // a search task runs; the next one starts after it
    TaskGroup searches;

    // The watcher task's wait set: the game's processes held while it runs, and the folder watcher.
    std::unique_ptr<ProcessWatch> processWatch;
    TaskGroup watcher;

    // Last: its stop action uses the members above, and destroying it joins its loop.
    std::unique_ptr<orbisend::Looper> looper;
};

std::unique_ptr<RLSupervisor>
NewRLSupervisor(config::AppConfig& appConfig, AccountManager& accountManager, SupervisorOptions options = {});

} // namespace orbisend::manager
