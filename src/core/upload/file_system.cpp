#include "core/upload/file_system.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/file_store.h"
#include "core/common/logger.h"
#include "core/common/unique_fd.h"

namespace orbisend::upload {

namespace fs = std::filesystem;

namespace {

using Fd = UniqueFd;

// The process's file-creation mask, read without changing it (umask(2) can only be read by setting it,
// which would race with other threads creating files).
mode_t CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

Error FsError(const std::error_code& ec) { return Error(ec.message()); }

constexpr std::string_view kCopyPrefix = ".orbisend-";
constexpr std::string_view kCopySuffix = ".tmp";

// Names of exactly the form mkostemps gives the copies below: ".orbisend-" six letters or digits ".tmp".
bool IsCopyLeftover(std::string_view name)
{
    if (name.size() != kCopyPrefix.size() + 6 + kCopySuffix.size() || !name.starts_with(kCopyPrefix)
        || !name.ends_with(kCopySuffix)) {
        return false;
    }
    for (char c : name.substr(kCopyPrefix.size(), 6)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

void RemoveCopyLeftovers(const std::string& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!IsCopyLeftover(it->path().filename().string()) || !it->is_regular_file(typeError)) {
            continue;
        }
        std::error_code removeError;
        if (fs::remove(it->path(), removeError)) {
            log::Info("Removed an interrupted replay copy", {{"filePath", it->path().string()}});
        }
    }
}

Status CopyAll(int from, int to)
{
    // The kernel copies without bringing the bytes through user space; where it cannot (another file
    // system on some kernels, a source that is not a regular file), the plain loop below does it.
    for (bool first = true;; first = false) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
        if (n == 0) {
            return {};
        }
        if (n > 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) {
            return Fail(SystemError("copy", errno));
        }
        break;
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Fail(SystemError("read", errno));
        }
        if (n == 0) {
            return {};
        }
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n) - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return Fail(SystemError("write", w < 0 ? errno : EIO));
            }
            done += static_cast<size_t>(w);
        }
    }
}

} // namespace

FileSystem::FileSystem(config::StoragePtr storageConfig, StorageOptions storageOptions)
    : config(std::move(storageConfig))
    , options(std::move(storageOptions))
{
}

Result<StoreResult> FileSystem::UploadReplay(const std::string& path, const ReplayUpload& replayUpload)
{
    FuncDebug();
    if (!config->SendReplay) {
        return StoreResult{};
    }
    Fd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.Get() < 0) {
        return Fail(Error::Wrap("failed to open source file: ", SystemError("open " + path, errno)));
    }
    if (config->ReplayPath.empty()) {
        return Fail("replay path is not configured");
    }
    std::error_code ec;
    fs::create_directories(config->ReplayPath, ec);
    if (ec) {
        return Fail(Error::Wrap("failed to create destination folder: ", FsError(ec)));
    }
    if (!leftoversSwept) {
        // A copy killed half-way leaves its temporary file in the user's folder; the single-instance lock
        // means no other writer of ours is using one, so the first store of each run clears them.
        leftoversSwept = true;
        RemoveCopyLeftovers(config->ReplayPath);
    }
    const std::string name = replayUploadFileName(
        path, config->TemplateName, replayUpload, options.counter != nullptr ? *options.counter : ProcessNameCounter());
    const fs::path folder(config->ReplayPath);
    const std::string destination = (folder / name).string();
    if (fs::exists(destination, ec)) {
        log::Debug("Duplicate file: replacing the existing one", {{"filePath", destination}});
    }

    // Write beside the target and rename over it: the old replay stays whole until the new one is.
    std::string tmpl = (folder / (std::string(kCopyPrefix) + "XXXXXX" + std::string(kCopySuffix))).string();
    Fd target(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
    if (target.Get() < 0) {
        return Fail(Error::Wrap("failed to create destination file: ", SystemError("open " + tmpl, errno)));
    }
    UnlinkOnExit leftover{tmpl};
    if (::fchmod(target.Get(), 0666 & ~CurrentUmask()) != 0) {
        return Fail(Error::Wrap("failed to create destination file: ", SystemError("chmod " + tmpl, errno)));
    }
    if (auto copied = CopyAll(source.Get(), target.Get()); !copied) {
        return Fail(Error::Wrap("failed to copy file to destination: ", copied.error()));
    }
    if (::fsync(target.Get()) != 0) {
        return Fail(Error::Wrap("failed to sync file to disk: ", SystemError("sync " + tmpl, errno)));
    }
    if (target.Close() != 0) {
        return Fail(Error::Wrap("failed to sync file to disk: ", SystemError("close " + tmpl, errno)));
    }
    if (::rename(tmpl.c_str(), destination.c_str()) != 0) {
        return Fail(Error::Wrap("failed to replace destination file: ", SystemError("rename " + destination, errno)));
    }
    leftover.path.clear();
    // The file as it is now in its place: what later tells it from one the user changed (any change,
    // a rename or a replacement also moves the status-change time, which nobody can set back).
    struct stat written
    {
    };
    if (::lstat(destination.c_str(), &written) != 0) {
        return Fail(Error::Wrap("failed to replace destination file: ", SystemError("stat " + destination, errno)));
    }
    // The replay's bytes are on disk; the new name lives in the folder, which Flush makes durable once
    // for all the replays of an account instead of once per replay.
    folderDirty = true;
    log::Debug("Upload (copy) successful", {{"filePath", destination}});
    return StoreResult{
        .alreadyThere = false,
        .fileName = name,
        .replayId = {},
        .link = destination,
        .written =
            WrittenFile{
                .storage = config->Name,
                .folder = config->ReplayPath,
                .name = name,
                .size = static_cast<std::int64_t>(written.st_size),
                .mtimeNs = static_cast<std::int64_t>(written.st_mtim.tv_sec) * 1'000'000'000 + written.st_mtim.tv_nsec,
                .ctimeNs = static_cast<std::int64_t>(written.st_ctim.tv_sec) * 1'000'000'000 + written.st_ctim.tv_nsec,
                .device = static_cast<std::int64_t>(written.st_dev),
                .inode = static_cast<std::int64_t>(written.st_ino)},
    };
}

Status FileSystem::Flush()
{
    FuncDebug();
    if (!folderDirty) {
        return {};
    }
    folderDirty = false;
    if (auto flushed = FlushPath(config->ReplayPath); !flushed) {
        return Fail(Error::Wrap("failed to sync folder to disk: ", flushed.error()));
    }
    return {};
}

Status FileSystem::Ping()
{
    FuncDebug();
    if (!config->SendPing) {
        return {};
    }
    if (config->ReplayPath.empty()) {
        return Fail("replay path is empty, cannot ping");
    }
    struct stat st
    {
    };
    if (::stat(config->ReplayPath.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return Fail(
                Error::Wrap("error accessing target directory: ", SystemError("stat " + config->ReplayPath, errno)));
        }
        std::error_code ec;
        fs::create_directories(config->ReplayPath, ec);
        if (ec) {
            return Fail(Error::Wrap("failed to access or create target directory: ", FsError(ec)));
        }
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        return Fail("target path is a file, not a directory: " + config->ReplayPath);
    }
    return {};
}

} // namespace orbisend::upload
