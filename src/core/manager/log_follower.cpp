#include "core/manager/log_follower.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/common/bounded_read.h"
#include "core/common/logger.h"

namespace orbisend::manager {

namespace {

namespace fs = std::filesystem;

// The read buffer of one pass: large enough for a whole line of the longest length analysed plus a
// good stretch of the lines after it.
constexpr std::size_t kReadBuffer = 1024 * 1024;

constexpr std::uint32_t kWatchedChanges = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO;

} // namespace

bool LogFollower::Add(const std::string& folder)
{
    std::string path = (fs::path(folder) / kLaunchLog).string();
    if (readers.contains(path)) {
        return false;
    }
    readers.emplace(path, Reader{});
    files.push_back(std::move(path));
    return true;
}

bool LogFollower::Follows(const std::string& path) const { return readers.contains(path); }

void LogFollower::Reset()
{
    for (auto& [path, reader] : readers) {
        reader = Reader{};
    }
}

bool LogFollower::HasUnread(const std::string& path, const struct stat& st) const
{
    auto it = readers.find(path);
    if (it == readers.end() || !S_ISREG(st.st_mode)) {
        return false;
    }
    const Reader& reader = it->second;
    return reader.lastReadPosition < 0 || reader.scannedTo != static_cast<std::int64_t>(st.st_size)
           || reader.identity != std::pair(st.st_dev, st.st_ino);
}

void LogFollower::Pass(const std::string& path, const std::function<void(std::string_view)>& analyze)
{
    auto it = readers.find(path);
    if (it == readers.end()) {
        return;
    }
    Reader& reader = it->second;

    // Only a regular file is opened, and never in a way that waits: opening a FIFO for reading waits for
    // a writer, which would hold the caller (and everyone waiting on its locks) for good.
    struct stat st
    {
    };
    const auto opened = OpenRegularFile(path, &st);
    if (!opened) {
        return;
    }
    const int fd = *opened;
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
                analyze(line);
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

LogFolderWatcher::LogFolderWatcher()
{
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
    }
}

LogFolderWatcher::~LogFolderWatcher()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

bool LogFolderWatcher::Add(const std::string& folder)
{
    if (fd < 0) {
        return false;
    }
    std::lock_guard lock(mu);
    const int wd = ::inotify_add_watch(fd, folder.c_str(), kWatchedChanges);
    if (wd < 0) {
        return false;
    }
    folders[wd] = folder;
    return true;
}

bool LogFolderWatcher::IsWatching() const
{
    std::lock_guard lock(mu);
    return !folders.empty();
}

std::optional<std::vector<std::string>> LogFolderWatcher::ReadTouched()
{
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::vector<std::string> touched;
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN) {
            return touched;
        }
        log::Debug("Error got while watching RL logs file", {{"err", ErrnoText(errno)}});
        return std::nullopt;
    }
    std::lock_guard lock(mu);
    // Several events for one file in one batch need one pass.
    for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // An overflowed queue loses events; the fallback check in the next observation catches up.
        if (event->len == 0 || (event->mask & kWatchedChanges) == 0) {
            continue;
        }
        auto folder = folders.find(event->wd);
        if (folder == folders.end() || std::string_view(event->name) != kLaunchLog) {
            continue;
        }
        std::string path = (fs::path(folder->second) / kLaunchLog).string();
        if (std::find(touched.begin(), touched.end(), path) == touched.end()) {
            touched.push_back(std::move(path));
        }
    }
    return touched;
}

} // namespace orbisend::manager
