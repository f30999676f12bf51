/*
 * Turns a program path into the text of a desktop entry and writes or deletes that entry in the
 * user's autostart folder. Enabling builds the text first, which checks and escapes the path, then
 * works out the file's location, creates the folder and writes; disabling needs only the location.
 * The location is read from the environment on each call, so both find the same file only while
 * XDG_CONFIG_HOME and HOME stay the same. LastingProgramPath is not applied here: a caller that
 * wants the lasting path passes its result in.
 */
#include "core/shell/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/logger.h"

namespace orbisend::shell {
namespace {

Error sysError(const std::string& what, int err)
{
    // Only ENOENT gets a code, so a caller of DisableAutostart can tell an entry that was already
    // gone from other failures.
    return Error(what + ": " + std::strerror(err), err == ENOENT ? errc::kNotExist : std::string_view());
}

// Well-formed UTF-8 without overlong forms, surrogates or values past U+10FFFF.
bool isUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong two-byte forms; leaving them out here is why the
        // overlong test below skips that length.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so a cut-off sequence is refused before
        // the loop reads past the end: E2 82 alone gives 0 + 2 >= 2.
        if (i + extra >= s.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            // Six more bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        // The lead byte alone does not rule these out: E0 80 80 decodes to 0, and F4 90 80 80 to
        // 0x110000.
        if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

} // namespace

std::string LastingProgramPath(const std::string& program)
{
    namespace fs = std::filesystem;
    const fs::path path(program);
    const fs::path bin = path.parent_path();
    // A relative path such as 1.2/bin/orbisend has no folder left above the version, so it is
    // returned unchanged.
    if (bin.filename() != "bin" || bin.parent_path().parent_path().empty()) {
        return program;
    }
    const fs::path current = bin.parent_path().parent_path() / "current" / "bin" / path.filename();
    std::error_code ec;
    // Follows links and compares the files themselves. A missing "current" folder sets ec, which
    // leads to the path as given.
    if (fs::equivalent(current, path, ec) && !ec) {
        return current.string();
    }
    return program;
}

Result<std::string> DesktopExecValue(std::string_view program)
{
    for (const char ch : program) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            return Fail("the program path contains a control character");
        }
    }
    if (!isUtf8(program)) {
        return Fail("the program path is not UTF-8");
    }
    // The quoting rule of Exec comes first ...
    std::string quoted = "\"";
    for (const char c : program) {
        // A $ becomes \$ here and \\$ after the second loop; a single backslash ends up as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // ... then the string level, which reads every backslash as the start of an escape, and the field
    // codes, which read every % as the start of one.
    std::string value;
    value.reserve(quoted.size() + 8);
    for (const char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value.push_back(c);
        }
    }
    return value;
}

Result<std::string> AutostartEntryText(std::string_view program)
{
    auto exec = DesktopExecValue(program);
    if (!exec) {
        return Fail(exec.error());
    }
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + std::string(kAutostartDisplayName) + "\n";
    text += "Exec=" + *exec + "\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Result<std::string> AutostartFilePath()
{
    std::filesystem::path base;
    // A variable that is set but empty counts as unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".config";
    } else {
        return Fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
    }
    return (base / "autostart" / (std::string(kAutostartName) + ".desktop")).string();
}

Status EnableAutostart(std::string_view program)
{
    FuncDebug();
    // Built before the disk is touched, so a refused path leaves an existing entry as it was.
    auto text = AutostartEntryText(program);
    if (!text) {
        return Fail(text.error());
    }
    auto path = AutostartFilePath();
    if (!path) {
        return Fail(path.error());
    }
    const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec); // 0777 before the umask
    if (ec) {
        return Fail("mkdir " + folder.string() + ": " + ec.message());
    }
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return Fail(sysError("open " + *path, errno));
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Fail(sysError("write " + *path, err));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) {
        return Fail(sysError("close " + *path, errno));
    }
    return {};
}

Status DisableAutostart()
{
    FuncDebug();
    auto path = AutostartFilePath();
    if (!path) {
        return Fail(path.error());
    }
    if (::unlink(path->c_str()) != 0) {
        return Fail(sysError("remove " + *path, errno));
    }
    return {};
}

} // namespace orbisend::shell
