#include "core/upload/download.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"

namespace orbisend::upload {

void TempReplayFile::Remove()
{
    if (!path.empty()) {
        ::unlink(path.c_str());
        path.clear();
    }
}

Result<TempReplayFile> downloadFile(const std::string& url, const TransferLimits& limits, const std::string& tempFolder)
{
    FuncDebug();
    std::string folder = tempFolder;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::temp_directory_path(ec).string();
        if (ec || folder.empty()) {
            folder = "/tmp";
        }
    }
    std::string tmpl = folder + "/replay-XXXXXX.replay";
    const int fd = ::mkstemps(tmpl.data(), static_cast<int>(std::string_view(".replay").size()));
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
    const psyclient::HttpClient client(ClientOptions(limits));
    auto response = client.Do(request);
    if (!response) {
        return Fail(response.error());
    }
    if (response->status != 200) {
        return Fail("failed to download: " + response->statusLine);
    }
    return file;
}

} // namespace orbisend::upload
