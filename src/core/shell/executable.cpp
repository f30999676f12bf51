/*
 * Finds the program's own file, replaces it with a new build and starts programs.
 * RunningExecutable picks the file, which is the AppImage itself when the process runs from inside
 * one. An ExecutableReplacement then goes through Begin, any number of Write calls and Commit,
 * collecting the new build in a temporary file beside the target and renaming it over the target
 * only after its ELF header matches the running program's. Until that rename the target is
 * untouched, and destroying the object removes the temporary file. OpenTrustedFile is independent
 * of this and opens a file only when its owner and permissions, and those of the folders above it,
 * pass checkTrusted.
 */
#include "core/shell/executable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/common/file_store.h"
#include "core/common/logger.h"

extern char** environ;

namespace orbisend::shell {
namespace {

Error sysError(const std::string& what, int err)
{
    return Error(what + ": " + std::strerror(err));
}

std::string folderOf(const std::string& path)
{
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// The name an update's temporary file starts with; mkostemp's six random characters follow.
std::string updatePrefix(const std::string& target)
{
    // Begin and RemoveLeftoverUpdates both build on this name, so files left by an interrupted
    // update can be found again: for /opt/a/orbisend it is ".orbisend.update-".
    return "." + std::filesystem::path(target).filename().string() + ".update-";
}

std::string envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

Result<std::string> realPath(const std::string& path)
{
    if (path.empty()) {
        return Fail(SystemError("realpath", ENOENT));
    }
    // realpath may write up to PATH_MAX bytes into a buffer it is given. The path must exist, or
    // the call fails.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return Fail(SystemError("realpath " + path, errno));
    }
    return std::string(resolved);
}

// Whether the real path `self` lies inside `appDir` (compared by whole path components, after resolving
// `appDir`), and $APPIMAGE is set: what the AppImage runtime gives its own program.
bool runsInside(const std::string& self, const std::string& appDir)
{
    if (appDir.empty() || envValue("APPIMAGE").empty()) {
        return false;
    }
    auto folder = realPath(appDir);
    if (!folder) {
        return false;
    }
    // The closing slash keeps /opt/app from matching a program in /opt/app2.
    const std::string prefix = folder->ends_with('/') ? *folder : *folder + "/";
    return self.starts_with(prefix);
}

// The owner and permission rule of OpenTrustedFile for one file or folder; `stickyAllowed` allows a folder
// writable by everyone that has the sticky bit.
Status checkTrusted(int fd, const std::string& what, bool stickyAllowed)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        return Fail(sysError("stat " + what, errno));
    }
    // Only root and the effective user are accepted as owners.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return Fail(what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder such as /tmp, users cannot rename or delete each other's entries, so
    // write access for others can be tolerated there.
    if (othersMayWrite && !(stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
        return Fail(what + " may be written by other users");
    }
    return {};
}

} // namespace

Result<int> OpenTrustedFile(const std::string& path)
{
    FuncDebug();
    const std::filesystem::path file(path);
    // Links in the folder part are resolved here, once; the walk below then refuses any it meets.
    auto folder = realPath(folderOf(path));
    if (!folder) {
        return Fail(folder.error());
    }
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return Fail(sysError("open /", errno));
    }
    // The Error argument is built before this body runs, so errno is read before close can change
    // it.
    const auto fail = [&dir](Error e) -> Result<int> {
        ::close(dir);
        return Fail(std::move(e));
    };
    const std::filesystem::path folderPath(*folder);
    std::filesystem::path walked("/");
    const auto last = std::distance(folderPath.begin(), folderPath.end()) - 1;
    std::ptrdiff_t index = 0;
    // Goes down from / one folder at a time, opening each relative to the one just checked. The
    // descriptor that passed the check is the one used for the next step, so a folder swapped in
    // meanwhile is checked itself.
    for (auto it = folderPath.begin(); it != folderPath.end(); ++it, ++index) {
        if (it != folderPath.begin()) {
            walked /= *it;
            const int next = ::openat(dir, it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                return fail(SystemError("open " + walked.string(), errno));
            }
            ::close(dir);
            dir = next;
        }
        // Sticky folders pass as ancestors but not as the file's own folder. For /tmp/x/file the
        // indexes are / 0, tmp 1, x 2 and last is 2, so /tmp passes and x must not be writable by
        // others; /tmp/file is refused because tmp is then the last.
        if (auto trusted = checkTrusted(dir, walked.string(), index != last); !trusted) {
            return fail(trusted.error());
        }
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test
    // below then refuses it. O_NOFOLLOW makes a link fail with ELOOP.
    const int fd = ::openat(dir, file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        return fail(err == ELOOP ? Error(path + " is a symbolic link") : SystemError("open " + path, err));
    }
    ::close(dir);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(path + " is not a regular file");
    }
    if (auto trusted = checkTrusted(fd, path, false); !trusted) {
        ::close(fd);
        return Fail(trusted.error());
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

Result<std::string> RunningExecutable()
{
    FuncDebug();
    auto self = realPath("/proc/self/exe");
    if (!self) {
        return Fail(Error::Wrap("resolve /proc/self/exe: ", self.error()));
    }
    if (!runsInside(*self, envValue("APPDIR"))) {
        return self;
    }
    // Inside an AppImage, /proc/self/exe names a file in the mounted image, so the image file is
    // what has to be returned.
    auto image = realPath(envValue("APPIMAGE"));
    if (!image) {
        return Fail(Error::Wrap("resolve $APPIMAGE: ", image.error()));
    }
    return image;
}

bool RunsFromAppImage()
{
    auto self = realPath("/proc/self/exe");
    return self && runsInside(*self, envValue("APPDIR"));
}

void ForgetInheritedAppImage()
{
    // Variables inherited from another AppImage that started this process would otherwise pass on
    // to programs started by SpawnDetached. As this changes the environment, it must not run while
    // other threads may read it.
    if (!RunsFromAppImage()) {
        ::unsetenv("APPIMAGE");
        ::unsetenv("APPDIR");
    }
}

size_t RemoveLeftoverUpdates(const std::string& target)
{
    FuncDebug();
    return RemoveLeftoverFiles(
        folderOf(target), [&](std::string_view name) { return MatchesTemporaryName(name, updatePrefix(target), ""); });
}

Result<ElfIdent> ReadElfIdent(int fd)
{
    unsigned char head[sizeof(Elf64_Ehdr)] = {};
    // Reads at offset 0 without moving the file position, so Commit can use it on the descriptor
    // that Write has just filled.
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) {
        return Fail(sysError("read the file header", errno));
    }
    // The smaller 32-bit header is the minimum until the class is known; a 64-bit file must then
    // hold its full header too.
    if (static_cast<size_t>(n) < sizeof(Elf32_Ehdr) || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        return Fail("not an ELF file");
    }
    ElfIdent id;
    id.fileClass = head[EI_CLASS];
    id.dataEncoding = head[EI_DATA];
    if (id.fileClass != ELFCLASS32 && id.fileClass != ELFCLASS64) {
        return Fail("not an ELF file");
    }
    if (id.fileClass == ELFCLASS64 && static_cast<size_t>(n) < sizeof(Elf64_Ehdr)) {
        return Fail("not an ELF file");
    }
    // e_type and e_machine sit at the same offsets in both classes, in the file's own byte order.
    const auto field = [&](size_t at) -> std::uint16_t {
        // The bytes 02 00 give 2 in a little-endian file, and 00 02 give 2 in a big-endian one.
        return id.dataEncoding == ELFDATA2MSB ? static_cast<std::uint16_t>(head[at] << 8 | head[at + 1])
                                              : static_cast<std::uint16_t>(head[at + 1] << 8 | head[at]);
    };
    id.type = field(offsetof(Elf64_Ehdr, e_type));
    id.machine = field(offsetof(Elf64_Ehdr, e_machine));
    return id;
}

Result<ElfIdent> RunningElfIdent()
{
    // Read once, on first use, and kept for the life of the process, a failure included. Opening
    // /proc/self/exe reaches the running program's file even after its path was replaced.
    static const Result<ElfIdent> running = []() -> Result<ElfIdent> {
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return Fail(sysError("open /proc/self/exe", errno));
        }
        auto id = ReadElfIdent(fd);
        ::close(fd);
        return id;
    }();
    return running;
}

ExecutableReplacement::ExecutableReplacement(std::string targetPath,
                                             std::string temporaryPath,
                                             int fileFd,
                                             unsigned int targetMode)
    : target(std::move(targetPath))
    , tempPath(std::move(temporaryPath))
    , fd(fileFd)
    , mode(targetMode)
{
}

// The source is left with fd -1 and no temporary path, so its destructor neither closes the
// descriptor nor deletes the file that now belong to this object.
ExecutableReplacement::ExecutableReplacement(ExecutableReplacement&& other) noexcept
    : target(std::move(other.target))
    , tempPath(std::exchange(other.tempPath, std::string()))
    , fd(std::exchange(other.fd, -1))
    , mode(other.mode)
{
}

ExecutableReplacement::~ExecutableReplacement()
{
    Abandon();
}

Result<ExecutableReplacement> ExecutableReplacement::Begin(const std::string& target)
{
    FuncDebug();
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) {
        return Fail(sysError("cannot read the program file " + target, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail("the program file " + target + " is not a regular file");
    }
    const std::string folder = folderOf(target);
    // Placed in the target's folder because rename cannot cross file systems. It also shows before
    // any download that the folder can be written to.
    std::string tmpl = (std::filesystem::path(folder) / (updatePrefix(target) + "XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        return Fail(sysError("cannot write to the program's folder " + folder, errno));
    }
    // mkostemp has put the real name into tmpl. The file is private to its owner for now; Commit
    // applies the saved mode.
    return ExecutableReplacement(target, tmpl, fd, st.st_mode & 07777);
}

Status ExecutableReplacement::Write(std::string_view chunk)
{
    if (fd < 0) {
        return Fail("the replacement is closed");
    }
    // write may take only part of the chunk, so the rest is offered again.
    while (!chunk.empty()) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(sysError("write " + tempPath, errno));
        }
        chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The order matters: check the header, set the mode, sync, close, then rename. An error up to and
// including the rename leaves the old program in place, and the temporary file stays recorded for
// Abandon to delete.
Status ExecutableReplacement::Commit()
{
    FuncDebug();
    if (fd < 0) {
        return Fail("the replacement is closed");
    }
    auto running = RunningElfIdent();
    if (!running) {
        return Fail(running.error());
    }
    auto fresh = ReadElfIdent(fd);
    if (!fresh) {
        return Fail(Error::Wrap("the download is not a program for this computer: ", fresh.error()));
    }
    // ET_DYN has to be accepted because position-independent executables carry that type.
    if (fresh->type != ET_EXEC && fresh->type != ET_DYN) {
        return Fail("the download is not a program for this computer: not an executable");
    }
    if (fresh->fileClass != running->fileClass || fresh->dataEncoding != running->dataEncoding
        || fresh->machine != running->machine) {
        return Fail("the download is not a program for this computer: built for another machine");
    }
    // The old permission bits, never set-user-id or set-group-id.
    if (::fchmod(fd, static_cast<mode_t>(mode & ~static_cast<unsigned int>(S_ISUID | S_ISGID))) != 0) {
        return Fail(sysError("chmod " + tempPath, errno));
    }
    // The contents must be on disk before the name changes, or a crash could leave the target name
    // on an incomplete file.
    if (::fsync(fd) != 0) {
        return Fail(sysError("sync " + tempPath, errno));
    }
    // fd is cleared before the result is known, so a failed close is not repeated by Abandon.
    if (::close(std::exchange(fd, -1)) != 0) {
        return Fail(sysError("close " + tempPath, errno));
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        return Fail(sysError("replace " + target, errno));
    }
    // The temporary name no longer exists; clearing it leaves Abandon nothing to delete.
    tempPath.clear();
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

void ExecutableReplacement::Abandon()
{
    // Both parts are cleared once handled, so repeated calls, or the destructor after a Commit, do
    // nothing more.
    if (fd >= 0) {
        ::close(std::exchange(fd, -1));
    }
    if (!tempPath.empty()) {
        ::unlink(tempPath.c_str());
        tempPath.clear();
    }
}

Status SpawnDetached(const std::string& path, const std::vector<std::string>& argv)
{
    FuncDebug();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        // The pointers refer to the caller's strings, which outlive the call. posix_spawn takes
        // char* but does not modify them.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // An empty argv still gives the new program its path as argv[0].
    if (args.empty()) {
        args.push_back(const_cast<char*>(path.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the three standard streams go along; the lock file, sockets and the rest stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // The path is used as it is, without a PATH search, and the child gets this process's current
    // environment. Errors come back as the return value, not through errno. The child is not
    // waited for, so success says only that it started.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return Fail(sysError("start " + path, rc));
    }
    return {};
}

} // namespace orbisend::shell
