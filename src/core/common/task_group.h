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

// Owned background tasks (the application's profile refreshes and update download, the upload runs,
// the game supervisor's watcher, the PsyNet channel's threads, the window's tasks). Each task gets a
// stop token; StopAndJoin asks every task to stop and joins them, so no task outlives the objects it
// uses. Finished tasks are reaped at the next Spawn. Any thread may spawn; RequestStop is for good:
// after it no task starts.
class TaskGroup final
{
public:
    TaskGroup() = default;
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    using Task = std::move_only_function<void(std::stop_token)>;

    // Runs `task` on a new thread; after RequestStop it is not started and false is returned.
    bool Spawn(Task task);
    // Spawn that gives the task's own stop source, to stop that task alone; after RequestStop the task
    // is not started and the source has no stop state.
    std::stop_source Start(Task task);

    // Asks every task to stop without waiting; no task starts after it.
    void RequestStop();
    // Asks the tasks running now to stop without waiting; later ones still start.
    void StopRunning();
    // Asks every task to stop and waits up to `deadline` for them to end. True when all ended in time;
    // then they are joined. Otherwise the stragglers are left to the caller's decision (see JoinAll).
    bool StopAndJoin(std::chrono::milliseconds deadline);
    // Waits until no task runs (without asking them to stop).
    void WaitIdle();
    // The same for up to `deadline`; true when no task runs.
    bool WaitIdle(std::chrono::milliseconds deadline);
    // Joins every task, however long it takes.
    void JoinAll();

    std::size_t Running() const;

private:
    struct Thread
    {
        std::jthread thread;
        bool done = false;
    };
    std::stop_source start(Task task);
    void reapLocked();
    void stopRunningLocked();

    mutable std::mutex mu;
    std::condition_variable changed;
    std::list<Thread> tasks;
    bool stopping = false;
    std::size_t running = 0;
};

} // namespace orbisend
