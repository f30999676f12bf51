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

#include "core/common/bounded_read.h"

namespace orbisend::manager {

namespace {

// A scan reads a process's argv[0] again after this many scans even when its comm has not changed.
constexpr std::uint64_t kArgvRefreshScans = 12;

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(
        out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The kernel's flag of its own threads in a process's stat line.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

// The fields of a process's stat line after its comm ("pid (comm) S ppid ..." from the state on); nullopt
// when the process is gone or the line is not a process's. The comm may hold anything, so the fields
// follow its last ')'.
std::optional<std::string> StatFields(int dirFd, const char* pid)
{
    char relative[sizeof(dirent::d_name) + 16];
    std::snprintf(relative, sizeof relative, "%s/stat", pid);
    auto stat = ReadHeadAt(dirFd, relative, 1024);
    if (!stat) {
        return std::nullopt;
    }
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) {
        return std::nullopt;
    }
    return stat->substr(close + 2);
}

// A process that has ended but is not yet reaped by its parent (state Z), or is being torn down (X):
// nothing of it runs any more, though /proc still shows its names.
bool HasEnded(int dirFd, const char* pid)
{
    const auto fields = StatFields(dirFd, pid);
    if (!fields) {
        return true; // gone meanwhile, or nothing to count on
    }
    const char state = fields->front();
    return state == 'Z' || state == 'X' || state == 'x';
}

// One of the kernel's own threads: it runs no program, never execs, and never becomes the game.
bool IsKernelThread(int dirFd, const char* pid)
{
    const auto fields = StatFields(dirFd, pid);
    if (!fields) {
        return false;
    }
    // state ppid pgrp session tty_nr tpgid flags
    std::size_t at = 0;
    for (int skip = 0; skip < 6; ++skip) {
        at = fields->find(' ', at);
        if (at == std::string::npos) {
            return false;
        }
        ++at;
    }
    const unsigned long flags = std::strtoul(fields->c_str() + at, nullptr, 10);
    return (flags & kKernelThreadFlag) != 0;
}

// One process as a scan sees it: its comm and the last element of its argv[0].
struct ProcessNames
{
    long pid = 0;
    std::string comm;
    std::string argvName;
};

// The one rule for "the game runs", shared by the process list and the game finder: a process named as
// the game (by its comm or its argv[0]) that has not ended.
bool NamesTheGame(const ProcessNames& process)
{
    return IsRocketLeagueName(process.comm) || IsRocketLeagueName(process.argvName);
}

// Scans /proc. It keeps each process's argv[0] name while the process keeps its comm: a program changes
// both together (exec; Wine names the process after the Windows executable when it rewrites its
// arguments), so most scans read only the comm, like `ps -o comm` does. The kernel's own threads, often
// most of the list, run no program: once one is known, its names are kept without reading while its
// folder is the same (the folder's inode tells a pid taken over by a new process), and read again only
// with the argv refresh. A process named as the game is looked at once more for its state: one that has
// ended is left out, so no caller can count it as the game.
class ProcScanner
{
public:
    explicit ProcScanner(std::string procRoot)
        : root(std::move(procRoot))
    {
    }

    Result<std::vector<ProcessNames>> Scan()
    {
        std::lock_guard lock(mu);
        DIR* dir = ::opendir(root.c_str());
        if (dir == nullptr) {
            return Fail("failed to read the process list: " + ErrnoText(errno));
        }
        ++scans;
        const int dirFd = ::dirfd(dir);
        std::vector<ProcessNames> processes;
        processes.reserve(known.size() + 16);
        char relative[sizeof(dirent::d_name) + 16];
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] < '0' || name[0] > '9') {
                continue;
            }
            char* end = nullptr;
            const long pid = std::strtol(name, &end, 10);
            if (*end != '\0' || pid <= 0) {
                continue;
            }
            Known& k = known[pid];
            const bool refresh = (scans + static_cast<std::uint64_t>(pid)) % kArgvRefreshScans == 0;
            const bool sameProcess = k.seen != 0 && k.folder == entry->d_ino;
            if (sameProcess && k.kernelThread && !refresh) {
                k.seen = scans;
                processes.push_back(ProcessNames{.pid = pid, .comm = k.comm, .argvName = k.argvName});
                continue;
            }
            std::snprintf(relative, sizeof relative, "%s/comm", name);
            auto comm = ReadHeadAt(dirFd, relative, 64);
            if (!comm) {
                continue; // the process ended during the scan
            }
            if (!comm->empty() && comm->back() == '\n') {
                comm->pop_back();
            }
            if (!sameProcess || k.comm != *comm || refresh) {
                std::snprintf(relative, sizeof relative, "%s/cmdline", name);
                auto cmdline = ReadHeadAt(dirFd, relative, 4096);
                k.comm = *comm;
                k.argvName.clear();
                if (cmdline) {
                    const std::string_view argv0(cmdline->c_str()); // up to the first NUL
                    k.argvName = std::string(ExecutableBaseName(argv0));
                }
                k.folder = entry->d_ino;
                // A kernel thread has no arguments: only then is its stat looked at, once per folder.
                k.kernelThread =
                    cmdline && cmdline->empty() && ((sameProcess && k.kernelThread) || IsKernelThread(dirFd, name));
            }
            k.seen = scans;
            ProcessNames process{.pid = pid, .comm = k.comm, .argvName = k.argvName};
            if (NamesTheGame(process) && HasEnded(dirFd, name)) {
                continue;
            }
            processes.push_back(std::move(process));
        }
        ::closedir(dir);
        std::erase_if(known, [this](const auto& item) { return item.second.seen != scans; });
        return processes;
    }

private:
    struct Known
    {
        std::string comm;
        std::string argvName;
        std::uint64_t seen = 0;
        ino_t folder = 0;          // its /proc folder's inode: a new process under the same pid has another
        bool kernelThread = false; // its names are kept without reading while its folder stays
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
    return [scanner]() -> Result<std::vector<std::string>> {
        auto processes = scanner->Scan();
        if (!processes) {
            return std::unexpected(processes.error());
        }
        std::vector<std::string> names;
        names.reserve(processes->size() * 2);
        for (auto& process : *processes) {
            const bool twoNames = !process.argvName.empty() && process.argvName != process.comm;
            names.push_back(std::move(process.comm));
            if (twoNames) {
                names.push_back(std::move(process.argvName));
            }
        }
        return names;
    };
}

GameProcessFinder NewProcGameFinder(std::string procRoot)
{
    auto scanner = std::make_shared<ProcScanner>(std::move(procRoot));
    return [scanner] {
        std::vector<pid_t> pids;
        if (auto processes = scanner->Scan()) {
            for (const auto& process : *processes) {
                if (NamesTheGame(process)) {
                    pids.push_back(static_cast<pid_t>(process.pid));
                }
            }
        }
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
