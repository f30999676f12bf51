#include "core/common/task_group.h"

#include "core/common/logger.h"

namespace orbisend {

TaskGroup::~TaskGroup()
{
    RequestStop();
    JoinAll();
}

bool TaskGroup::Spawn(std::function<void(std::stop_token)> task)
{
    FuncDebug();
    std::lock_guard lock(mu);
    if (stopping) {
        return false;
    }
    reapLocked();
    Task& slot = tasks.emplace_back();
    ++running;
    // The list keeps its elements in place, so the thread may refer to its own slot.
    slot.thread = std::jthread([this, &slot, fn = std::move(task)](std::stop_token stop) {
        fn(stop);
        std::lock_guard done(mu);
        slot.done = true;
        --running;
        changed.notify_all();
    });
    return true;
}

void TaskGroup::RequestStop()
{
    std::lock_guard lock(mu);
    stopping = true;
    for (Task& t : tasks) {
        t.thread.request_stop();
    }
}

bool TaskGroup::StopAndJoin(std::chrono::milliseconds deadline)
{
    FuncDebug();
    RequestStop();
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, deadline, [this] { return running == 0; })) {
        return false;
    }
    lock.unlock();
    JoinAll();
    return true;
}

void TaskGroup::WaitIdle()
{
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return running == 0; });
}

void TaskGroup::JoinAll()
{
    std::list<Task> all;
    {
        std::lock_guard lock(mu);
        all.splice(all.end(), tasks);
    }
    for (Task& t : all) {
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
