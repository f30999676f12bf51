#pragma once

#include <memory>

#include "app/window_main.h"
#include "core/common/error.h"
#include "core/config/preference_store.h"

namespace orbisend::app {

// Starts the window program wherever this build keeps it: linked into the program, or in its own file
// (orbisend-window.so), loaded only now so that the headless program never maps the toolkit. Fails, with
// nothing started, when that file is missing, cannot be loaded or belongs to another version.
Result<int> RunWindow(WindowStart& start);

// Whether a display is there to show a window on (or a platform of the toolkit is chosen); without one
// the toolkit cannot start.
bool DisplayAvailable();

// A message box saying `text`, until the user closes it; nothing when the window file cannot be loaded.
void ShowNotice(int argc, char** argv, const Result<std::string>& executable, const std::string& text);

// The earlier versions' preference store when its file exists; otherwise, or when it cannot be opened,
// a store holding nothing.
std::unique_ptr<config::PreferenceStore> LegacyPreferences();

} // namespace orbisend::app
