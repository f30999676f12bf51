#include "core/manager/process_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <unordered_map>

namespace orbisend::manager {

namespace {

// A scan reads a process's argv[0] again after this many scans even when its comm has not changed.
constexpr std::uint64_t kArgvRefreshScans = 12;

std::string ErrnoText(int err) { return std::strerror(err); }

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

// A process that has ended but is not yet reaped by its parent: nothing is left of it to wait for.
bool IsZombie(int dirFd, const char* pid)
{
    char relative[sizeof(dirent::d_name) + 16];
    std::snprintf(relative, sizeof relative, "%s/stat", pid);
    auto stat = ReadSmall(dirFd, relative, 1024);
    if (!stat) {
        return true; // gone meanwhile
    }
    // "pid (comm) S ...": the comm may hold anything, so the state follows its last ')'.
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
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

} // namespace

ProcessLister NewProcProcessLister(std::string procRoot)
{
    auto scanner = std::make_shared<ProcScanner>(std::move(procRoot));
    return [scanner] { return scanner->Scan(); };
}

GameProcessFinder NewProcGameFinder(std::string procRoot)
{
    return [root = std::move(procRoot)] {
        std::vector<pid_t> pids;
        DIR* dir = ::opendir(root.c_str());
        if (dir == nullptr) {
            return pids;
        }
        const int dirFd = ::dirfd(dir);
        char relative[sizeof(dirent::d_name) + 16];
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || *end != '\0' || pid <= 0) {
                continue;
            }
            std::snprintf(relative, sizeof relative, "%s/comm", entry->d_name);
            auto comm = ReadSmall(dirFd, relative, 64);
            if (!comm) {
                continue;
            }
            if (!comm->empty() && comm->back() == '\n') {
                comm->pop_back();
            }
            bool isGame = IsRocketLeagueName(*comm);
            if (!isGame) {
                std::snprintf(relative, sizeof relative, "%s/cmdline", entry->d_name);
                if (auto cmdline = ReadSmall(dirFd, relative, 4096)) {
                    isGame = IsRocketLeagueName(ExecutableBaseName(std::string_view(cmdline->c_str())));
                }
            }
            if (isGame && !IsZombie(dirFd, entry->d_name)) {
                pids.push_back(static_cast<pid_t>(pid));
            }
        }
        ::closedir(dir);
        return pids;
    };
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

} // namespace orbisend::manager
