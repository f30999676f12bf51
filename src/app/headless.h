#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/common/main_loop.h"
#include "core/config/app_config.h"
#include "core/shell/app_core.h"
#include "core/shell/instance_lock.h"
#include "core/shell/updater.h"

namespace orbisend::app {

// What the headless program needs from outside, injectable for tests. Empty members mean the program's
// own choice.
struct HeadlessOptions
{
    // The settings; default config::NewAppConfig() over the process's paths.
    std::function<std::unique_ptr<config::AppConfig>()> newConfig{};
    // Where the earlier versions' preferences are imported from; default none.
    std::function<std::unique_ptr<config::PreferenceStore>()> preferences{};
    // The workers' options; the UI queue is always the program's own loop.
    shell::AppCoreOptions core{};
    // The update check: default the service of UpdateServiceHost.
    std::optional<shell::UpdaterOptions> updater{};
    bool checkForUpdate = true;
    // Whether this copy is updated as a distribution package's, never replacing itself; default the
    // build's answer (!shell::MayReplaceItself()).
    std::optional<bool> packaged{};
};

// The program without a window, a tray or a display, for desktops without a tray and for running as a
// user service: the same settings, sign-ins, game watch and uploads as the window program (one AppCore),
// with a main loop of its own in place of the toolkit's. It logs what the window would have shown.
class HeadlessApp final
{
public:
    // Loads the settings. `lock` is the single-instance lock main already holds.
    HeadlessApp(std::string version, shell::InstanceLock lock, HeadlessOptions options = {});
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    // Starts the workers and runs the loop until Quit, then shuts down. The process's exit status: 0,
    // or 1 when some work did not stop within the deadline (the caller then ends the process at once).
    int Run();
    // Ends Run; any thread.
    void Quit();

    shell::AppCore& Core() { return *core; }
    MainLoop& Loop() { return loop; }
    bool HoldsLock() const { return lock.IsHeld(); }

private:
    void checkForUpdate();

    std::string version;
    HeadlessOptions options;
    shell::InstanceLock lock;
    MainLoop loop;
    std::unique_ptr<config::AppConfig> appConfig;
    std::unique_ptr<shell::AppCore> core;
    std::unique_ptr<shell::Updater> updater;
};

// "orbisend --headless --sign-in 2": the command that signs account `profileId` in again on the terminal.
std::string SignInCommand(std::int64_t profileId);

// The file of the toolkit's preference store that earlier versions kept their settings in.
std::filesystem::path LegacyPreferencesFile();

// Makes SIGTERM and SIGINT end `loop` (a service manager stopping the program, Ctrl+C). Once per process.
void QuitLoopOnTerminationSignals(MainLoop& loop);

// "--headless --sign-in [account]": the device-code sign-in on the terminal. `account` is a profile id,
// "new" for a new account, or empty for the selected one. Prints where to enter which code, waits for the
// user (SIGINT/SIGTERM cancel) and prints the outcome. The process's exit status.
int SignInOnTerminal(const std::string& account, HeadlessOptions options = {});

} // namespace orbisend::app
