#include "core/common/bounded_read.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orbisend {

Result<int> OpenRegularFile(const std::string& path, struct stat* info)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0) {
        return Fail(errno == ENOENT ? std::string("missing") : ErrnoText(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail("not a regular file");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Fail(ErrnoText(errno));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail("not a regular file");
    }
    if (info != nullptr) {
        *info = st;
    }
    return fd;
}

Result<std::size_t> ReadUpTo(int fd, char* out, std::size_t limit)
{
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd, out + have, limit - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(ErrnoText(errno));
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    return have;
}

Result<std::string> ReadHeadAt(int dirFd, const char* relative, std::size_t limit)
{
    const int fd = ::openat(dirFd, relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Fail(ErrnoText(errno));
    }
    // One read: the kernel makes such a file's whole text when it is read and hands over as much of it as
    // fits, so a second read would only find the end (a scan of /proc reads hundreds of these).
    std::string text(limit, '\0');
    ssize_t n = 0;
    do {
        n = ::read(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (n < 0) {
        return Fail(ErrnoText(err));
    }
    text.resize(static_cast<std::size_t>(n));
    return text;
}

Result<std::string> ReadBoundedFile(const std::string& path, std::size_t limit)
{
    struct stat st
    {
    };
    auto fd = OpenRegularFile(path, &st);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(*fd);
        return Fail("larger than " + std::to_string(limit) + " bytes");
    }
    // One byte more than allowed tells a file that grew meanwhile.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    auto n = ReadUpTo(*fd, text.data(), text.size());
    ::close(*fd);
    if (!n) {
        return std::unexpected(n.error());
    }
    if (*n > limit) {
        return Fail("larger than " + std::to_string(limit) + " bytes");
    }
    text.resize(*n);
    return text;
}

} // namespace orbisend
