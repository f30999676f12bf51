#include "core/manager/log_follower.h"

#include <algorithm>
#include <array>
#include <cctype>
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

constexpr std::uint32_t kWatchedChanges = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO;

bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

} // namespace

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
