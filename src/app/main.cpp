#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QApplication>

#include "app/app.h"
#include "app/headless.h"
#include "ui/qt_platform.h"
#include "core/common/logger.h"
#include "core/common/paths.h"
#include "core/config/service_settings.h"
#include "core/shell/executable.h"
#include "core/shell/instance_lock.h"
#include "core/upload/download.h"
#include "core/upload/history.h"
#include "core/upload/history_report.h"

namespace {
constexpr const char* kVersion = "1.3.0";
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
        shell::InitPaths();
        const auto path = std::filesystem::path(shell::Paths().UploadedFile).parent_path() / "history.db";
        auto history = upload::UploadHistory::OpenReadOnly(path);
        if (!history && !history.error().Is(errc::kNotExist)) {
            std::fprintf(stderr, "orbisend: %s\n", history.error().Text().c_str());
            return 1;
        }
        const auto entries = history ? (*history)->All() : std::vector<upload::HistoryEntry>{};
        std::fputs(upload::FormatHistory(entries, json).c_str(), stdout);
        return 0;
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

    ui::InstallQtMessageBridge();
    if (signIn) {
        return app::SignInOnTerminal(argc == 4 ? argv[3] : "");
    }
    if (headless) {
        app::HeadlessOptions options;
        options.core.executable = std::move(executable);
        options.core.uploader.tempFolder = paths.DownloadsFolder;
        app::HeadlessApp application(kVersion, std::move(lock), std::move(options));
        SetProcessUiQueue(application.Loop().Queue());
        app::QuitLoopOnTerminationSignals(application.Loop());
        const int status = application.Run();
        if (status != 0) {
            // Some background work did not stop in time and still uses the objects (see below).
            std::fflush(nullptr);
            std::_Exit(status);
        }
        return 0;
    }

    QApplication qtApp(argc, argv);
    QApplication::setApplicationName("orbisend");
    QApplication::setApplicationVersion(kVersion);
    SetProcessUiQueue(ui::QtUiQueue());

    app::AppOptions options;
    options.core.executable = std::move(executable);
    // Replays are downloaded into the program's own cache, not the shared temporary folder.
    options.core.uploader.tempFolder = paths.DownloadsFolder;
    for (int i = 0; i < argc; ++i) {
        options.arguments.emplace_back(argv[i]);
    }
    int status = 0;
    {
        app::App application(kVersion, std::move(lock), std::move(options));
        app::QuitOnTerminationSignals(application);
        status = application.Run();
        if (!application.Shutdown()) {
            // Some background work did not stop in time: it still uses the objects, so none of them may
            // be destroyed under it. The log is written line by line; the process ends here.
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }
    return status;
}
