#include "core/manager/supervisor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "core/common/logger.h"

namespace orbisend::manager {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBuildIDMarker = "GPsyonixBuildID";
constexpr std::string_view kLoginStatusMarker = "HandleLocalPlayerLoginStatusChanged";
constexpr std::string_view kLoggedIn = "LS_LoggedIn";
constexpr std::string_view kPlayerNameField = "PlayerName=";
constexpr std::string_view kPlayerIDField = "PlayerID=";
constexpr std::string_view kConnectLoginMarker = "Connect login result";
constexpr std::string_view kEOSSuccess = "EOS_Success";
constexpr std::string_view kEOSSuccessPlayer = "'EOS_Success' for player '";

// The read buffer of one pass: large enough for a whole line of the longest length analysed plus a
// good stretch of the lines after it.
constexpr std::size_t kReadBuffer = 1024 * 1024;

// A scan reads a process's argv[0] again after this many scans even when its comm has not changed.
constexpr std::uint64_t kArgvRefreshScans = 12;

std::string ErrnoText(int err) { return std::strerror(err); }

bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(
        out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reads a small /proc file whole (up to `limit` bytes); nullopt when it cannot be opened or read.
std::optional<std::string> ReadSmall(int dirFd, const char* relative, std::size_t limit)
{
    const int fd = ::openat(dirFd, relative, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string out(limit, '\0');
    ssize_t n = 0;
    do {
        n = ::read(fd, out.data(), limit);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The process list from /proc. It keeps each process's argv[0] name while the process keeps its comm:
// a program changes both together (exec; Wine names the process after the Windows executable when it
// rewrites its arguments), so most scans read only the comm, like `ps -o comm` does.
class ProcScanner
{
public:
    explicit ProcScanner(std::string procRoot)
        : root(std::move(procRoot))
    {
    }

    Result<std::vector<std::string>> Scan()
    {
        std::lock_guard lock(mu);
        DIR* dir = ::opendir(root.c_str());
        if (dir == nullptr) {
            return Fail("failed to read the process list: " + ErrnoText(errno));
        }
        ++scans;
        const int dirFd = ::dirfd(dir);
        std::vector<std::string> names;
        names.reserve(known.size() * 2 + 16);
        char relative[sizeof(dirent::d_name) + 16];
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] < '0' || name[0] > '9') {
                continue;
            }
            char* end = nullptr;
            const long pid = std::strtol(name, &end, 10);
            if (*end != '\0') {
                continue;
            }
            std::snprintf(relative, sizeof relative, "%s/comm", name);
            auto comm = ReadSmall(dirFd, relative, 64);
            if (!comm) {
                continue; // the process ended during the scan
            }
            if (!comm->empty() && comm->back() == '\n') {
                comm->pop_back();
            }
            Known& k = known[pid];
            const bool refresh = (scans + static_cast<std::uint64_t>(pid)) % kArgvRefreshScans == 0;
            if (k.seen == 0 || k.comm != *comm || refresh) {
                std::snprintf(relative, sizeof relative, "%s/cmdline", name);
                auto cmdline = ReadSmall(dirFd, relative, 4096);
                k.comm = *comm;
                k.argvName.clear();
                if (cmdline) {
                    const std::string_view argv0(cmdline->c_str()); // up to the first NUL
                    k.argvName = std::string(ExecutableBaseName(argv0));
                }
            }
            k.seen = scans;
            names.push_back(k.comm);
            if (!k.argvName.empty() && k.argvName != k.comm) {
                names.push_back(k.argvName);
            }
        }
        ::closedir(dir);
        std::erase_if(known, [this](const auto& item) { return item.second.seen != scans; });
        return names;
    }

private:
    struct Known
    {
        std::string comm;
        std::string argvName;
        std::uint64_t seen = 0;
    };

    const std::string root;
    std::mutex mu;
    std::uint64_t scans = 0;
    std::unordered_map<long, Known> known;
};

std::string HomeFromEnvironment()
{
    const char* home = std::getenv("HOME");
    return home == nullptr ? std::string() : std::string(home);
}

} // namespace

ProcessLister NewProcProcessLister(std::string procRoot)
{
    auto scanner = std::make_shared<ProcScanner>(std::move(procRoot));
    return [scanner] { return scanner->Scan(); };
}

std::string_view ExecutableBaseName(std::string_view argv0)
{
    const auto slash = argv0.find_last_of("/\\");
    return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

bool IsRocketLeagueName(std::string_view name)
{
    if (name.empty() || (name[0] != 'R' && name[0] != 'r')) {
        return false;
    }
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        name = name.substr(0, dot);
    }
    const std::string lower = Lower(name);
    return lower == "rocketleague" || lower == "rocket league";
}

std::optional<std::string> ParseBuildIDLine(std::string_view line)
{
    if (!Contains(line, kBuildIDMarker)) {
        return std::nullopt;
    }
    // Split at every single space: exactly three parts, the middle one the marker.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    if (line.substr(first + 1, second - first - 1) != kBuildIDMarker) {
        return std::nullopt;
    }
    return std::string(line.substr(second + 1));
}

std::optional<std::string> ParseLoginStatusLine(std::string_view line)
{
    if (!Contains(line, kLoginStatusMarker) || !Contains(line, kLoggedIn) || !Contains(line, kPlayerNameField)) {
        return std::nullopt;
    }
    std::optional<std::string> playerID;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        std::size_t end = i;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) {
            ++end;
        }
        const std::string_view field = line.substr(i, end - i);
        if (field.starts_with(kPlayerIDField)) {
            // "<platform>|<account id>|<n>": the account id is the second part.
            const std::string_view value = field.substr(kPlayerIDField.size());
            const auto bar = value.find('|');
            if (bar != std::string_view::npos) {
                const auto next = value.find('|', bar + 1);
                const std::string_view account =
                    value.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1);
                playerID = "Epic|" + std::string(account) + "|0";
            }
        }
        i = end;
    }
    return playerID;
}

std::optional<std::string> ParseEpicLoginLine(std::string_view line)
{
    if (!Contains(line, kConnectLoginMarker) || !Contains(line, kEOSSuccess)) {
        return std::nullopt;
    }
    const auto start = line.find(kEOSSuccessPlayer);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(start + kEOSSuccessPlayer.size());
    const auto end = rest.find('\'');
    if (end == std::string_view::npos || end == 0) {
        return std::nullopt;
    }
    return "Epic|" + std::string(rest.substr(0, end)) + "|0";
}

std::vector<std::string> LogFolderCandidates()
{
    const std::string inPrefix = "pfx/drive_c/users/steamuser/Documents/My Games/Rocket League/TAGame/Logs";
    return {
        "Documents/My Games/Rocket League/TAGame/Logs",
        "OneDrive/Documents/My Games/Rocket League/TAGame/Logs",
        ".local/share/Steam/steamapps/compatdata/252950/" + inPrefix,
        ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/252950/" + inPrefix,
        "Games/Heroic/Prefixes/RocketLeague/" + inPrefix,
        "Games/Heroic/Prefixes/default/Epic Games/" + inPrefix,
        "Library/Application Support/Rocket League/TAGame/Logs",
    };
}

RLSupervisor::RLSupervisor(config::AppConfig& config, AccountManager& manager, SupervisorOptions supervisorOptions)
    : EventManager(supervisorOptions.uiQueue ? supervisorOptions.uiQueue : ProcessUiQueue())
    , appConfig(config)
    , accountManager(manager)
    , options(std::move(supervisorOptions))
{
    FuncDebug();
    if (!options.uiQueue) {
        options.uiQueue = ProcessUiQueue();
    }
    if (options.homeFolder.empty()) {
        options.homeFolder = HomeFromEnvironment();
    }
    if (!options.processLister) {
        options.processLister = NewProcProcessLister();
    }

    // The folders and readers are complete before any other task runs, so the looper and the watcher
    // task read them without a lock.
    resetMemory();
    updateRLLogsFolder();

    looper = std::make_unique<orbisend::Looper>(
        options.tickPeriod,
        [this] { Supervise(); },
        [this] { Supervise(); },
        [this] { onLooperStopped(); },
        std::chrono::nanoseconds(0),
        std::chrono::nanoseconds(0),
        options.uiQueue);

    if (options.watchLogs && !rlLogsFolder.empty()) {
        startWatching();
    }
}

void RLSupervisor::startWatching()
{
    FuncDebug();
    // The watcher and its folders are set up before the task starts, so a write made once the
    // constructor has returned is always seen, and the task reads the folder table without a lock.
    // Without a watcher the fallback check of every observation still reads the logs.
    watcherFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcherFd < 0) {
        log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
        return;
    }
    for (const auto& folder : rlLogsFolder) {
        const int wd = ::inotify_add_watch(watcherFd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO);
        if (wd >= 0) {
            watchedFolders[wd] = folder; // a folder that cannot be watched is left to the fallback check
        }
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
        ::close(watcherFd);
        watcherFd = -1;
        return;
    }
    watching = true;
    logTask = std::thread([this] { superviseLog(); });
}

RLSupervisor::~RLSupervisor()
{
    FuncDebug();
    // The looper first: its stop action and ticks use everything below.
    looper.reset();
    if (logTask.joinable()) {
        const std::uint64_t one = 1;
        while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        logTask.join();
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
    if (watcherFd >= 0) {
        ::close(watcherFd);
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

std::vector<std::string> RLSupervisor::LogFolders() const { return rlLogsFolder; }

bool RLSupervisor::IsWatching() const { return watching.load(); }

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
            onRLClose();
        }
    }
    if (lastRLRunningState.load()) {
        checkLogsFallback();
    }
}

void RLSupervisor::onRLDetected()
{
    FuncDebug();
    log::Debug("Rocket League program detected");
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
    if (lastRLRunningState.load()) {
        resetMemory();
        lastRLRunningState = false;
    }
}

void RLSupervisor::resetMemory()
{
    FuncDebug();
    std::lock_guard lock(positionLogMutex);
    resetMemoryLocked();
}

void RLSupervisor::resetMemoryLocked()
{
    if (rlLogInfo.AccountFound && rlLogInfo.AccountFound->Player) {
        rlLogInfo.AccountFound->Player->LastCheckOnline = false;
    }
    for (auto& [path, reader] : rlLogReader) {
        reader = LogReader{};
    }
    rlLogInfo = RLLogInfo{};
}

void RLSupervisor::updateRLLogsFolder()
{
    FuncDebug();
    rlLogsFolder.clear();
    std::vector<std::string> seen;
    for (const auto& candidate : LogFolderCandidates()) {
        if (options.homeFolder.empty()) {
            break;
        }
        std::error_code ec;
        const fs::path folder = fs::path(options.homeFolder) / candidate;
        if (!fs::is_directory(folder, ec)) {
            continue;
        }
        // One file, one reader: a folder reached through a link counts once.
        const fs::path real = fs::canonical(folder, ec);
        if (ec) {
            continue;
        }
        if (std::find(rlLogsFolder.begin(), rlLogsFolder.end(), real.string()) != rlLogsFolder.end()) {
            continue;
        }
        rlLogsFolder.push_back(real.string());
        std::lock_guard lock(positionLogMutex);
        rlLogReader[(real / kLaunchLog).string()] = LogReader{};
    }
    if (rlLogsFolder.empty()) {
        log::Debug("No logs folder found for Rocket League on the system");
    }
}

void RLSupervisor::superviseLog()
{
    FuncDebug();
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
        // Blocks without a time limit: the task costs nothing until a folder changes or the supervisor
        // goes away.
        std::array<pollfd, 2> fds{pollfd{watcherFd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
            break;
        }
        if (fds[1].revents != 0) {
            break; // the supervisor is going away
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t n = ::read(watcherFd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
            break;
        }
        // Several events for one file in one batch need one pass.
        std::vector<std::string> touched;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflowed queue loses events; the fallback check in the next observation catches up.
            if (event->len == 0 || (event->mask & (IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO)) == 0) {
                continue;
            }
            auto folder = watchedFolders.find(event->wd);
            if (folder == watchedFolders.end() || std::string_view(event->name) != kLaunchLog) {
                continue;
            }
            std::string path = (fs::path(folder->second) / kLaunchLog).string();
            if (std::find(touched.begin(), touched.end(), path) == touched.end()) {
                touched.push_back(std::move(path));
            }
        }
        if (!lastRLRunningState.load()) {
            continue;
        }
        for (const auto& path : touched) {
            processLogFile(path, true);
        }
    }
    watching = false;
}

void RLSupervisor::checkLogsFallback()
{
    FuncDebug();
    for (const auto& folder : rlLogsFolder) {
        const std::string path = (fs::path(folder) / kLaunchLog).string();
        struct stat st
        {
        };
        if (::stat(path.c_str(), &st) != 0) {
            continue;
        }
        bool missed = false;
        {
            std::lock_guard lock(positionLogMutex);
            auto it = rlLogReader.find(path);
            if (it == rlLogReader.end()) {
                continue;
            }
            const LogReader& reader = it->second;
            missed = reader.lastReadPosition < 0 || reader.scannedTo != static_cast<std::int64_t>(st.st_size)
                     || reader.identity != std::pair(st.st_dev, st.st_ino);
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
    auto it = rlLogReader.find(path);
    if (it == rlLogReader.end()) {
        return;
    }
    LogReader& reader = it->second;

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    const auto size = static_cast<std::int64_t>(st.st_size);
    const std::pair identity(st.st_dev, st.st_ino);

    std::int64_t position = reader.lastReadPosition;
    const bool skipping = position < 0;
    if (skipping) {
        position = 0;
    }
    // A shorter file, or another file under the same name (the game rewrote it at its start): read from
    // the beginning.
    if (size < position || (reader.identity && *reader.identity != identity)) {
        position = 0;
        reader.inLongLine = false;
    }
    if (!reader.isInit && !skipping) {
        reader.isInit = true;
        position = 0;
        reader.inLongLine = false;
    }
    reader.identity = identity;

    if (skipping) {
        // After a reset the first pass only moves to the end; the next one reads the file from its start.
        reader.lastReadPosition = size;
        reader.scannedTo = size;
        reader.inLongLine = false;
        ::close(fd);
        return;
    }

    if (!readBuffer) {
        readBuffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    }
    char* const buf = readBuffer.get();
    std::int64_t base = position; // file offset of buf[0]
    std::size_t have = 0;
    std::int64_t committed = position; // after the last complete line
    bool longLine = reader.inLongLine;
    for (;;) {
        const ssize_t n = ::pread(fd, buf + have, kReadBuffer - have, base + static_cast<std::int64_t>(have));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            log::Error("Error while scanning RL logs file", {{"err", ErrnoText(errno)}});
            break;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
        std::size_t start = 0;
        while (start < have) {
            const auto* newline = static_cast<const char*>(std::memchr(buf + start, '\n', have - start));
            if (newline == nullptr) {
                break;
            }
            const auto end = static_cast<std::size_t>(newline - buf);
            if (longLine) {
                longLine = false; // the end of a line too long to analyse
            } else if (end - start <= kMaxLogLine) {
                std::string_view line(buf + start, end - start);
                if (!line.empty() && line.back() == '\r') {
                    line.remove_suffix(1);
                }
                analyzeLogLine(line);
            }
            start = end + 1;
            committed = base + static_cast<std::int64_t>(start);
        }
        const std::size_t rest = have - start;
        if (longLine || rest > kMaxLogLine) {
            // Part of a line too long to analyse: pass over it, and over the rest of it in later passes.
            longLine = true;
            base += static_cast<std::int64_t>(have);
            have = 0;
            committed = base;
        } else {
            std::memmove(buf, buf + start, rest);
            base += static_cast<std::int64_t>(start);
            have = rest;
        }
    }
    ::close(fd);
    // A line the game is still writing is read whole in a later pass.
    reader.lastReadPosition = committed;
    reader.inLongLine = longLine;
    reader.scannedTo = base + static_cast<std::int64_t>(have);
}

void RLSupervisor::analyzeLogLine(std::string_view line)
{
    // Called for every line of the log: no trace hook here.
    if (Contains(line, kBuildIDMarker)) {
        updateRLStatusInfo(line);
    }
    if (Contains(line, kLoginStatusMarker)) {
        updateLoginPlayerInfo(line);
    }
    if (Contains(line, kConnectLoginMarker)) {
        updateEpicLoginPlayerInfo(line);
    }
}

void RLSupervisor::updateRLStatusInfo(std::string_view line)
{
    FuncDebug();
    auto version = ParseBuildIDLine(line);
    if (version && *version != rlLogInfo.GameVersion) {
        rlLogInfo.GameVersion = std::move(*version);
        log::Debug("Rocket League Game Version detected", {{"Version", rlLogInfo.GameVersion}});
    }
}

void RLSupervisor::updateLoginPlayerInfo(std::string_view line)
{
    FuncDebug();
    if (auto playerID = ParseLoginStatusLine(line); playerID && playerID->starts_with("Epic")) {
        verifyRLPlayerDetected(*playerID);
    }
}

void RLSupervisor::updateEpicLoginPlayerInfo(std::string_view line)
{
    FuncDebug();
    if (auto playerID = ParseEpicLoginLine(line)) {
        verifyRLPlayerDetected(*playerID);
    }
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
