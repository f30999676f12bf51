#include "app/window_entry.h"

#include <filesystem>
#include <system_error>

#include "app/headless.h"
#include "core/common/logger.h"

#ifdef ORBISEND_WINDOW_MODULE
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "core/shell/executable.h"
#endif

namespace orbisend::app {
namespace {

#ifdef ORBISEND_WINDOW_MODULE

struct WindowFile
{
    int (*run)(WindowStart*) = nullptr;
    config::PreferenceStore* (*legacyPreferences)() = nullptr;
};

// Where the window file may be: at its installed place relative to the program file, and in a build
// tree also where the build put it (a test may run a copy of the program from elsewhere). Only these
// fixed places: the search path of the dynamic loader is not asked.
std::vector<std::filesystem::path> candidates(const Result<std::string>& executable)
{
    std::vector<std::filesystem::path> out;
    if (executable) {
        out.push_back(std::filesystem::path(*executable).parent_path() / ORBISEND_WINDOW_MODULE_FROM_BIN);
    }
#ifdef ORBISEND_WINDOW_MODULE_BUILD_FILE
    out.emplace_back(ORBISEND_WINDOW_MODULE_BUILD_FILE);
#endif
    return out;
}

template <class F> F symbol(void* handle, const char* name) { return reinterpret_cast<F>(::dlsym(handle, name)); }

// Loaded once; never unloaded, since the toolkit registers exit handlers from it.
Result<WindowFile> load(const Result<std::string>& executable)
{
    std::string tried;
    for (const auto& path : candidates(executable)) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            tried += (tried.empty() ? "" : ", ") + path.string();
            continue;
        }
        // Every symbol now: a file that does not fit this program fails here, not in the middle of a run.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            return Fail("cannot load " + path.string() + ": " + (why ? why : "unknown error"));
        }
        const auto version = symbol<const char* (*)()>(handle, "orbisend_window_version");
        WindowFile file{
            symbol<int (*)(WindowStart*)>(handle, "orbisend_window_run"),
            symbol<config::PreferenceStore* (*)()>(handle, "orbisend_window_legacy_preferences"),
        };
        if (version == nullptr || file.run == nullptr || file.legacyPreferences == nullptr) {
            return Fail(path.string() + " is not Orbisend's window file");
        }
        if (std::strcmp(version(), ORBISEND_VERSION) != 0) {
            return Fail(path.string() + " belongs to Orbisend " + version() + ", this program is " + ORBISEND_VERSION);
        }
        return file;
    }
    return Fail("the window file is missing (looked for " + tried + ")", errc::kNotExist);
}

const Result<WindowFile>& windowFile(const Result<std::string>& executable)
{
    static const Result<WindowFile> loaded = load(executable);
    return loaded;
}

#endif

} // namespace

Result<int> RunWindow(WindowStart& start)
{
#ifdef ORBISEND_WINDOW_MODULE
    const auto& file = windowFile(*start.executable);
    if (!file) {
        return Fail(file.error());
    }
    return file->run(&start);
#else
    return RunWindowProgram(start);
#endif
}

std::unique_ptr<config::PreferenceStore> LegacyPreferences()
{
    std::error_code ec;
    if (!std::filesystem::exists(LegacyPreferencesFile(), ec)) {
        return std::make_unique<config::NoPreferences>();
    }
#ifdef ORBISEND_WINDOW_MODULE
    // Only a copy upgraded from a version that kept its settings there pays for loading the toolkit.
    const auto& file = windowFile(shell::RunningExecutable());
    if (!file) {
        log::Warn("The earlier version's settings cannot be read:", {{"err", file.error()}});
        return std::make_unique<config::NoPreferences>();
    }
    return std::unique_ptr<config::PreferenceStore>(file->legacyPreferences());
#else
    return NewLegacyPreferences();
#endif
}

} // namespace orbisend::app
