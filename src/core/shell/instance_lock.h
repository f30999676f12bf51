#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace orbisend::shell {

// What the copy holding the lock is, as it answers another start's request to show its window.
enum class RunningCopy
{
    Unknown, // nothing answered in time: a copy still starting, signing in on the terminal, or ended
    Window,  // the window program: it has shown its window
    Service, // the headless program: it has no window to show
};

// The single-instance lock: an advisory, exclusive, whole-file lock on the lock file. The kernel drops
// it when the holding process dies, so a killed instance never blocks the next start.
//
// The holder also listens on a local socket beside the lock file (the lock file's name with ".socket"),
// where a second start asks it to show its window: a connection is the request, and the answer is one
// line naming what the holder is. Only this user reaches it: the folder is the owner's alone (0700), the
// socket file is 0600, and both ends check the other's user id.
class InstanceLock final
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // true: this process now holds the lock; false: another process does. Errors are anything else
    // (the file cannot be created or opened, the lock call fails otherwise).
    [[nodiscard]] Result<bool> TryAcquire(const std::string& path);
    // Stops listening, unlocks and closes; the lock file itself stays.
    void Release();
    bool IsHeld() const { return fd >= 0; }

    // With the lock held: listens for other starts' requests, in place of a socket file that an ended
    // holder left.
    [[nodiscard]] Status Listen();
    // The listening socket, readable while a start waits for its answer; -1 when not listening.
    int ListenFd() const { return listenFd; }
    // Answers every waiting start of this user with `what` (Window or Service) and gives their number;
    // a connection of another user is closed unanswered and not counted. Never blocks.
    int AnswerShowRequests(RunningCopy what);

private:
    int fd = -1;
    int listenFd = -1;
    std::string socketPath;
};

// The socket of the lock file `lockPath`.
std::string ShowRequestSocket(const std::string& lockPath);

// A second start's request: asks the copy holding the lock of `lockPath` to show its window and waits
// up to `timeout` for its answer (the holder may still be starting).
RunningCopy AskRunningCopyToShow(const std::string& lockPath, std::chrono::milliseconds timeout);

} // namespace orbisend::shell
