#include "app/headless.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/termination_signals.h"
#include "core/common/logger.h"
#include "core/upload/uploader.h"

namespace orbisend::app {
namespace {

std::unique_ptr<config::AppConfig> loadConfig(const HeadlessOptions& options)
{
    auto appConfig = options.newConfig ? options.newConfig() : config::NewAppConfig();
    // The earlier versions' preferences are a plain file: reading them needs no display.
    const std::unique_ptr<config::PreferenceStore> preferences =
        options.preferences ? options.preferences() : std::make_unique<config::NoPreferences>();
    if (auto loaded = appConfig->Load(*preferences); !loaded) {
        log::Error("Failed to load settings:", {{"err", loaded.error()}});
    }
    return appConfig;
}

// What the service logs after "New version available", by how this copy is updated: a copy that may
// replace itself does so from the window program, a packaged one through the package manager, any other
// the way it was installed.
std::string updateNotice(shell::UpdateMode mode, bool packaged)
{
    if (mode == shell::UpdateMode::Download) {
        return "Download the new bundle and run its install.sh to update";
    }
    if (mode == shell::UpdateMode::Install) {
        return "Start the window program (orbisend) to install the new version";
    }
    if (packaged) {
        return "Install the new version with your package manager";
    }
    return "This copy cannot replace its own program file: install the new version the way this one was installed";
}

} // namespace

std::string SignInCommand(std::int64_t profileId)
{
    return "orbisend --headless --sign-in " + std::to_string(profileId);
}

std::filesystem::path LegacyPreferencesFile()
{
    // The toolkit keeps a user's per-application store under the XDG configuration folder.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path folder;
    if (configHome != nullptr && std::filesystem::path(configHome).is_absolute()) {
        folder = configHome;
    } else {
        const char* home = std::getenv("HOME");
        folder = std::filesystem::path(home != nullptr ? home : "") / ".config";
    }
    return folder / "com.tarvik.orbisend.conf";
}

HeadlessApp::HeadlessApp(std::string appVersion, shell::InstanceLock instanceLock, HeadlessOptions appOptions)
    : version(std::move(appVersion))
    , options(std::move(appOptions))
    , lock(std::move(instanceLock))
{
    FuncDebug();
    options.core.uiQueue = loop.Queue();
    // What the window program shows as tray notices goes to the log.
    options.core.onRunReport = [](const upload::RunReport& report) {
        if (report.stored > 0) {
            log::Info(upload::StoredMessage(report.stored, report.storages));
        }
        if (!report.failures.empty()) {
            log::Info(upload::FailureMessage(report.failures.front()));
        }
    };
    options.core.onRankChange = [](const upload::RankChange& change) { log::Info(upload::RankChangeMessage(change)); };
    // Nobody sees a notice here: the log says whose sign-in lapsed and what to run.
    options.core.onSignInLapsed = [](const accounts::SignInLapse& lapse) {
        log::Warn(accounts::SignInLapseNotice(lapse),
                  {{"account", lapse.profileId},
                   {"command", SignInCommand(lapse.profileId)},
                   {"first", "quit this program (for the service: systemctl --user stop orbisend)"}});
    };
    appConfig = loadConfig(options);
    core = std::make_unique<shell::AppCore>(*appConfig, options.core);
    core->BindHooks();
}

HeadlessApp::~HeadlessApp()
{
    FuncDebug();
    core->Shutdown();
}

void HeadlessApp::Quit() { loop.Quit(); }

int HeadlessApp::Run()
{
    FuncDebug();
    if (!lock.IsHeld()) {
        return 0;
    }
    log::Info("Running without a window: quit with SIGTERM or SIGINT");
    if (lock.ListenFd() >= 0) {
        loop.Watch(lock.ListenFd(), [this] {
            if (lock.AnswerShowRequests(shell::RunningCopy::Service) > 0) {
                log::Info("Another start asked for the window, which this copy runs without");
            }
        });
    }
    checkForUpdate();
    core->initManager();
    core->initEvents();
    core->startManager();
    // Settings loading leaves short-lived blocks behind; the service then idles for hours.
    loop.Queue()([] { malloc_trim(0); });
    loop.Run();
    log::Info("Quitting");
    if (!core->Shutdown()) {
        // The lock stays held until the process ends: a new copy must not meet this one's files in use.
        return 1;
    }
    // What the workers posted while stopping is dropped with the loop, as the window program's toolkit
    // drops its queue: the objects those jobs were for are gone.
    lock.Release();
    return 0;
}

void HeadlessApp::checkForUpdate()
{
    FuncDebug();
    if (!options.checkForUpdate) {
        return;
    }
    auto updaterOptions = shell::ConfiguredUpdates(options.updater, options.core.executable);
    if (!updaterOptions) {
        return;
    }
    const bool packaged = options.packaged.value_or(!shell::MayReplaceItself());
    const shell::UpdateMode mode =
        shell::ChooseUpdateMode(updaterOptions->ServiceBase, packaged, updaterOptions->Target, shell::BundleBuild());
    const std::string how = updateNotice(mode, packaged);
    updater = std::make_unique<shell::Updater>(std::move(*updaterOptions));
    // Nobody is there to say yes to a replacement: the service only tells, and the check's own log line
    // ("New version available") is the news.
    core->Spawn([check = updater.get(), current = version, how, mode](std::stop_token stop) {
        if (auto found = check->CheckForUpdate(current, stop); !found && !stop.stop_requested()) {
            log::Warn("Failed to check for update:", {{"err", found.error()}});
        } else if (found && *found) {
            if (mode == shell::UpdateMode::Download && check->UpdateInfo) {
                log::Info(how, {{"url", check->UpdateInfo->URL}});
            } else {
                log::Info(how);
            }
        }
    });
}

void QuitLoopOnTerminationSignals(MainLoop& loop)
{
    const int fd = TerminationSignalFd();
    if (fd < 0) {
        log::Warn("SIGTERM and SIGINT cannot be caught: they end the program without its shutdown");
        return;
    }
    loop.Watch(fd, [&loop] {
        DrainTerminationSignals();
        loop.Quit();
    });
}

int SignInOnTerminal(const std::string& which, HeadlessOptions options)
{
    FuncDebug();
    // Nothing here runs on a UI thread: the buses' posts run where the loop drains them, at the end.
    MainLoop loop;
    SetProcessUiQueue(loop.Queue());
    auto appConfig = loadConfig(options);
    manager::AccountManagerOptions managerOptions = options.core.accountManager;
    managerOptions.uiQueue = loop.Queue();
    auto accounts = manager::NewAccountManager(*appConfig, managerOptions);

    manager::AccountPtr account;
    if (which.empty()) {
        account = accounts->GetSelected();
    } else if (which == "new") {
        account = accounts->Add();
    } else {
        std::int64_t id = -1;
        try {
            std::size_t used = 0;
            id = std::stoll(which, &used);
            if (used != which.size()) {
                id = -1;
            }
        } catch (const std::exception&) {
            id = -1;
        }
        for (const auto& candidate : accounts->GetAll()) {
            if (candidate->Id() == id) {
                account = candidate;
            }
        }
        if (!account) {
            std::string known;
            for (const auto& candidate : accounts->GetAll()) {
                known += (known.empty() ? "" : ", ") + std::to_string(candidate->Id());
            }
            std::fprintf(stderr, "orbisend: no account %s (the accounts are: %s; \"new\" adds one)\n",
                         which.c_str(), known.c_str());
            return 2;
        }
    }
    accounts::Auth* auth = account && account->Player ? account->Player->Auth.get() : nullptr;
    if (auth == nullptr) {
        std::fprintf(stderr, "orbisend: account %lld cannot sign in\n", static_cast<long long>(account->Id()));
        return 1;
    }

    auto device = auth->GetDeviceCode();
    if (!device) {
        log::Error("Failed to get device code:", {{"err", device.error()}});
        std::fprintf(stderr, "Failed to get device code: %s\n", device.error().Text().c_str());
        return 1;
    }
    std::printf("Open %s and enter %s\n", device->VerificationURI.c_str(), device->UserCode.c_str());
    std::fflush(stdout);

    // The wait polls Epic for minutes: SIGINT or SIGTERM ends it cleanly.
    std::stop_source cancel;
    std::jthread signals([&cancel, fd = TerminationSignalFd()](std::stop_token done) {
        MainLoop watch;
        std::stop_callback wake(done, [&watch] { watch.Quit(); });
        if (fd >= 0) {
            watch.Watch(fd, [&] {
                DrainTerminationSignals();
                cancel.request_stop();
                watch.Quit();
            });
        }
        watch.Run();
    });
    const Status signedIn = auth->AuthenticateWithDeviceCode(cancel.get_token());
    signals.request_stop();
    signals.join();
    if (!signedIn) {
        log::Error("Authentication failed:", {{"err", signedIn.error()}});
        std::printf("Sign-in failed: %s\n", signedIn.error().Text().c_str());
        return 1;
    }
    loop.RunPending();
    if (auto saved = appConfig->Save(); !saved) {
        std::printf("Signed in, but the settings could not be saved: %s\n", saved.error().Text().c_str());
        return 1;
    }
    std::printf("Signed in: account %lld is ready. Start the service with: systemctl --user enable --now orbisend\n",
                static_cast<long long>(account->Id()));
    return 0;
}

} // namespace orbisend::app
