#include "core/common/ui_queue.h"

#include <mutex>

#include "core/common/logger.h"

namespace orbisend {

namespace {
std::mutex queueMu;
UiQueue installed;
} // namespace

void SetProcessUiQueue(UiQueue queue)
{
    std::lock_guard lock(queueMu);
    installed = std::move(queue);
}

UiQueue ProcessUiQueue()
{
    // Resolved at post time, so objects built before the application installs its queue still reach it.
    return [](std::function<void()> fn) {
        UiQueue q;
        {
            std::lock_guard lock(queueMu);
            q = installed;
        }
        if (!q) {
            log::Warn("No UI queue installed, dropping a UI-thread job");
            return;
        }
        q(std::move(fn));
    };
}

} // namespace orbisend
