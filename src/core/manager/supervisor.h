#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/event_manager.h"
#include "core/common/looper.h"
#include "core/common/ui_queue.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"

namespace orbisend::manager {

// Events on the supervisor's bus.
// The game's process was confirmed started. No payload.
inline constexpr std::string_view kRLDetected = "rl_detected";
// A configured account was seen signed in to the running game. Payload: its std::int64_t profile id.
inline constexpr std::string_view kRLPlayerDetected = "rl_player_detected";
// The game's process was confirmed gone. No payload.
inline constexpr std::string_view kRLClosed = "rl_closed";

// The game's log file inside each log folder.
inline constexpr std::string_view kLaunchLog = "Launch.log";
// Lines longer than this are skipped up to their newline.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;

// The executable names of the running processes (a process may give more than one, for example its
// comm and the last element of its argv[0]). Failing means the list itself could not be read.
using ProcessLister = std::function<Result<std::vector<std::string>>()>;

// Lists /proc (or `procRoot`): for every process its comm (which the kernel cuts to 15 characters) and
// the last element of argv[0], split at "/" and "\" (Wine shows Windows paths). A process that vanishes
// mid-scan is skipped; only failing to read the folder itself is an error. It remembers argv[0] per
// process while the process keeps its comm, so a scan costs little more than reading every comm.
ProcessLister NewProcProcessLister(std::string procRoot = "/proc");

// True for the game's executable name: the name must start with "R" or "r"; its extension (from the last
// dot after the last "/") is removed; it then equals "rocketleague" or "rocket league" ignoring case.
bool IsRocketLeagueName(std::string_view name);
// The last element of an argv[0], split at "/" and "\".
std::string_view ExecutableBaseName(std::string_view argv0);

// The three kinds of log line, as pure functions.
// "<stamp> GPsyonixBuildID <version>" (exactly three words): the version.
std::optional<std::string> ParseBuildIDLine(std::string_view line);
// A "HandleLocalPlayerLoginStatusChanged" ... "LS_LoggedIn" line with "PlayerName=" and a field
// "PlayerID=<platform>|<id>|...": "Epic|<id>|0".
std::optional<std::string> ParseLoginStatusLine(std::string_view line);
// A "Connect login result" line with "'EOS_Success' for player '<id>'": "Epic|<id>|0".
std::optional<std::string> ParseEpicLoginLine(std::string_view line);

// The log folders that may hold the game's Launch.log, relative to a home folder, in the order they are
// tried.
std::vector<std::string> LogFolderCandidates();

// What the supervisor needs from outside, injectable for tests. Empty members mean the program's own
// choice.
struct SupervisorOptions
{
    // The user's home folder, under which the log folders are looked for; default $HOME.
    std::string homeFolder{};
    // The process list; default NewProcProcessLister().
    ProcessLister processLister{};
    // Wait between two observations of the process list.
    std::chrono::nanoseconds tickPeriod = std::chrono::seconds(5);
    // Follow the log folders with a file-change watcher task; without it only the observation's fallback
    // check reads the logs (tests use this to drive the reading step by step).
    bool watchLogs = true;
    // The UI queue of the bus and of the looper's starts; default the process queue.
    UiQueue uiQueue{};
};

// What the game's log told since the last reset.
struct RLLogInfo
{
    std::string GameVersion; // empty until seen
    AccountPtr AccountFound; // the account seen signed in to the game, or null
};

// Watches the game: every tick it looks for the game's process and believes a change at the third
// consecutive observation that disagrees ("rl_detected", "rl_closed"). While the game runs it follows
// Launch.log in every log folder found (a watcher task woken by the file system, plus a fallback check in
// every tick), reading each file incrementally, and picks out the game version and the player signed in
// to the game. A signed-in configured player is marked online (Player::LastCheckOnline) and announced
// ("rl_player_detected").
//
// The log folders are found once, at construction. The watcher task starts at construction and is
// stopped and joined by the destructor. The looper is not started here (Start, Stop, Toggle). Stopping
// it while the game is believed running forgets the game: the online mark is cleared, the log memory
// reset and the state set to not running, without "rl_closed".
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
    // The log folders found at construction (real paths, no duplicates).
    std::vector<std::string> LogFolders() const;
    // Whether the watcher task is running (false when there is no log folder or no watcher could be made).
    bool IsWatching() const;

private:
    struct LogReader
    {
        std::int64_t lastReadPosition = -1; // after the last complete line read; -1: not read since reset
        bool isInit = false;
        std::int64_t scannedTo = -1; // bytes examined in the last pass (the file's size then)
        bool inLongLine = false;     // the bytes at lastReadPosition continue a line too long to analyse
        std::optional<std::pair<dev_t, ino_t>> identity; // the file read last
    };

    bool isRLRunning();
    void onRLDetected();
    void onRLClose();
    void onLooperStopped();
    void checkLogsFallback();
    void startWatching();
    void superviseLog();
    void updateRLLogsFolder();
    void resetMemory();
    void resetMemoryLocked();
    void processLogFile(const std::string& path, bool onlyWhileRunning);
    void analyzeLogLine(std::string_view line);
    void updateRLStatusInfo(std::string_view line);
    void updateLoginPlayerInfo(std::string_view line);
    void updateEpicLoginPlayerInfo(std::string_view line);
    void verifyRLPlayerDetected(const std::string& playerID);

    config::AppConfig& appConfig;
    AccountManager& accountManager;
    SupervisorOptions options;

    std::atomic<bool> lastRLRunningState{false};
    // Serialises observations and the looper's stop action (a new loop may start while the old one ends).
    std::mutex superviseMu;
    int stateFlickerCount = 0;

    // Fixed before the watcher task starts.
    std::vector<std::string> rlLogsFolder;

    // Guards the readers, RLLogInfo and all reading of the logs.
    mutable std::mutex positionLogMutex;
    std::map<std::string, LogReader> rlLogReader; // keys fixed at construction
    RLLogInfo rlLogInfo;
    std::unique_ptr<char[]> readBuffer; // one pass's read buffer, made at the first pass

    int watcherFd = -1;                        // inotify descriptor of the log folders
    std::map<int, std::string> watchedFolders; // watch descriptor to folder; fixed before the task starts
    int wakeFd = -1;                           // eventfd that ends the watcher task
    std::atomic<bool> watching{false};
    std::thread logTask;

    // Last: its stop action uses the members above, and destroying it joins its loop.
    std::unique_ptr<orbisend::Looper> looper;
};

std::unique_ptr<RLSupervisor>
NewRLSupervisor(config::AppConfig& appConfig, AccountManager& accountManager, SupervisorOptions options = {});

} // namespace orbisend::manager
