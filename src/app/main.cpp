#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "app/headless.h"
#include "app/help.h"
#include "app/termination_signals.h"
#include "app/window_entry.h"
#include "core/common/logger.h"
#include "core/common/paths.h"
#include "core/config/service_settings.h"
#include "core/psyclient/trust_store.h"
#include "core/shell/executable.h"
#include "core/shell/instance_lock.h"
#include "core/upload/download.h"
#include "core/upload/history.h"
#include "core/upload/history_report.h"
#include "core/upload/stats_report.h"

namespace {
constexpr const char* kVersion = ORBISEND_VERSION;

// Started with one of them closed, the first file opened would take its place: the log file as standard
// output, and every log line written into it twice. /dev/null holds them instead.
void openStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free descriptor, which is this one: the ones below are open by now.
            const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

void onBrokenPipe(int) {}

// A write into a pipe nobody reads any more (`orbisend --headless | head` after head ended) fails with
// EPIPE instead of ending the program, perhaps between storing a replay and noting it. The signal is
// caught by a handler that does nothing rather than ignored: an ignored SIGPIPE stays ignored in every
// program this one starts (a restart, the browser), a caught one is back to its default there.
void surviveBrokenPipes()
{
    struct sigaction action
    {
    };
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

// What a start says when the running copy is the service: there is no window to show.
constexpr const char* kServiceRuns =
    "Orbisend runs as a background service. Stop it with `systemctl --user stop orbisend` to use the window.";
} // namespace

int main(int argc, char* argv[])
{
    using namespace orbisend;

    openStandardStreams();
    surviveBrokenPipes();
#ifdef ORBISEND_BUNDLE
    // The bundle's own OpenSSL reads its configuration at its first use, which must not be the host's.
    psyclient::IgnoreHostTlsConfiguration();
#endif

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
        return upload::PrintHistory(shell::HistoryFileAsIs(), json, stdout, stderr);
    }

    // The statistics read the same database the same way.
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--stats") == 0) {
        const bool json = argc == 3 && std::strcmp(argv[2], "--json") == 0;
        if (argc == 3 && !json) {
            std::fputs(app::HelpText().c_str(), stderr);
            return 2;
        }
        return upload::PrintStats(shell::HistoryFileAsIs(), json, upload::UnixNow(), stdout, stderr);
    }

    // "--headless" runs the program without a window or a display; "--headless --sign-in [account]" signs
    // an account in on the terminal.
    const bool headless = argc >= 2 && std::strcmp(argv[1], "--headless") == 0;
    const bool signIn = headless && argc >= 3 && std::strcmp(argv[2], "--sign-in") == 0;
    if (headless && (argc > 4 || (argc >= 3 && !signIn))) {
        std::fputs(app::HelpText().c_str(), stderr);
        return 2;
    }
    // Anything else it does not know (a mistyped option) is refused before the lock or the log is touched.
    if (!headless && !app::WindowArgumentsKnown(argc, argv)) {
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
        if (headless) {
            // A second service start leaves whatever runs alone, the window included.
            return 0;
        }
        // Started from the menu while a copy runs: that copy shows its window, or says it has none.
        if (shell::AskRunningCopyToShow(paths.LockFile, std::chrono::seconds(10)) != shell::RunningCopy::Service) {
            return 0;
        }
        // Also on standard error: without a display (or the window file) it is the only place to say it.
        std::fprintf(stderr, "orbisend: %s\n", kServiceRuns);
        if (app::DisplayAvailable()) {
            app::ShowNotice(argc, argv, executable, kServiceRuns);
        }
        return 1;
    }

    // From here on SIGTERM and SIGINT wait for the loop that quits on them: a stop asked for while the
    // program starts (its settings half-written) ends it through its shutdown once the loop runs.
    app::TerminationSignalFd();

    // The sign-in talks to the user on the terminal: its log lines go to the file only.
    log::SetLogger(paths.LogFile, !signIn);
    log::Info("Starting Orbisend");
    FuncDebug();
    if (!signIn) {
        if (auto listening = lock.Listen(); !listening) {
            log::Warn("Another start cannot ask this copy for its window:", {{"err", listening.error()}});
        }
    }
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
