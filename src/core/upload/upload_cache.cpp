/*
 * Keeps the list of GUIDs a storage already holds and mirrors it in a text file. Loading fills a
 * queue, which gives the age order, and a count per GUID for quick lookup; the two must change
 * together. Adding a GUID or trimming marks the list as changed and a successful Save clears the
 * mark, so SaveIfChanged can skip needless writes. Loading does not trim: a list over its capacity
 * shrinks only when a new GUID is added or a save is asked for. Touch works on the file alone.
 */
#include "core/upload/upload_cache.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"
#include "core/common/paths.h"

namespace orbisend::upload {

namespace {

std::string_view TrimSpace(std::string_view s)
{
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: in "  ab " first is 2 and last is 3, giving
    // length 2.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Closes the descriptor on every way out of the loader; copying is disabled because two owners
// would close it twice.
class FileCloser
{
public:
    explicit FileCloser(int fileDescriptor)
        : fd(fileDescriptor)
    {
    }
    ~FileCloser()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd;
};

} // namespace

// A "/" would lead the path into a subfolder and a NUL would end it early at c_str(), so "a/b"
// becomes "a%2Fb".
std::string EncodeStorageName(std::string_view storageName)
{
    std::string out;
    out.reserve(storageName.size());
    for (const char c : storageName) {
        if (c == '/') {
            out += "%2F";
        } else if (c == '\0') {
            out += "%00";
        } else {
            out += c;
        }
    }
    return out;
}

std::string CacheFileName(std::string_view storageName) { return ".uploaded_" + EncodeStorageName(storageName); }

std::string cachePath(std::string_view uploadedFile, std::string_view storageName)
{
    return std::string(uploadedFile) + "_" + EncodeStorageName(storageName);
}

std::string cachePath(std::string_view storageName) { return cachePath(shell::Paths().UploadedFile, storageName); }

std::optional<std::chrono::system_clock::time_point> CacheFileTime(const std::string& path)
{
    struct stat st
    {
    };
    // Any failure of stat, not just a missing file, gives no time.
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

UploadCache::UploadCache(std::string storageName, std::string filePath, std::int64_t capacity)
    : indexName(std::move(storageName))
    , path(std::move(filePath))
    , max(capacity < 0 ? 0 : capacity)
{
}

void UploadCache::append(std::string guid)
{
    ++index[guid];
    items.push_back(std::move(guid));
}

void UploadCache::ensureCapacity()
{
    FuncDebug();
    while (static_cast<std::int64_t>(items.size()) > max) {
        auto it = index.find(items.front());
        // With a capacity of 2, the items A, B, A lose the front A: its count falls from 2 to 1,
        // so Contains still finds it.
        if (it != index.end() && --it->second <= 0) {
            index.erase(it);
        }
        items.pop_front();
        changed = true;
    }
}

Status UploadCache::Add(const std::string& guid)
{
    FuncDebug();
    if (Contains(guid)) {
        return {};
    }
    append(guid);
    changed = true;
    ensureCapacity();
    return Save();
}

Status UploadCache::Save()
{
    FuncDebug();
    ensureCapacity();
    std::string bytes;
    for (const auto& item : items) {
        bytes += item;
        bytes += '\n';
    }
    // A failed save leaves `changed` as it was, so after a failed Add a later SaveIfChanged tries
    // again.
    if (auto saved = SaveFilePath(path, bytes, Flush::Later); !saved) {
        return saved;
    }
    changed = false;
    return {};
}

Status UploadCache::SaveIfChanged()
{
    // Trims before the test because dropping entries sets `changed`: 85 loaded lines with a
    // capacity of 80 lose five, and the file is rewritten.
    ensureCapacity();
    if (!changed) {
        return {};
    }
    return Save();
}

Status UploadCache::Clear()
{
    FuncDebug();
    items.clear();
    index.clear();
    // With the mark left set, a later SaveIfChanged would create the file again, empty.
    changed = false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(SystemError("remove " + path, errno));
    }
    return {};
}

Status UploadCache::Touch()
{
    FuncDebug();
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return Fail(SystemError("chtimes " + path, errno));
    }
    // Owner-only like every private file. No truncation: a file that appeared meanwhile keeps its lines.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Fail(SystemError("open " + path, errno));
    }
    if (::close(fd) != 0) {
        return Fail(SystemError("close " + path, errno));
    }
    return {};
}

UploadCache LoadUploadedCache(std::string_view storageName, std::int64_t accountCount, std::string_view uploadedFile)
{
    FuncDebug();
    // Three accounts give a capacity of 120; a negative count is taken as 0.
    UploadCache cache(std::string(storageName),
                      cachePath(uploadedFile, storageName),
                      kCacheEntriesPerAccount * (accountCount < 0 ? 0 : accountCount));
    const int fd = ::open(cache.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            log::Error("Error while loading uploaded cache file", {{"err", SystemError("open " + cache.path, errno)}});
        }
        return cache;
    }
    FileCloser closer(fd);
    std::string pending;
    char buf[16 * 1024];
    auto takeLine = [&](std::string_view line) {
        // Trimming also removes the carriage return of a CRLF line; blank lines are skipped.
        if (const std::string_view guid = TrimSpace(line); !guid.empty()) {
            cache.append(std::string(guid));
        }
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            log::Error("Error while loading uploaded cache file", {{"err", SystemError("read " + cache.path, errno)}});
            return cache;
        }
        if (n == 0) {
            break;
        }
        // `pending` carries an unfinished line over to the next read: after "ab\ncd", "ab" is
        // taken, `start` is 3 and "cd" stays.
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (nl - start > kMaxCacheLineBytes) {
                log::Error("Error while loading uploaded cache file", {{"err", "line too long in " + cache.path}});
                return cache;
            }
            takeLine(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        // The unfinished rest is checked too, or a file without line feeds would pile up whole in
        // memory; `pending` stays within 64 KiB plus one 16 KiB read.
        if (pending.size() > kMaxCacheLineBytes) {
            log::Error("Error while loading uploaded cache file", {{"err", "line too long in " + cache.path}});
            return cache;
        }
    }
    takeLine(pending); // a last line without its line feed
    cache.changed = false;
    return cache;
}

UploadCache LoadUploadedCache(std::string_view storageName, std::int64_t accountCount)
{
    return LoadUploadedCache(storageName, accountCount, shell::Paths().UploadedFile);
}

} // namespace orbisend::upload
