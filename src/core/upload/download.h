#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/error.h"
#include "core/upload/transfer.h"

namespace orbisend::upload {

// A downloaded replay in a temporary folder. The file goes with the object, on every way
// out of whoever holds it.
class TempReplayFile final
{
public:
    TempReplayFile() = default;
    explicit TempReplayFile(std::string filePath)
        : path(std::move(filePath))
    {
    }
    ~TempReplayFile() { Remove(); }
    TempReplayFile(TempReplayFile&& other) noexcept
        : path(std::exchange(other.path, {}))
    {
    }
    TempReplayFile& operator=(TempReplayFile&& other) noexcept
    {
        if (this != &other) {
            Remove();
            path = std::exchange(other.path, {});
        }
        return *this;
    }
    TempReplayFile(const TempReplayFile&) = delete;
    TempReplayFile& operator=(const TempReplayFile&) = delete;

    const std::string& Path() const { return path; }
    // Deletes the file now (errors ignored).
    void Remove();

private:
    std::string path;
};

// Replays are a few MiB: a download past this is not a replay, and an endless reply must not fill the disk.
inline constexpr std::uint64_t kMaxReplayBytes = std::uint64_t{64} << 20;

// Downloads `url` into a new temporary file "replay-XXXXXX.replay" (owner-only) in `tempFolder`, which is
// created (0700) when missing, streaming the body to disk. Any status but 200 fails with "failed to
// download: <status line>"; a body past `maxBytes` fails as soon as it passes the limit. On failure no
// file is left. `tempFolder` empty: the system's temporary folder ($TMPDIR, else /tmp).
[[nodiscard]] Result<TempReplayFile> downloadFile(const std::string& url,
                                                  const TransferLimits& limits = {},
                                                  const std::string& tempFolder = {},
                                                  std::uint64_t maxBytes = kMaxReplayBytes);

// Whether `name` is one of the files downloadFile makes.
bool IsReplayDownloadName(std::string_view name);

// Removes what downloads of a killed run left in `folder` (only the files downloadFile makes) and gives
// their count. Call at start, under the single-instance lock, before any run could download.
size_t RemoveLeftoverDownloads(const std::string& folder);

} // namespace orbisend::upload
