#include "app/window_entry.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/headless.h"
#include "core/common/logger.h"

#ifdef ORBISEND_WINDOW_MODULE
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/shell/executable.h"
#endif

namespace orbisend::app {
namespace {

#ifdef ORBISEND_WINDOW_MODULE

struct WindowFile
{
    int (*run)(WindowStart*) = nullptr;
    int (*notice)(int, char**, const char*) = nullptr;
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

// Loading runs the file's constructors: only a file that nobody but root and this user can have put
// there is loaded, and exactly the file that was checked (through its descriptor, not its name again).
Result<void*> loadTrusted(const std::filesystem::path& path)
{
    auto fd = shell::OpenTrustedFile(path.string());
    if (!fd) {
        return Fail(fd.error());
    }
    const std::string opened = "/proc/self/fd/" + std::to_string(*fd);
    // Every symbol now: a file that does not fit this program fails here, not in the middle of a run.
    void* handle = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* why = handle == nullptr ? ::dlerror() : nullptr;
    ::close(*fd);
    if (handle == nullptr) {
        return Fail("cannot load " + path.string() + ": " + (why ? why : "unknown error"));
    }
    return handle;
}

// Loaded once; never unloaded, since the toolkit registers exit handlers from it.
Result<WindowFile> load(const Result<std::string>& executable)
{
    std::string tried;
    for (const auto& path : candidates(executable)) {
        auto handle = loadTrusted(path.lexically_normal());
        std::error_code ec;
        if (!handle && (handle.error().Is(errc::kNotExist) || !std::filesystem::exists(path, ec))) {
            tried += (tried.empty() ? "" : ", ") + path.string();
            continue;
        }
        if (!handle) {
            return Fail(Error::Wrap("the window file is not loaded: ", handle.error()));
        }
        const auto version = symbol<const char* (*)()>(*handle, "orbisend_window_version");
        const auto build = symbol<const char* (*)()>(*handle, "orbisend_window_build");
        WindowFile file{
            symbol<int (*)(WindowStart*)>(*handle, "orbisend_window_run"),
            symbol<int (*)(int, char**, const char*)>(*handle, "orbisend_window_notice"),
            symbol<config::PreferenceStore* (*)()>(*handle, "orbisend_window_legacy_preferences"),
        };
        if (version == nullptr || build == nullptr || file.run == nullptr || file.notice == nullptr
            || file.legacyPreferences == nullptr) {
            return Fail(path.string() + " is not Orbisend's window file");
        }
        if (std::strcmp(version(), ORBISEND_VERSION) != 0) {
            return Fail(path.string() + " belongs to Orbisend " + version() + ", this program is " + ORBISEND_VERSION);
        }
        if (std::strcmp(build(), ORBISEND_BUILD_IDENTITY) != 0) {
            return Fail(path.string() + " comes from another build of Orbisend " + ORBISEND_VERSION + " (build "
                        + build() + ", this program is build " + ORBISEND_BUILD_IDENTITY + ")");
        }
        return file;
    }
    return Fail("the window file is missing (looked for " + tried + ")", errc::kNotExist);
}

// The window file, loaded beside `executableOnFirstCall` by the first call only: a process loads its window
// file once, and every later call gets that load whatever it passes.
const Result<WindowFile>& windowFileLoadedOnce(const Result<std::string>& executableOnFirstCall)
{
    static const Result<WindowFile> loaded = load(executableOnFirstCall);
    return loaded;
}

#endif

} // namespace

Result<int> RunWindow(WindowStart& start)
{
#ifdef ORBISEND_WINDOW_MODULE
    const auto& file = windowFileLoadedOnce(*start.executable);
    if (!file) {
        return Fail(file.error());
    }
    return file->run(&start);
#else
    return RunWindowProgram(start);
#endif
}

bool DisplayAvailable()
{
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

void ShowNotice(int argc, char** argv, const Result<std::string>& executable, const std::string& text)
{
#ifdef ORBISEND_WINDOW_MODULE
    const auto& file = windowFileLoadedOnce(executable);
    if (file) {
        file->notice(argc, argv, text.c_str());
    }
#else
    (void)executable;
    RunNoticeProgram(argc, argv, text);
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
    const auto& file = windowFileLoadedOnce(shell::RunningExecutable());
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
