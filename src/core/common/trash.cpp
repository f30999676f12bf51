/*
 * Moves a file into a trash folder in an order that lets a failed step be undone. MoveToTrash
 * reserves a name by creating its info file exclusively, writes and flushes the record, then
 * renames the file into place, or copies and deletes it when the trash lies on another file
 * system. Guards close the descriptors and remove the info file on early exits until the move is
 * done. HomeTrashFolder works out the user's own trash from the environment; the caller passes a
 * folder in.
 */
#include "core/common/trash.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/common/file_store.h"
#include "core/common/logger.h"
#include "core/common/unique_fd.h"

namespace orbisend {

namespace fs = std::filesystem;

namespace {

using Fd = UniqueFd;

// write(2) may take fewer bytes than asked, so the loop goes on with the rest. A result of zero
// becomes EIO, which keeps the loop from spinning.
Status writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Fail(SystemError("write", n < 0 ? errno : EIO));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::string localDate(std::int64_t seconds)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    // strftime returns the length without the terminating zero (19 for a four-digit year), which
    // is the length the string needs.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm));
}

// The n-th name tried for `name`: itself, then "<stem>.2<extension>", "<stem>.3<extension>", ...
std::string candidate(const std::string& name, int n)
{
    if (n == 1) {
        return name;
    }
    // Only the last extension is split off: "a.tar.gz" with n = 2 gives "a.tar.2.gz", and
    // ".profile", which has no extension, gives ".profile.2".
    const fs::path p(name);
    return p.stem().string() + "." + std::to_string(n) + p.extension().string();
}

// Copies `from` to the new file `to` (which must not exist), with its mode and times, and flushes it. A
// failed copy leaves no `to`.
Status copyAcross(const std::string& from, const std::string& to);

// `created` is set once the exclusive open has made `to`. It tells copyAcross whether there is a
// partial file to remove; a file that was there before and made the open fail is left alone.
Status copyInto(const std::string& from, const std::string& to, bool& created)
{
    // O_NOFOLLOW makes a symbolic link fail here rather than have its target copied in its place.
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st
    {
    };
    if (source.Get() < 0 || ::fstat(source.Get(), &st) != 0) {
        return Fail(SystemError("open " + from, errno));
    }
    Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (target.Get() < 0) {
        return Fail(SystemError("open " + to, errno));
    }
    created = true;
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(source.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Fail(SystemError("read " + from, errno));
        }
        if (n == 0) {
            break;
        }
        if (auto written = writeAll(target.Get(), std::string_view(buf.data(), static_cast<size_t>(n))); !written) {
            return written;
        }
    }
    // Set after the last write, which would otherwise renew the modification time. A failure here
    // does not fail the copy.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(target.Get(), times);
    // The original is deleted after this, so the copy has to be flushed first. The result of close
    // counts too, as it can report a late write error.
    if (::fsync(target.Get()) != 0 || target.Close() != 0) {
        return Fail(SystemError("sync " + to, errno));
    }
    return {};
}

Status copyAcross(const std::string& from, const std::string& to)
{
    bool created = false;
    auto copied = copyInto(from, to, created);
    if (!copied && created) {
        ::unlink(to.c_str());
    }
    return copied;
}

} // namespace

// An empty variable counts as unset. A relative XDG_DATA_HOME is an error and does not fall back
// to HOME.
Result<std::string> HomeTrashFolder()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        if (*xdg != '/') {
            return Fail("path in $XDG_DATA_HOME is relative");
        }
        return (fs::path(xdg) / "Trash").string();
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return Fail("neither $XDG_DATA_HOME nor $HOME are defined");
    }
    return (fs::path(home) / ".local" / "share" / "Trash").string();
}

Result<std::string> MoveToTrash(const std::string& path, const std::string& trashFolder, std::int64_t deletedAt)
{
    FuncDebug();
    std::error_code ec;
    const fs::path source = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return Fail(Error::Wrap("failed to move to the trash: ", Error(ec.message())));
    }
    const fs::path files = fs::path(trashFolder) / "files";
    const fs::path info = fs::path(trashFolder) / "info";
    for (const fs::path& folder : {files, info}) {
        if (auto made = MakePrivateDirs(folder.string()); !made) {
            return Fail(Error::Wrap("failed to move to the trash: ", made.error()));
        }
    }
    const std::string body =
        "[Trash Info]\nPath=" + PercentEncodePath(source.string()) + "\nDeletionDate=" + localDate(deletedAt) + "\n";
    const std::string name = source.filename().string();
    for (int n = 1; n < 10000; ++n) {
        const std::string trashName = candidate(name, n);
        const std::string infoPath = (info / (trashName + ".trashinfo")).string();
        // The info file claims the name: whoever makes it first owns the name in files/ too.
        Fd infoFile(::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (infoFile.Get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Fail(Error::Wrap("failed to move to the trash: ", SystemError("open " + infoPath, errno)));
        }
        // From here each early way out of this pass, the `continue` below included, removes the
        // info file again and so gives the name back.
        UnlinkOnExit claim{infoPath};
        const std::string target = (files / trashName).string();
        struct stat st
        {
        };
        // lstat also sees a dangling link. The check matters because rename would silently replace
        // a file of that name.
        if (::lstat(target.c_str(), &st) == 0) {
            continue; // a file without its info: not ours to replace
        }
        if (auto written = writeAll(infoFile.Get(), body); !written) {
            return Fail(Error::Wrap("failed to move to the trash: ", written.error()));
        }
        // The record is flushed before the file moves, since it holds the path needed to put the
        // file back.
        if (::fsync(infoFile.Get()) != 0 || infoFile.Close() != 0) {
            return Fail(Error::Wrap("failed to move to the trash: ", SystemError("sync " + infoPath, errno)));
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            if (errno != EXDEV) {
                return Fail(
                    Error::Wrap("failed to move to the trash: ", SystemError("rename " + source.string(), errno)));
            }
            if (auto copied = copyAcross(source.string(), target); !copied) {
                return Fail(Error::Wrap("failed to move to the trash: ", copied.error()));
            }
            if (::unlink(source.c_str()) != 0) {
                // Kept because the unlink that takes back the copy may change errno.
                const int err = errno;
                ::unlink(target.c_str());
                return Fail(
                    Error::Wrap("failed to move to the trash: ", SystemError("remove " + source.string(), err)));
            }
        }
        // The move is done: an empty path disarms the guard, so the info file stays. The folder
        // flushes after it are best effort.
        claim.path.clear();
        (void)FlushPath(files.string());
        (void)FlushPath(info.string());
        return trashName;
    }
    return Fail("failed to move to the trash: no free name for " + name);
}

} // namespace orbisend
