#pragma once

#include <functional>

namespace orbisend {

// Runs a function later on the UI thread, never inline. The application implements it over the GUI
// toolkit's event queue; tests use a queue they drain by hand.
using UiQueue = std::function<void(std::function<void()>)>;

// The process-wide queue the application installs at start-up. Objects created without an explicit
// queue post through it; before one is installed, posts are dropped with a warning.
void SetProcessUiQueue(UiQueue queue);
UiQueue ProcessUiQueue();

} // namespace orbisend
