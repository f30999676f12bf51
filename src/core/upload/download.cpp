/*
 * Downloads a replay into a new temporary file and clears away files left by earlier runs.
 * downloadFile makes the file first and hands its path to a TempReplayFile before the HTTP client
 * writes the body there, so a later failure deletes it on return. The same prefix and suffix serve
 * to make the names and to recognize leftovers.
 */
#include "core/upload/download.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"

namespace orbisend::upload {

void TempReplayFile::Remove()
{
    // An empty path means that nothing is owned, as after a move. Clearing it keeps the destructor
    // from deleting a second time.
    if (!path.empty()) {
        ::unlink(path.c_str());
        path.clear();
    }
}

namespace {

constexpr std::string_view kPrefix = "replay-";
constexpr std::string_view kSuffix = ".replay";

} // namespace

Result<TempReplayFile> downloadFile(const std::string& url,
                                    const TransferLimits& limits,
                                    const std::string& tempFolder,
                                    std::uint64_t maxBytes)
{
    FuncDebug();
    std::string folder = tempFolder;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::temp_directory_path(ec).string();
        if (ec || folder.empty()) {
            folder = "/tmp";
        }
    } else if (auto made = MakePrivateDirs(folder); !made) {
        return Fail(made.error());
    }
    std::string tmpl = folder + "/" + std::string(kPrefix) + "XXXXXX" + std::string(kSuffix);
    // mkostemps expects the six X right before a suffix of the given length and writes the chosen
    // name back into tmpl.
    const int fd = ::mkostemps(tmpl.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
    if (fd < 0) {
        return Fail(SystemError("open " + tmpl, errno));
    }
    ::close(fd);
    // From here on the file is owned: every failing return below removes it.
    TempReplayFile file(tmpl);

    psyclient::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.stop = limits.stop;
    request.bodyFile = file.Path();
    request.maxFileBytes = maxBytes;
    const psyclient::HttpClient client(ClientOptions(limits));
    auto response = client.Do(request);
    if (!response) {
        if (response.error().Is(psyclient::httperr::kBodyTooLarge)) {
            return Fail(Error::Wrap("failed to download: ", response.error()));
        }
        return Fail(response.error());
    }
    if (response->status != 200) {
        return Fail("failed to download: " + response->statusLine);
    }
    // Returned by move, which empties the local path, so its destructor leaves the file alone.
    return file;
}

bool IsReplayDownloadName(std::string_view name) { return MatchesTemporaryName(name, kPrefix, kSuffix); }

size_t RemoveLeftoverDownloads(const std::string& folder)
{
    FuncDebug();
    return RemoveLeftoverFiles(folder, IsReplayDownloadName);
}

} // namespace orbisend::upload
