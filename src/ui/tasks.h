#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QPointer>

#include "core/common/task_group.h"
#include "core/common/ui_queue.h"

namespace orbisend::ui {

// A started task, for asking it to stop.
class TaskHandle final
{
public:
    void RequestStop() { source.request_stop(); }
    bool StopRequested() const { return source.stop_requested(); }
    bool Finished() const { return finished.load(); }

private:
    friend class TaskRunner;
    std::stop_source source{std::nostopstate};
    std::atomic<bool> finished{false};
};

// Work that must not run on the UI thread (network, browser sessions, waits), started by widgets: a
// TaskGroup whose tasks post their result back through the UI queue, to a callback that runs only while
// the context object still exists. The task itself must capture copies (shared accounts, texts), never
// the widget. Destroying the runner asks every task to stop and joins them, so no task outlives the
// objects that own it.
//
// Start, StopAll and Running are for the UI thread only.
class TaskRunner final
{
public:
    explicit TaskRunner(UiQueue uiQueue = ProcessUiQueue());
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Runs work(stop_token) on its own thread, then done(result) on the UI thread if `context` is alive.
    template <class Work, class Done> std::shared_ptr<TaskHandle> Start(QObject* context, Work work, Done done)
    {
        using R = std::invoke_result_t<Work&, std::stop_token>;
        auto handle = std::make_shared<TaskHandle>();
        QPointer<QObject> guard(context);
        handle->source = tasks.Start(
            [work = std::move(work), done = std::move(done), guard, queue = uiQueue, handle](
                std::stop_token stop) mutable {
                if constexpr (std::is_void_v<R>) {
                    work(stop);
                    queue([guard = std::move(guard), done = std::move(done)]() mutable {
                        if (guard) {
                            done();
                        }
                    });
                } else {
                    R result = work(stop);
                    queue([guard = std::move(guard), done = std::move(done), result = std::move(result)]() mutable {
                        if (guard) {
                            done(std::move(result));
                        }
                    });
                }
                handle->finished = true;
            });
        return handle;
    }

    // Asks every running task to stop; they end on their own, and later tasks still start.
    void StopAll() { tasks.StopRunning(); }
    // Tasks that have not finished yet.
    size_t Running() const { return tasks.Running(); }
    // Waits until every task has finished its work, or `deadline` has passed; true when all did. Their
    // results may still be queued for the UI thread.
    bool WaitIdle(std::chrono::milliseconds deadline) { return tasks.WaitIdle(deadline); }

private:
    UiQueue uiQueue;
    TaskGroup tasks;
};

} // namespace orbisend::ui
