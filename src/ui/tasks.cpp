#include "ui/tasks.h"

#include <algorithm>

namespace orbisend::ui {

TaskRunner::TaskRunner(UiQueue queue)
    : uiQueue(std::move(queue))
{
}

TaskRunner::~TaskRunner()
{
    StopAll();
    // Each jthread joins as it is destroyed.
    tasks.clear();
}

void TaskRunner::StopAll()
{
    for (Task& task : tasks) {
        task.thread.request_stop();
    }
}

size_t TaskRunner::Running() const
{
    return static_cast<size_t>(
        std::count_if(tasks.begin(), tasks.end(), [](const Task& task) { return !task.handle->Finished(); }));
}

bool TaskRunner::WaitIdle(std::chrono::milliseconds deadline)
{
    std::unique_lock lock(idle->mu);
    return idle->cv.wait_for(lock, deadline, [this] { return idle->running == 0; });
}

void TaskRunner::reap()
{
    // A finished task has only its last instructions left, so joining it does not hold the UI thread.
    std::erase_if(tasks, [](const Task& task) { return task.handle->Finished(); });
}

} // namespace orbisend::ui
