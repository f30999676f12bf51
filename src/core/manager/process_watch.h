#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "core/common/error.h"
#include "core/manager/process_list.h"

namespace orbisend::manager {

// After a held game process ends, the process list is looked at once more after this wait, so a game
// that restarts under a new process is not taken for closed.
inline constexpr std::chrono::milliseconds kGameExitConfirmDelay{1000};

// The wait set of the supervisor's watcher task: it holds a pidfd for each of the game's processes, so
// their exit is known at once, and waits on them together with one more descriptor (the log folders'
// watcher). When a held process ends, a look at the process list is due kGameExitConfirmDelay later
// (TakeDueExit). Hold, Release and Wake may be called from any thread while one thread waits.
class ProcessWatch final
{
public:
    // `gameProcesses` finds the processes to hold; without it nothing is held.
    explicit ProcessWatch(GameProcessFinder gameProcesses);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Makes the wait set; fails (with the system's reason) when it cannot be made, and nothing is held then.
    [[nodiscard]] Status Open();
    // Adds `fd` to the wait set: Wait tells when it is readable. One such descriptor at a time.
    [[nodiscard]] Status AddSource(int fd);
    // Takes the added descriptor out of the wait set.
    void RemoveSource(int fd);

    // Holds each of the game's running processes not held yet; with `evenWhileHolding` false, nothing is
    // looked for while one is held already. Without pidfds (old kernel, denied) it gives up for good.
    void Hold(bool evenWhileHolding);
    // Lets go of every held process and forgets a pending look.
    void Release();
    // The held processes' ids.
    std::vector<pid_t> Held() const;

    // What one Wait saw.
    struct Woken
    {
        bool sourceReady = false; // the added descriptor is readable
    };
    // Blocks until the added descriptor is readable, a held process ends, a pending look falls due or
    // Wake is called; without any of these it costs nothing. Fails when the wait itself fails.
    [[nodiscard]] Result<Woken> Wait();
    // Ends the current or next Wait. Any thread.
    void Wake();
    // True once when the look after a held process's end has fallen due.
    bool TakeDueExit();

private:
    struct HeldProcess
    {
        pid_t pid = 0;
        int fd = -1;
        std::uint64_t tag = 0; // its key in the wait set
    };

    void processEnded(std::uint64_t tag);

    GameProcessFinder gameProcesses;
    int waitFd = -1; // epoll set: the wake, the added descriptor, the game processes
    int wakeFd = -1; // eventfd that ends a wait

    mutable std::mutex mu;
    std::vector<HeldProcess> heldProcesses;
    std::uint64_t nextProcessTag;
    std::optional<std::chrono::steady_clock::time_point> exitConfirmAt;
    std::atomic<bool> pidfdUnavailable{false};
};

} // namespace orbisend::manager
