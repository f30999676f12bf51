/*
 * Runs each task on its own thread and keeps that thread in a list until it is reaped or joined.
 * One mutex guards the list, the running count and the stopping flag; a finishing thread takes it
 * to mark its slot done and wake the waiters. Stopping is cooperative: a request sets the tasks'
 * stop tokens, and a join then lasts until the task returns.
 */
#include "core/common/task_group.h"

#include "core/common/logger.h"

namespace orbisend {

TaskGroup::~TaskGroup()
{
    RequestStop();
    JoinAll();
}

bool TaskGroup::Spawn(Task task)
{
    FuncDebug();
    // A refused task comes back with a source that has no stop state, which reads as false here.
    return start(std::move(task)).stop_possible();
}

std::stop_source TaskGroup::Start(Task task)
{
    FuncDebug();
    return start(std::move(task));
}

std::stop_source TaskGroup::start(Task task)
{
    std::lock_guard lock(mu);
    if (stopping) {
        return std::stop_source(std::nostopstate);
    }
    reapLocked();
    Thread& slot = tasks.emplace_back();
    // Counted before the thread exists, so the thread's own decrement cannot come first.
    ++running;
    // The list keeps its elements in place, so the thread may refer to its own slot.
    slot.thread = std::jthread([this, &slot, fn = std::move(task)](std::stop_token stop) mutable {
        fn(stop);
        std::lock_guard done(mu);
        slot.done = true;
        --running;
        changed.notify_all();
    });
    return slot.thread.get_stop_source();
}

void TaskGroup::RequestStop()
{
    std::lock_guard lock(mu);
    stopping = true;
    stopRunningLocked();
}

void TaskGroup::StopRunning()
{
    std::lock_guard lock(mu);
    stopRunningLocked();
}

bool TaskGroup::StopAndJoin(std::chrono::milliseconds deadline)
{
    FuncDebug();
    RequestStop();
    // On a timeout the threads stay in the list, and the destructor still joins them.
    if (!WaitIdle(deadline)) {
        return false;
    }
    JoinAll();
    return true;
}

void TaskGroup::WaitIdle()
{
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return running == 0; });
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds deadline)
{
    std::unique_lock lock(mu);
    return changed.wait_for(lock, deadline, [this] { return running == 0; });
}

void TaskGroup::JoinAll()
{
    std::list<Thread> all;
    {
        std::lock_guard lock(mu);
        // Joining under the lock would deadlock, since an ending thread needs it to mark itself
        // done. Splicing does not relocate the nodes, so each thread's reference to its slot still
        // holds.
        all.splice(all.end(), tasks);
    }
    for (Thread& t : all) {
        if (t.thread.joinable()) {
            t.thread.join();
        }
    }
}

std::size_t TaskGroup::Running() const
{
    std::lock_guard lock(mu);
    return running;
}

void TaskGroup::stopRunningLocked()
{
    for (Thread& t : tasks) {
        t.thread.request_stop();
    }
}

void TaskGroup::reapLocked()
{
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done) {
            // The thread has left its body and only returns now; joining takes no time.
            it->thread.join();
            it = tasks.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace orbisend
