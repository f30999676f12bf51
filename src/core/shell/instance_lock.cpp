/*
 * Keeps one running copy per lock file and lets a later start reach it. TryAcquire takes a
 * non-blocking flock and derives the socket path from the lock path; Listen, which needs the lock,
 * binds that path; AnswerShowRequests then drains the waiting connections. AskRunningCopyToShow is
 * the other side: it derives the same path, connects and reads one line. The two sides share the
 * answer strings, and each checks the peer's user id before it sends or reads.
 */
#include "core/shell/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "core/common/file_store.h"
#include "core/common/logger.h"

namespace orbisend::shell {
namespace {

// The newline ends an answer: the asking side reads until it sees one and then compares the whole
// text. An answer must fit in the 16 bytes at which that side stops reading.
constexpr std::string_view kWindowAnswer = "window\n";
constexpr std::string_view kServiceAnswer = "service\n";

Result<sockaddr_un> socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, because the copy below includes the terminating zero: with
    // Linux's 108-byte sun_path the longest path is 107 characters.
    if (path.size() >= sizeof address.sun_path) {
        return Fail("the socket path " + path + " is too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Whether the other end of the connected socket `s` runs as this user.
bool peerIsThisUser(int s)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies these credentials, so the peer cannot choose them. A failed call counts
    // as another user.
    return ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer
           && peer.uid == ::geteuid();
}

} // namespace

std::string ShowRequestSocket(const std::string& lockPath)
{
    // An extension is replaced, not appended: "app.lock" gives "app.socket". Lock files in one
    // folder must therefore differ in more than their extension.
    return std::filesystem::path(lockPath).replace_extension(".socket").string();
}

InstanceLock::~InstanceLock()
{
    Release();
}

// The source is left with -1 in both descriptors, so its destructor neither unlocks nor removes
// the socket file.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd(std::exchange(other.fd, -1))
    , listenFd(std::exchange(other.listenFd, -1))
    , socketPath(std::exchange(other.socketPath, std::string()))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd = std::exchange(other.fd, -1);
        listenFd = std::exchange(other.listenFd, -1);
        socketPath = std::exchange(other.socketPath, std::string());
    }
    return *this;
}

Result<bool> InstanceLock::TryAcquire(const std::string& path)
{
    FuncDebug();
    // A lock this object already holds is given up first, so after false or an error it holds
    // nothing.
    Release();
    // flock needs no write access. O_CLOEXEC keeps the descriptor out of started programs, which
    // would otherwise hold the lock on after this process ends.
    const int f = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0) {
        return Fail(SystemError("open " + path, errno));
    }
    while (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        ::close(f);
        if (err == EWOULDBLOCK) {
            return false;
        }
        return Fail(SystemError("flock " + path, err));
    }
    fd = f;
    socketPath = ShowRequestSocket(path);
    return true;
}

void InstanceLock::Release()
{
    if (listenFd >= 0) {
        // Still under the lock: the next holder's socket cannot be the one removed.
        ::unlink(socketPath.c_str());
        ::close(std::exchange(listenFd, -1));
    }
    // The explicit unlock frees the lock even if a forked child still has a copy of the
    // descriptor; closing alone would not.
    if (fd >= 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        fd = -1;
    }
}

Status InstanceLock::Listen()
{
    FuncDebug();
    if (fd < 0) {
        return Fail("the lock is not held");
    }
    if (listenFd >= 0) {
        return {};
    }
    auto address = socketAddress(socketPath);
    if (!address) {
        return Fail(address.error());
    }
    // Non-blocking, so that accept4 fails once the queue is empty and the loop in
    // AnswerShowRequests ends.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        return Fail(SystemError("socket", errno));
    }
    // What a holder that ended without releasing left; no other copy can be listening now.
    ::unlink(socketPath.c_str());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        const int err = errno;
        ::close(s);
        return Fail(SystemError("bind " + socketPath, err));
    }
    // The mode is set before listen: until then connections are refused, so nobody gets in under
    // the mode that the umask gave the file.
    if (::chmod(socketPath.c_str(), 0600) != 0 || ::listen(s, 8) != 0) {
        const int err = errno;
        ::unlink(socketPath.c_str());
        ::close(s);
        return Fail(SystemError("listen on " + socketPath, err));
    }
    listenFd = s;
    return {};
}

int InstanceLock::AnswerShowRequests(RunningCopy what)
{
    const std::string_view answer = what == RunningCopy::Service ? kServiceAnswer : kWindowAnswer;
    int answered = 0;
    while (listenFd >= 0) {
        const int s = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            // One interrupted call or one caller that gave up must not keep the others waiting;
            // other errors, an empty queue included, end the loop.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            break;
        }
        if (peerIsThisUser(s)) {
            // A few bytes into an empty socket buffer: never blocks, never raises SIGPIPE.
            if (::send(s, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                == static_cast<ssize_t>(answer.size())) {
                ++answered;
            }
        }
        ::close(s);
    }
    return answered;
}

RunningCopy AskRunningCopyToShow(const std::string& lockPath, std::chrono::milliseconds timeout)
{
    FuncDebug();
    // One deadline covers connecting and reading together. At least one connection attempt is
    // made, even with a zero timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto address = socketAddress(ShowRequestSocket(lockPath));
    if (!address) {
        return RunningCopy::Unknown;
    }
    // Until the holder listens (it may have taken the lock a moment ago), connecting fails.
    int s = -1;
    while (s < 0) {
        s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            return RunningCopy::Unknown;
        }
        if (::connect(s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            break;
        }
        ::close(s);
        s = -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            return RunningCopy::Unknown;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string answer;
    if (peerIsThisUser(s)) {
        char buffer[32];
        while (answer.size() < 16 && !answer.ends_with('\n')) {
            // Recomputed on each turn, so an answer arriving in pieces cannot extend the wait.
            // Time that has run out skips poll, which would wait forever on a negative timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{s, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            const ssize_t n = ::read(s, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(s);
    // Only a complete answer counts; a partial or empty one falls through to Unknown.
    if (answer == kWindowAnswer) {
        return RunningCopy::Window;
    }
    if (answer == kServiceAnswer) {
        return RunningCopy::Service;
    }
    return RunningCopy::Unknown;
}

} // namespace orbisend::shell
