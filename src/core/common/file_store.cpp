/*
 * Writes, reads and cleans up the program's private files. A save creates the missing folders,
 * fills a temporary sibling of the target and renames it into place, so an interrupted save can
 * leave such a sibling behind; the cleanup functions recognise those by the name pattern used
 * here, which must change in both places together. Loading parses a single JSON value and tells a
 * missing file from an empty one. System failures pass through SystemError, which gives them their
 * text and code.
 */
#include "core/common/file_store.h"
#include "core/common/utf8.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/common/json_util.h"
#include "core/common/logger.h"

namespace orbisend {

namespace fs = std::filesystem;

Error SystemError(std::string_view what, int err)
{
    // Only ENOENT gets a code, so callers can test for a missing file without parsing the text.
    return Error(std::string(what) + ": " + std::strerror(err), err == ENOENT ? errc::kNotExist : "");
}

Status MakePrivateDirs(const std::string& path)
{
    if (path.empty()) {
        return {};
    }
    std::string partial;
    size_t pos = 0;
    // Creates one level per pass, parents first: "/a/b" makes "/a", then the whole path once no
    // further slash is found.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return Fail(SystemError("mkdir " + partial, errno));
        }
    }
    struct stat st{};
    // mkdir also reports EEXIST when a plain file has the name, so the type of the final path is
    // checked here. stat follows links, so a link to a folder passes.
    if (::stat(path.c_str(), &st) != 0) {
        return Fail(SystemError("stat " + path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return Fail("mkdir " + path + ": not a directory");
    }
    return {};
}

Status SaveJSONFilePath(const std::string& path, const nlohmann::ordered_json& value)
{
    FuncDebug();
    return SaveFilePath(path, EncodeJSON(value, 2));
}

Status SaveFilePath(const std::string& path, std::string_view bytes, Flush flush)
{
    FuncDebug();
    log::Debug("Saving JSON File", {{"Path", path}});
    const fs::path target(path);
    const std::string dir = target.parent_path().string();
    if (auto made = MakePrivateDirs(dir); !made) {
        return made;
    }
    // Write a sibling temporary file, flush it to disk (unless the caller flushes later), then rename it
    // over the target: readers and a crash see either the old content or the new, never a truncated file.
    std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/." + target.filename().string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        return Fail(SystemError("open " + path, errno));
    }
    // For failures while the descriptor is open. The error number comes in by value, before close
    // and unlink can change errno.
    auto fail = [&](std::string_view what, int err) -> Status {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return Fail(SystemError(std::string(what) + " " + path, err));
    };
    // Set before any byte is written; the rename then brings this mode along, whatever mode the
    // replaced file had.
    if (::fchmod(fd, 0600) != 0) {
        return fail("chmod", errno);
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing would repeat forever, so it counts as an I/O error; a partial
        // write just continues with the rest.
        if (n <= 0) {
            return fail("write", n < 0 ? errno : EIO);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Must come before the rename: otherwise a power loss could keep the new name but not the
    // bytes behind it.
    if (flush == Flush::Now && ::fsync(fd) != 0) {
        return fail("sync", errno);
    }
    // Closing can report a delayed write error, so the target is still untouched at this point.
    // The descriptor must not be closed a second time, hence no call to the helper above.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return Fail(SystemError("close " + path, err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return Fail(SystemError("rename " + path, err));
    }
    if (flush == Flush::Later) {
        return {};
    }
    // Make the rename itself durable; failure here loses nothing that is not already on disk.
    if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status FlushPath(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail(SystemError("open " + path, errno));
    }
    const int synced = ::fsync(fd);
    // Saved because close may overwrite errno before the result is examined.
    const int err = errno;
    ::close(fd);
    if (synced != 0) {
        return Fail(SystemError("sync " + path, err));
    }
    return {};
}

Result<std::optional<nlohmann::json>> LoadJSONValue(const std::string& path, bool mustExist)
{
    FuncDebug();
    log::Debug("Loading JSON File", {{"Path", path}});
    std::error_code ec;
    // Only a definite "not there" counts as missing. If the check itself fails, for example on a
    // folder that may not be searched, the open below reports the trouble.
    if (!fs::exists(path, ec) && !ec) {
        if (mustExist) {
            return Fail(SystemError("stat " + path, ENOENT));
        }
        return std::optional<nlohmann::json>{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Fail(SystemError("open " + path, errno));
    }
    // Skip leading white space ourselves so an empty file reports end of input as "EOF".
    while (in && std::isspace(in.peek()) != 0) {
        in.get();
    }
    // A file of nothing but white space ends up here as well, and is an error even when a missing
    // file would be accepted.
    if (in.peek() == std::char_traits<char>::eof()) {
        return Fail("EOF", errc::kEOF);
    }
    // Reads exactly one value and leaves the rest of the stream alone.
    auto value = ReadJSONValue(in);
    if (!value) {
        return Fail(value.error());
    }
    return std::optional<nlohmann::json>(std::move(*value));
}

bool MatchesTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix)
{
    constexpr size_t kRandom = 6;
    // The exact length is checked first, so prefix and suffix cannot overlap and the middle is
    // exactly six characters.
    if (name.size() != prefix.size() + kRandom + suffix.size() || !name.starts_with(prefix)
        || !name.ends_with(suffix)) {
        return false;
    }
    return std::ranges::all_of(name.substr(prefix.size(), kRandom),
                               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool IsLeftoverTemporaryName(std::string_view name)
{
    // ".<name>.tmp-" and mkostemp's six random characters.
    constexpr std::string_view kMark = ".tmp-";
    constexpr size_t kRandom = 6;
    // The shortest match has 1 + 1 + 5 + 6 = 13 characters, such as ".a.tmp-x1Y2z3": the dot, a
    // name of at least one character, the mark and the random part. This also keeps the
    // subtraction below from wrapping.
    if (name.size() < 1 + 1 + kMark.size() + kRandom || name.front() != '.') {
        return false;
    }
    // Only the last 11 characters are compared, so the original name may hold anything, even
    // another ".tmp-".
    return MatchesTemporaryName(name.substr(name.size() - kRandom - kMark.size()), kMark, "");
}

size_t RemoveLeftoverFiles(const std::string& folder, const std::function<bool(std::string_view name)>& isLeftover)
{
    std::error_code ec;
    size_t removed = 0;
    // A missing folder or a failed step sets the error code and ends the loop quietly, with the
    // count reached so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // An entry whose type cannot be read counts as not regular and is left alone.
        if (!isLeftover(name) || !it->is_regular_file(typeError)) {
            continue;
        }
        std::error_code removeError;
        // A false result without an error means the file was already gone; it is neither counted
        // nor logged.
        if (fs::remove(it->path(), removeError)) {
            ++removed;
        } else if (removeError) {
            log::Warn("Failed to remove a leftover temporary file", {{"Path", it->path().string()}, {"err", removeError.message()}});
        }
    }
    if (removed > 0) {
        log::Info("Removed leftover temporary files", {{"Path", folder}, {"count", removed}});
    }
    return removed;
}

size_t RemoveLeftoverTemporaries(const std::string& folder)
{
    return RemoveLeftoverFiles(folder, IsLeftoverTemporaryName);
}

void WaitFileBoot(const std::vector<std::string>& paths, int passes, std::chrono::milliseconds interval)
{
    FuncDebug();
    // Gives up silently: the caller isn't told whether a path appeared. The sleep follows the last
    // pass too, so the defaults block for about 10 * 500 ms = 5 s, and zero passes check nothing.
    for (int pass = 0; pass < passes; ++pass) {
        for (const auto& p : paths) {
            std::error_code ec;
            if (fs::exists(p, ec)) {
                return;
            }
        }
        std::this_thread::sleep_for(interval);
    }
}

std::string PercentEncodePath(std::string_view path)
{
    // Slashes are exempted so the path keeps its structure: "a b/c" becomes "a%20b/c".
    return PercentEncode(path, "/");
}

} // namespace orbisend
