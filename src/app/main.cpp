#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/headless.h"
#include "app/help.h"
#include "app/window_entry.h"
#include "core/common/logger.h"
#include "core/common/paths.h"
#include "core/config/service_settings.h"
#include "core/shell/executable.h"
#include "core/shell/instance_lock.h"
#include "core/upload/download.h"
#include "core/upload/history.h"
#include "core/upload/history_report.h"

namespace {
constexpr const char* kVersion = ORBISEND_VERSION;
}

int main(int argc, char* argv[])
{
    using namespace orbisend;

    // Answered before anything is created or locked.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("orbisend %s\n", kVersion);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(app::HelpText().c_str(), stdout);
        return 0;
    }

    // The upload history needs no display and no lock: it reads while the program may be writing.
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--history") == 0) {
        const bool json = argc == 3 && std::strcmp(argv[2], "--json") == 0;
        if (argc == 3 && !json) {
            std::fputs(app::HelpText().c_str(), stderr);
            return 2;
        }
        return upload::PrintHistory(upload::HistoryPath(shell::CachePathAsIs()), json, stdout, stderr);
    }

    // "--headless" runs the program without a window or a display; "--headless --sign-in [account]" signs
    // an account in on the terminal.
    const bool headless = argc >= 2 && std::strcmp(argv[1], "--headless") == 0;
    const bool signIn = headless && argc >= 3 && std::strcmp(argv[2], "--sign-in") == 0;
    if (headless && (argc > 4 || (argc >= 3 && !signIn))) {
        std::fputs(app::HelpText().c_str(), stderr);
        return 2;
    }

    // The program file, before an update could move anything: what a restart starts and an update replaces.
    auto executable = shell::RunningExecutable();
    // Started from an AppImage-packaged terminal or launcher, this process inherits that image's variables:
    // nothing it starts may take them for its own.
    shell::ForgetInheritedAppImage();

    shell::InitPaths();
    const shell::FixedPaths& paths = shell::Paths();

    // The lock comes before the log: a second instance must not truncate the running one's log file.
    shell::InstanceLock lock;
    auto held = lock.TryAcquire(paths.LockFile);
    if (!held) {
        std::fprintf(stderr, "fatal: %s\n", held.error().Text().c_str());
        return 1;
    }
    if (!*held) {
        if (signIn) {
            std::fputs("orbisend: Orbisend is running; quit it first (for the service: systemctl --user stop orbisend)\n",
                       stderr);
            return 1;
        }
        return 0;
    }

    // The sign-in talks to the user on the terminal: its log lines go to the file only.
    log::SetLogger(paths.LogFile, !signIn);
    log::Info("Starting Orbisend");
    FuncDebug();
    // What a killed run left behind; the lock rules out another copy at work.
    upload::RemoveLeftoverDownloads(paths.DownloadsFolder);
    if (executable) {
        shell::RemoveLeftoverUpdates(*executable);
    }

    config::SetServices(config::ResolveServiceSettings(
        (std::filesystem::path(paths.SettingsFolder) / "services.json").string(), config::ProcessEnv()));

    if (signIn) {
        return app::SignInOnTerminal(argc == 4 ? argv[3] : "", {.preferences = app::LegacyPreferences});
    }
    if (headless) {
        app::HeadlessOptions options;
        options.preferences = app::LegacyPreferences;
        options.core.executable = std::move(executable);
        options.core.uploader.tempFolder = paths.DownloadsFolder;
        app::HeadlessApp application(kVersion, std::move(lock), std::move(options));
        SetProcessUiQueue(application.Loop().Queue());
        app::QuitLoopOnTerminationSignals(application.Loop());
        const int status = application.Run();
        if (status != 0) {
            // Some background work did not stop in time and still uses the objects: none of them may be
            // destroyed under it.
            std::fflush(nullptr);
            std::_Exit(status);
        }
        return 0;
    }

    app::WindowStart start{
        .argc = argc,
        .argv = argv,
        .lock = &lock,
        .executable = &executable,
        .downloadsFolder = paths.DownloadsFolder,
    };
    auto status = app::RunWindow(start);
    if (!status) {
        // Standard error already goes to the log; the log also goes to the terminal.
        log::Error("Failed to start the window (orbisend --headless runs without it):", {{"err", status.error()}});
        return 1;
    }
    return *status;
}
