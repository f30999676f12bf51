/*
 * Hands the runner the queue through which finished tasks post results.
 */
#include "ui/tasks.h"

namespace orbisend::ui {

TaskRunner::TaskRunner(UiQueue queue)
    : uiQueue(std::move(queue))
{
}

} // namespace orbisend::ui
