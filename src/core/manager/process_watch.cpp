/*
 * Waits in one epoll set on an eventfd, one added descriptor and a pidfd for each held game
 * process. Hold opens the pidfds; one turns readable when its process ends, and Wait then drops
 * that process and sets a deadline. The next Wait blocks no longer than that deadline, and the
 * caller asks TakeDueExit afterwards whether it has passed. Open has to succeed first, since the
 * other calls work on the set it makes. The mutex guards the held list, the tag counter and the
 * deadline, and is not kept while blocking or while the process list is read.
 */
#include "core/manager/process_watch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/common/logger.h"

namespace orbisend::manager {

namespace {

// Keys of the wait set; the game's processes take the keys from kFirstProcessTag on.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kSourceTag = 1;
constexpr std::uint64_t kFirstProcessTag = 2;

} // namespace

ProcessWatch::ProcessWatch(GameProcessFinder finder)
    : gameProcesses(std::move(finder))
    , nextProcessTag(kFirstProcessTag)
{
}

ProcessWatch::~ProcessWatch()
{
    // Must come before waitFd is closed, because it takes each pidfd out of that set.
    Release();
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
    if (waitFd >= 0) {
        ::close(waitFd);
    }
}

Status ProcessWatch::Open()
{
    waitFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
    if (waitFd < 0 || wakeFd < 0 || ::epoll_ctl(waitFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
        const int err = errno;
        if (waitFd >= 0) {
            ::close(waitFd);
            // Hold tests for a negative waitFd, so after a failed Open it returns without looking
            // for processes.
            waitFd = -1;
        }
        return Fail(ErrnoText(err));
    }
    return {};
}

Status ProcessWatch::AddSource(int fd)
{
    epoll_event source{.events = EPOLLIN, .data = {.u64 = kSourceTag}};
    if (::epoll_ctl(waitFd, EPOLL_CTL_ADD, fd, &source) != 0) {
        return Fail(ErrnoText(errno));
    }
    return {};
}

void ProcessWatch::RemoveSource(int fd) { ::epoll_ctl(waitFd, EPOLL_CTL_DEL, fd, nullptr); }

void ProcessWatch::Hold(bool evenWhileHolding)
{
    if (!gameProcesses || pidfdUnavailable.load() || waitFd < 0) {
        return;
    }
    {
        std::lock_guard lock(mu);
        if (!heldProcesses.empty() && !evenWhileHolding) {
            return;
        }
    }
    FuncDebug();
    const std::vector<pid_t> pids = gameProcesses();
    // The lock was dropped during the scan, so another call may have added processes meanwhile;
    // the pid check below keeps each from being held twice.
    std::lock_guard lock(mu);
    for (const pid_t pid : pids) {
        if (std::any_of(heldProcesses.begin(), heldProcesses.end(), [pid](const auto& h) { return h.pid == pid; })) {
            continue;
        }
        // The pid was read from the process list a moment ago; a pid reused that fast does not happen.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            if (errno == ENOSYS || errno == EPERM) {
                log::Debug("The game's exit is seen by the observations only", {{"err", ErrnoText(errno)}});
                pidfdUnavailable = true;
                return;
            }
            continue; // ended meanwhile: the next look finds out
        }
        // Tags only count up, so an event already fetched for a released process cannot match one
        // held later, even if its descriptor number is reused.
        HeldProcess held{.pid = pid, .fd = fd, .tag = nextProcessTag++};
        epoll_event exit{.events = EPOLLIN, .data = {.u64 = held.tag}};
        if (::epoll_ctl(waitFd, EPOLL_CTL_ADD, fd, &exit) != 0) {
            ::close(fd);
            continue;
        }
        heldProcesses.push_back(held);
    }
}

void ProcessWatch::Release()
{
    std::lock_guard lock(mu);
    for (const auto& held : heldProcesses) {
        // Taken out of the wait set before it is closed, so a wait never sees a reused number.
        ::epoll_ctl(waitFd, EPOLL_CTL_DEL, held.fd, nullptr);
        ::close(held.fd);
    }
    heldProcesses.clear();
    exitConfirmAt.reset();
}

std::vector<pid_t> ProcessWatch::Held() const
{
    std::lock_guard lock(mu);
    std::vector<pid_t> pids;
    for (const auto& held : heldProcesses) {
        pids.push_back(held.pid);
    }
    return pids;
}

void ProcessWatch::processEnded(std::uint64_t tag)
{
    std::lock_guard lock(mu);
    auto it = std::find_if(heldProcesses.begin(), heldProcesses.end(), [tag](const auto& h) { return h.tag == tag; });
    if (it == heldProcesses.end()) {
        return; // released meanwhile
    }
    ::epoll_ctl(waitFd, EPOLL_CTL_DEL, it->fd, nullptr);
    ::close(it->fd);
    heldProcesses.erase(it);
    // Only the first exit sets the deadline: with processes ending at 0 ms and 400 ms, the look
    // stays due at 1000 ms.
    if (!exitConfirmAt) {
        exitConfirmAt = std::chrono::steady_clock::now() + kGameExitConfirmDelay;
    }
}

Result<ProcessWatch::Woken> ProcessWatch::Wait()
{
    // Without a time limit unless a game process just ended.
    int timeout = -1;
    {
        std::lock_guard lock(mu);
        if (exitConfirmAt) {
            // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
            // deadline. A deadline already passed is clamped to 0, since a negative timeout would
            // block without limit.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*exitConfirmAt - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
    }
    std::array<epoll_event, 16> ready{};
    // The set is level-triggered, so events beyond the 16 that fit are reported by the next call.
    const int n = ::epoll_wait(waitFd, ready.data(), static_cast<int>(ready.size()), timeout);
    Woken woken;
    if (n < 0) {
        if (errno == EINTR) {
            return woken;
        }
        return Fail(ErrnoText(errno));
    }
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
        if (tag == kWakeTag) {
            std::uint64_t count = 0;
            // Reading resets the eventfd's counter; left unread, it would end every later wait at
            // once.
            [[maybe_unused]] const auto drained = ::read(wakeFd, &count, sizeof count);
        } else if (tag == kSourceTag) {
            woken.sourceReady = true;
        } else {
            processEnded(tag);
        }
    }
    return woken;
}

void ProcessWatch::Wake()
{
    const std::uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool ProcessWatch::TakeDueExit()
{
    std::lock_guard lock(mu);
    if (!exitConfirmAt || std::chrono::steady_clock::now() < *exitConfirmAt) {
        return false;
    }
    // Cleared so that one deadline yields true once and the next Wait blocks without a limit
    // again.
    exitConfirmAt.reset();
    return true;
}

} // namespace orbisend::manager
