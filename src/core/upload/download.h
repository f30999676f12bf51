#pragma once

#include <string>
#include <utility>

#include "core/common/error.h"
#include "core/upload/transfer.h"

namespace orbisend::upload {

// A downloaded replay in the system's temporary folder. The file goes with the object, on every way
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

// Downloads `url` into a new temporary file "<random>.replay" (owner-only), streaming the body to disk.
// Any status but 200 fails with "failed to download: <status line>". On failure no file is left.
// `tempFolder` empty: the system's temporary folder ($TMPDIR, else /tmp).
[[nodiscard]] Result<TempReplayFile>
downloadFile(const std::string& url, const TransferLimits& limits = {}, const std::string& tempFolder = {});

} // namespace orbisend::upload
