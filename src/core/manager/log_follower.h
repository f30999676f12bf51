#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orbisend::manager {

// The game's log file inside each log folder.
inline constexpr std::string_view kLaunchLog = "Launch.log";
// Lines longer than this are skipped up to their newline.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;

// Reads each followed Launch.log incrementally, one read position per file. After Reset the first pass
// over a file only moves to its end; the next one reads the whole file from its start; later ones read
// what was added since. Anything but a regular file is passed over without being opened for reading, and
// nothing is opened in a way that can block, so a FIFO or a device under the log's name costs nothing.
//
// Not thread-safe: its owner serialises every call (the supervisor holds its log lock around them).
class LogFollower final
{
public:
    LogFollower() = default;
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    // Follows Launch.log in `folder`; false when it is followed already.
    bool Add(const std::string& folder);
    // Whether `path` is a followed log file.
    bool Follows(const std::string& path) const;
    // The followed log files, in the order they were added.
    const std::vector<std::string>& Files() const { return files; }
    // Forgets every read position: the next pass over each file positions at its end.
    void Reset();
    // Whether a pass over `path` would find something: it was never read since the reset, it has bytes
    // not yet examined, or another file took its name. `st` is the file's current status.
    bool HasUnread(const std::string& path, const struct stat& st) const;
    // One pass over `path`, giving each complete new line (without its line end) to `analyze`.
    void Pass(const std::string& path, const std::function<void(std::string_view)>& analyze);

private:
    struct Reader
    {
        std::int64_t lastReadPosition = -1; // after the last complete line read; -1: not read since reset
        bool isInit = false;
        std::int64_t scannedTo = -1; // bytes examined in the last pass (the file's size then)
        bool inLongLine = false;     // the bytes at lastReadPosition continue a line too long to analyse
        std::optional<std::pair<dev_t, ino_t>> identity; // the file read last
    };

    std::map<std::string, Reader> readers;
    std::vector<std::string> files;
    std::unique_ptr<char[]> readBuffer; // one pass's read buffer, made at the first pass
};

// The file-change watcher of the log folders: tells which followed Launch.log files were created,
// written, replaced or touched. Folders may be added from any thread while another reads the events.
class LogFolderWatcher final
{
public:
    LogFolderWatcher();
    ~LogFolderWatcher();
    LogFolderWatcher(const LogFolderWatcher&) = delete;
    LogFolderWatcher& operator=(const LogFolderWatcher&) = delete;

    // The descriptor to wait on for events; -1 when no watcher could be made (the error is logged).
    int Fd() const { return fd; }
    // Watches `folder`; false when it cannot be watched (left to the observations' fallback check).
    bool Add(const std::string& folder);
    // Whether at least one folder is watched.
    bool IsWatching() const;
    // Reads the waiting events: the Launch.log paths they touched, once each. Fails when the watcher broke.
    [[nodiscard]] std::optional<std::vector<std::string>> ReadTouched();

private:
    int fd = -1;
    mutable std::mutex mu;
    std::map<int, std::string> folders; // watch descriptor to folder
};

} // namespace orbisend::manager
