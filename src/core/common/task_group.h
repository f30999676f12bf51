#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orbisend {

// Owned background tasks (the application's profile refreshes and update download, the upload runs).
// Each task gets a stop token; StopAndJoin asks every task to stop and joins them, so no task outlives
// the objects it uses. Finished tasks are reaped at the next Spawn. Any thread may spawn; stopping is
// for good: after it no task starts.
class TaskGroup final
{
public:
    TaskGroup() = default;
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `task` on a new thread; after StopAndJoin began it is not started and false is returned.
    bool Spawn(std::function<void(std::stop_token)> task);

    // Asks every task to stop without waiting; no task starts after it.
    void RequestStop();
    // Asks every task to stop and waits up to `deadline` for them to end. True when all ended in time;
    // then they are joined. Otherwise the stragglers are left to the caller's decision (see JoinAll).
    bool StopAndJoin(std::chrono::milliseconds deadline);
    // Waits until no task runs (without asking them to stop).
    void WaitIdle();
    // Joins every task, however long it takes.
    void JoinAll();

    std::size_t Running() const;

private:
    struct Task
    {
        std::jthread thread;
        bool done = false;
    };
    void reapLocked();

    mutable std::mutex mu;
    std::condition_variable changed;
    std::list<Task> tasks;
    bool stopping = false;
    std::size_t running = 0;
};

} // namespace orbisend
