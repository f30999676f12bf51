#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace orbisend::shell {

// The file a self-update replaces and a restart starts: the AppImage when this program runs from one
// (RunsFromAppImage: the runtime mounts the real program elsewhere), else the real path of
// /proc/self/exe. Taken once at start, before any update could move the file.
[[nodiscard]] Result<std::string> RunningExecutable();

// Whether this process is the program of an AppImage: $APPIMAGE names the image and the real path of
// /proc/self/exe lies inside $APPDIR, where the image's runtime mounted it. The runtime exports both
// variables to its program, and every process started from there inherits them: a program started from
// an AppImage-packaged terminal or launcher sees the variables of that other program's image.
bool RunsFromAppImage();

// Removes APPIMAGE and APPDIR from this process's environment unless it runs from an AppImage, so that
// nothing it starts (a restart, browsers, xdg-open) takes the variables of another program's image for
// its own. Call at start, before any other thread exists.
void ForgetInheritedAppImage();

// Removes the temporary files ".<name>.update-XXXXXX" that an update killed half-way left beside the
// executable `target` (nothing else is touched) and gives their count. Call at start, under the
// single-instance lock, before any update could be under way.
size_t RemoveLeftoverUpdates(const std::string& target);

// Opens a file this program will run code from (its window file) read-only, only when nobody but root
// and this user can have put it there: the file and every folder above it belong to root or this user
// and give no write permission to group or others, and neither the file nor a folder on the way is a
// symbolic link (the folders are resolved once, then walked without following links). A folder above
// the file's own folder may be writable by everyone when it has the sticky bit (/tmp): nobody else can
// rename or remove what this user or root keeps there, and what they keep there is checked in turn.
// The descriptor, to run that very file (through /proc/self/fd); errc::kNotExist when there is no file.
[[nodiscard]] Result<int> OpenTrustedFile(const std::string& path);

// What makes an ELF file runnable on this machine.
struct ElfIdent
{
    unsigned char fileClass = 0; // ELFCLASS32 / ELFCLASS64
    unsigned char dataEncoding = 0;
    std::uint16_t type = 0;
    std::uint16_t machine = 0;

    bool operator==(const ElfIdent&) const = default;
};

// The ELF identification of the file open on `fd` (read with pread, the offset is left alone).
[[nodiscard]] Result<ElfIdent> ReadElfIdent(int fd);
// The running program's own identification, read once from /proc/self/exe.
[[nodiscard]] Result<ElfIdent> RunningElfIdent();

// Replaces an executable file by new bytes without ever writing into it: the bytes go to a temporary file
// in the target's own folder, which is checked and then renamed over the target in one step. Until
// Commit succeeds the target is untouched; the temporary file is removed on every way out but success.
class ExecutableReplacement final
{
public:
    // Fails (before anything is downloaded) when the target's folder does not accept a new file.
    [[nodiscard]] static Result<ExecutableReplacement> Begin(const std::string& target);

    ExecutableReplacement(ExecutableReplacement&& other) noexcept;
    ExecutableReplacement& operator=(ExecutableReplacement&&) = delete;
    ExecutableReplacement(const ExecutableReplacement&) = delete;
    ExecutableReplacement& operator=(const ExecutableReplacement&) = delete;
    ~ExecutableReplacement();

    [[nodiscard]] Status Write(std::string_view chunk);
    // The new file must be an ELF executable of the running program's class and machine. It takes the
    // target's permission bits without set-user-id or set-group-id, is flushed, and renamed over the target.
    [[nodiscard]] Status Commit();
    // Removes the temporary file; the target stays as it was.
    void Abandon();

    const std::string& TemporaryPath() const { return tempPath; }

private:
    ExecutableReplacement(std::string targetPath, std::string temporaryPath, int fileFd, unsigned int targetMode);

    std::string target;
    std::string tempPath;
    int fd = -1;
    unsigned int mode = 0;
};

// Starts `path` with the argument vector `argv` (argv[0] included) and this process's environment and
// standard streams, without a shell and without waiting. No other descriptor of this process reaches it.
[[nodiscard]] Status SpawnDetached(const std::string& path, const std::vector<std::string>& argv);

} // namespace orbisend::shell
