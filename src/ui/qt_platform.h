#pragma once

#include "core/common/ui_queue.h"

namespace orbisend::ui {

// Posts onto the Qt event loop of the running QApplication; never runs the function inline.
UiQueue QtUiQueue();

// Routes Qt's own messages (qDebug, qWarning, ...) through the default logger as INFO records, so they
// land in the log file with everything else but are never mistaken for the program's DEBUG lines.
void InstallQtMessageBridge();

} // namespace orbisend::ui
