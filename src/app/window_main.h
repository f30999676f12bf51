#pragma once

#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/config/preference_store.h"
#include "core/shell/instance_lock.h"

namespace orbisend::app {

// What main has settled before the window program starts: the arguments, the lock it holds and the
// program file it found before anything could move it.
struct WindowStart
{
    int argc = 0;
    char** argv = nullptr;
    shell::InstanceLock* lock = nullptr;
    Result<std::string>* executable = nullptr;
    std::string downloadsFolder;
};

// The window program: the toolkit's application, the main window and the tray, until Quit. The
// process's exit status; when background work overran its deadline it ends the process itself.
int RunWindowProgram(WindowStart& start);

// A message box saying `text` and nothing else: for a start that has no window to open. Creates the
// toolkit's application; the process's exit status once the box is closed.
int RunNoticeProgram(int argc, char** argv, const std::string& text);

// The toolkit's preference store of earlier versions (see QtPreferenceStore).
std::unique_ptr<config::PreferenceStore> NewLegacyPreferences();

} // namespace orbisend::app

// The window program's entry points by name, for a build that keeps the window in a file of its own
// (orbisend-window.so) and loads it only when a window is wanted.
extern "C" {
// The version the window file was built as, and the build it came from: the program refuses a file of
// another version or of another build (every development build of a version has the same version).
const char* orbisend_window_version();
const char* orbisend_window_build();
int orbisend_window_run(orbisend::app::WindowStart* start);
int orbisend_window_notice(int argc, char** argv, const char* text);
// Owned by the caller.
orbisend::config::PreferenceStore* orbisend_window_legacy_preferences();
}
