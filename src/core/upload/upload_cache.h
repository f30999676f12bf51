#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"

// Which matches each storage already holds: one small text file per storage in the cache folder, one
// match GUID per line, oldest first, at most 40 per configured account. The file's modification time
// doubles as the storage's "last checked" time, which the main window shows.
namespace orbisend::upload {

inline constexpr std::int64_t kCacheEntriesPerAccount = 40;
// Longest line the loader accepts; a longer one ends the load with an error.
inline constexpr size_t kMaxCacheLineBytes = 64 * 1024;

// The storage name as it appears in its cache file's name: "/" becomes "%2F" and NUL "%00", so any name
// gives a file inside the cache folder; every other name is used exactly as configured.
std::string EncodeStorageName(std::string_view storageName);
// ".uploaded_" + the encoded storage name: the cache file's name inside the cache folder.
std::string CacheFileName(std::string_view storageName);
// The cache file of a storage: `uploadedFile` (the common prefix, <cache folder>/.uploaded) + "_" + the
// encoded storage name.
std::string cachePath(std::string_view uploadedFile, std::string_view storageName);
// The process's cache file of a storage (the prefix from shell::Paths()).
std::string cachePath(std::string_view storageName);

// The modification time of a cache file, or none when it does not exist (never checked).
std::optional<std::chrono::system_clock::time_point> CacheFileTime(const std::string& path);

// One storage's list, loaded for one check of one replay (or for one clearing action) and then dropped.
// Not thread-safe; the file is the only lasting state.
class UploadCache final
{
public:
    UploadCache(std::string storageName, std::string filePath, std::int64_t capacity);

    // Remembers a GUID and writes the file; a GUID already present changes nothing and writes nothing.
    [[nodiscard]] Status Add(const std::string& guid);
    // Writes the list (after dropping the oldest entries beyond the capacity) atomically, owner-only.
    // The file is rewritten after every stored replay, so it is not flushed to disk each time: the run
    // flushes it once it is through an account (FlushPath). A power loss before that brings back an
    // older list, which costs one more store of the replays it lacks, never a lost replay.
    [[nodiscard]] Status Save();
    // Save, but only when the list differs from the file as it was loaded or last saved.
    [[nodiscard]] Status SaveIfChanged();
    // Forgets everything and deletes the file; a missing file is success.
    [[nodiscard]] Status Clear();
    // Sets the file's times to now, creating an empty owner-only file when there is none.
    [[nodiscard]] Status Touch();

    bool Contains(const std::string& guid) const { return index.contains(guid); }
    // The GUIDs, oldest first, duplicates of a damaged file included.
    std::vector<std::string> Items() const { return {items.begin(), items.end()}; }
    size_t Size() const { return items.size(); }
    std::int64_t Max() const { return max; }
    const std::string& IndexName() const { return indexName; }
    const std::string& Path() const { return path; }

private:
    friend UploadCache LoadUploadedCache(std::string_view, std::int64_t, std::string_view);
    void append(std::string guid);
    void ensureCapacity();

    std::string indexName;
    std::string path;
    std::deque<std::string> items;
    // How often each GUID occurs in `items`: a damaged file may repeat a line, and dropping the older
    // copy must not forget the newer one.
    std::unordered_map<std::string, int> index;
    std::int64_t max;
    bool changed = false;
};

// Loads a storage's list with a capacity of 40 x `accountCount`. Never fails: a missing file gives an
// empty list; a read error part-way is logged and the lines read so far are kept.
UploadCache LoadUploadedCache(std::string_view storageName, std::int64_t accountCount, std::string_view uploadedFile);
// The same in the process's cache folder.
UploadCache LoadUploadedCache(std::string_view storageName, std::int64_t accountCount);

} // namespace orbisend::upload
