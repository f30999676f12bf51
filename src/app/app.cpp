#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <malloc.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <fontconfig/fontconfig.h>

#include "ui/qt_platform.h"
#include "app/qt_preference_store.h"
#include "app/termination_signals.h"
#include "app/tray.h"
#include "core/common/logger.h"
#include "core/shell/executable.h"
#include "ui/gui.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/update_popup.h"

namespace orbisend::app {
namespace {

constexpr const char* kNoTrayWarning =
    "No system tray on this desktop: closing the window quits the program and StartInTray is ignored";

} // namespace

App::App(std::string appVersion, shell::InstanceLock lock, AppOptions appOptions)
    : version(std::move(appVersion))
    , options(std::move(appOptions))
    , duplicateLock(std::move(lock))
{
    FuncDebug();
    QGuiApplication::setDesktopFileName("com.tarvik.orbisend");
    // Only Close ends the program; a hidden window must not.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!options.core.uiQueue) {
        options.core.uiQueue = ui::QtUiQueue();
    }
    if (options.arguments.empty()) {
        for (const QString& argument : QCoreApplication::arguments()) {
            options.arguments.push_back(argument.toStdString());
        }
    }
    if (!options.core.executable) {
        options.core.executable = shell::RunningExecutable();
    }

    appConfig = options.newConfig ? options.newConfig() : config::NewAppConfig();
    std::unique_ptr<config::PreferenceStore> preferences =
        options.preferences ? options.preferences() : std::make_unique<QtPreferenceStore>();
    if (auto loaded = appConfig->Load(*preferences); !loaded) {
        log::Error("Failed to load settings:", {{"err", loaded.error()}});
    }
    if (!startsInTray()) {
        // Fontconfig reads its configuration (a few dozen XML files) when the first text is laid out: half
        // of the work of building the window's content. Read on a thread instead, while the start waits
        // for the desktop's answer about its tray, and waited for before the content is built, so that the
        // toolkit never reads it a second time. A start into the tray shows no text and reads nothing.
        fontConfiguration = std::jthread([] { FcInit(); });
    }

    options.core.onRunReport = [this](const upload::RunReport& report) { announceRun(report); };
    options.core.onSignInLapsed = [this](const accounts::SignInLapse& lapse) { announceLapse(lapse); };
    options.core.onRankChange = [this](const upload::RankChange& change) {
        Notify("Orbisend", QString::fromStdString(upload::RankChangeMessage(change)));
    };
    core = std::make_unique<shell::AppCore>(*appConfig, options.core);
    // The App's own operations are the hooks; they hand on to the core once the workers exist.
    appConfig->BehaviorConfig.AutoStart.Bind([this](const bool& on) { SetAutoStart(on); });
    appConfig->BehaviorConfig.AutoUpload.Bind([this](const bool& on) { SetAutoUpload(on); });
    appConfig->BehaviorConfig.UploadOnRLClose.Bind([this](const bool& on) { SetUploadOnRLClose(on); });

    const QIcon icon = ui::LogoIcon(!startsInTray());
    QApplication::setWindowIcon(icon);

    window = std::make_unique<ui::MainWindow>();
    window->setWindowIcon(icon);
    window->SetCloseHandler([this] { return windowMayClose(); });

    if (!options.trayAvailable) {
        options.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    if (options.trayAvailable()) {
        createTray();
    }
}

App::~App()
{
    FuncDebug();
    Shutdown();
    if (window) {
        window->SetCloseHandler({});
    }
    tray.reset();
}

bool App::startsInTray() const
{
    return appConfig->BehaviorConfig.ExitInTray.Get() && appConfig->BehaviorConfig.StartInTray.Get();
}

void App::createTray()
{
    FuncDebug();
    tray = std::make_unique<TrayIcon>(
        QApplication::windowIcon(), [this] { showWindow(); }, [this] { Close(); });
}

void App::watchForTray()
{
    const auto now = std::chrono::steady_clock::now();
    trayWatchEnd = now + options.trayWatch;
    windowDeadline = now + options.trayStartWait;
    trayPoll = new QTimer(this);
    trayPoll->setInterval(options.trayPollInterval);
    connect(trayPoll, &QTimer::timeout, this, &App::pollTray);
    trayPoll->start();
}

void App::pollTray()
{
    if (quitting) {
        trayPoll->stop();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (options.trayAvailable()) {
        trayPoll->stop();
        createTray();
        windowPending = false;
        log::Info("The system tray is available now: closing the window hides it in the tray");
        return;
    }
    if (windowPending && now >= windowDeadline) {
        windowPending = false;
        log::Warn(kNoTrayWarning);
        window->show();
    }
    if (now >= trayWatchEnd) {
        trayPoll->stop();
    }
}

void App::showWindow()
{
    FuncDebug();
    window->show();
    window->raise();
    window->activateWindow();
}

void App::answerShowRequests()
{
    if (duplicateLock.AnswerShowRequests(shell::RunningCopy::Window) == 0 || quitting) {
        return;
    }
    log::Info("Another start asked for the window");
    // Started in the tray and still waiting for one: the user wants the window now.
    windowPending = false;
    showWindow();
}

QSystemTrayIcon* App::Tray() const { return tray ? tray->Icon() : nullptr; }

QMenu* App::TrayMenu() const { return tray ? tray->Menu() : nullptr; }

ui::GUI* App::Gui() const { return window ? window->Content() : nullptr; }

ui::UpdatePopup* App::UpdateOffer() const { return updatePopup.data(); }

bool App::windowMayClose()
{
    if (quitting) {
        return true;
    }
    FuncDebug();
    // Read now: the user may have switched it since the start.
    if (UsesTray() && appConfig->BehaviorConfig.ExitInTray.Get()) {
        window->hide();
        // Most of the time nobody looks at the window: it holds no content while it sits in the tray.
        window->ReleaseContent();
        return false;
    }
    Close();
    return false;
}

bool App::Start()
{
    FuncDebug();
    if (started) {
        return true;
    }
    if (!duplicateLock.IsHeld()) {
        return false;
    }
    started = true;
    const bool wantsTray = startsInTray();
    if (!UsesTray()) {
        // Started with the session, the program may be up before the panel that holds the tray.
        watchForTray();
        windowPending = wantsTray;
        if (wantsTray) {
            log::Info("No system tray yet: waiting for one before showing the window");
        } else {
            log::Warn(kNoTrayWarning);
        }
    }
    if (duplicateLock.ListenFd() >= 0) {
        showRequests = new QSocketNotifier(duplicateLock.ListenFd(), QSocketNotifier::Read, this);
        connect(showRequests, &QSocketNotifier::activated, this, &App::answerShowRequests);
    }
    setupAppUpdate();
    initManager();
    initEvents();
    startManager();
    window->resize(450, 400);
    if (fontConfiguration.joinable()) {
        fontConfiguration.join();
    }
    // Starting in the tray without one yet: pollTray shows the window if none comes in time.
    if (!wantsTray) {
        window->show();
    }
    // The update check's set-up (loading the HTTP and TLS libraries on its task) would compete for the
    // processor with the window's first frame: it starts after that frame (once the event loop runs when
    // the window is not shown).
    if (updater) {
        window->AfterFirstFrame([this] { startUpdateCheck(); });
    }
    // Building the settings, the window and its popups frees a few MiB of short-lived blocks that glibc
    // keeps in the heap; once the first events are handled, hand those pages back, since the program
    // then mostly sits idle in the tray for hours.
    QTimer::singleShot(0, this, [] { malloc_trim(0); });
    return true;
}

int App::Run()
{
    FuncDebug();
    if (!Start()) {
        return 0;
    }
    // A quit asked for before the loop runs (Close from a test or a restart) would be lost inside it.
    if (!quitting) {
        QApplication::exec();
    }
    // Shutdown releases the lock once everything has stopped. When some work did not stop in time, the
    // process ends at once with the lock still held (main), and its end releases it; a restart cannot
    // wait for that, so it lets the lock go just before the process ends.
    if (!Shutdown() && restartRequested) {
        duplicateLock.Release();
    }
    if (restartRequested) {
        const Status spawned = (options.spawn ? options.spawn : shell::SpawnDetached)(restartTarget, options.arguments);
        if (!spawned) {
            log::Error("restart failed", {{"err", spawned.error()}});
        }
    }
    return 0;
}

void App::Close()
{
    FuncDebug();
    quitting = true;
    if (tray) {
        tray->Hide();
    }
    window->hide();
    QCoreApplication::quit();
}

bool App::Shutdown()
{
    FuncDebug();
    if (shutDown) {
        return shutdownClean;
    }
    shutDown = true;
    if (showRequests) {
        // Its socket goes with the lock.
        showRequests->setEnabled(false);
    }
    if (tray) {
        tray->Hide();
        tray->DisableMenu();
    }
    window->StopTasks();
    shutdownClean = core->Shutdown();
    // A sign-in exchanging its code with Epic does not stop mid-request: give the window's tasks the
    // same deadline as the workers', rather than letting the content's destructor wait out the request.
    if (shutdownClean && !window->WaitForTasks(options.core.shutdownDeadline)) {
        log::Warn("Background work did not stop in time");
        shutdownClean = false;
    }
    if (shutdownClean) {
        // The content refers to the workers that are gone now; its destructor joins its own tasks.
        window->DropContent();
        // Only now: a second copy started earlier would meet a log, a token file or a settings file
        // still in use by this one.
        duplicateLock.Release();
    }
    return shutdownClean;
}

void App::setupAppUpdate()
{
    FuncDebug();
    if (!options.checkForUpdate) {
        return;
    }
    auto updaterOptions = shell::ConfiguredUpdates(options.updater, options.core.executable);
    if (!updaterOptions) {
        updateMode = shell::UpdateMode::Off;
        updateCheckDone = true;
        return;
    }
    updateMode = shell::ChooseUpdateMode(updaterOptions->ServiceBase,
                                         options.packaged.value_or(!shell::MayReplaceItself()),
                                         updaterOptions->Target,
                                         options.bundle.value_or(shell::BundleBuild()));
    updater = std::make_unique<shell::Updater>(std::move(*updaterOptions));
}

void App::startUpdateCheck()
{
    // The check talks to the network: a background task, its answer back on the UI thread.
    if (!updater || quitting) {
        return;
    }
    core->Spawn([self = QPointer<App>(this), check = updater.get(), queue = options.core.uiQueue, current = version](
                        std::stop_token stop) {
            auto found = check->CheckForUpdate(current, stop);
            if (stop.stop_requested()) {
                return;
            }
            queue([self, found = std::move(found)] {
                if (self && !self->quitting) {
                    self->offerUpdate(found);
                }
            });
        });
}

void App::offerUpdate(const Result<bool>& found)
{
    FuncDebug();
    updateCheckDone = true;
    if (!found) {
        log::Error("Failed to check for update:", {{"err", found.error()}});
        return;
    }
    updateInfo = updater->UpdateInfo;
    std::string skip;
    if (options.skipUpdate) {
        skip = *options.skipUpdate;
    } else if (const char* env = std::getenv("SKIP_UPDATE"); env != nullptr) {
        skip = env;
    }
    if (!*found || skip == "true") {
        return;
    }
    ui::Popup* frame = ui::NewPopup("New Update!", window.get(), *appConfig, &core->accountManager());
    const QString newVersion = QString::fromStdString(updateInfo->Version);
    if (updateMode == shell::UpdateMode::Offer) {
        log::Info("This copy is updated by the package manager or the system's administrator, not by itself");
        updatePopup = ui::NewUpdatePopup(frame, newVersion, {});
    } else if (updateMode == shell::UpdateMode::Download) {
        updatePopup = ui::NewUpdatePopup(frame, newVersion, {});
        updatePopup->OfferDownload(newVersion, QString::fromStdString(updateInfo->URL));
    } else {
        restartTarget = updater->Options().Target;
        shell::Updater* install = updater.get();
        updatePopup = ui::NewUpdatePopup(
            frame,
            newVersion,
            [install](std::stop_token stop) -> Status {
                Status applied = install->ApplyUpdate(stop);
                if (!applied) {
                    log::Error("Update failed", {{"err", applied.error()}});
                }
                return applied;
            },
            [this] { restart(); });
    }
    updatePopup->Show();
}

void App::initManager()
{
    FuncDebug();
    core->initManager();
    ui::GUIOptions guiOptions;
    guiOptions.uiQueue = options.core.uiQueue;
    guiOptions.history = core->history();
    // The core outlives the window; its uploader goes first at shutdown, on this thread.
    guiOptions.retryQueued = [appCore = core.get()](std::int64_t account, const std::string& guid) {
        const upload::Uploader* uploader = appCore->uploader();
        return uploader != nullptr && uploader->RetryQueued(account, guid);
    };
    // Started into the tray, the content is built only when the window is first opened.
    window->BuildContentWhenShown(QString::fromStdString(version),
                                  *appConfig,
                                  core->accountManager(),
                                  *core->rlSupervisor(),
                                  std::move(guiOptions));
    core->SetWindow(window.get());
}

void App::initEvents()
{
    FuncDebug();
    core->initEvents();
}

void App::startManager()
{
    FuncDebug();
    core->startManager();
}

void App::SetAutoStart(bool on)
{
    FuncDebug();
    core->SetAutoStart(on);
}

void App::SetAutoUpload(bool on)
{
    FuncDebug();
    core->SetAutoUpload(on);
}

void App::SetUploadOnRLClose(bool on)
{
    FuncDebug();
    core->SetUploadOnRLClose(on);
}

void App::restart()
{
    FuncDebug();
    // The new process starts once this one has stopped its work and released the lock (Run).
    restartRequested = true;
    Close();
}

void App::Notify(const QString& title, const QString& message, std::function<void()> onActivated)
{
    FuncDebug();
    log::Info(message.toStdString());
    if (tray) {
        tray->Notify(title, message, std::move(onActivated));
    }
}

void App::announceLapse(const accounts::SignInLapse& lapse)
{
    Notify("Orbisend",
           QString::fromStdString(accounts::SignInLapseNotice(lapse)),
           [self = QPointer<App>(this), id = lapse.profileId] {
               if (self) {
                   self->OpenSignIn(id);
               }
           });
}

void App::OpenSignIn(std::int64_t profileId)
{
    FuncDebug();
    if (quitting) {
        return;
    }
    // The window shows the sign-in of the selected account while it is signed out; an account deleted
    // since the notice leaves the selection alone.
    if (appConfig->AccountSettings.Get().contains(profileId)) {
        core->accountManager().SetSelected(profileId);
    }
    if (ui::GUI* gui = Gui()) {
        gui->UpdateState();
    }
    showWindow();
}

void App::announceRun(const upload::RunReport& report)
{
    if (report.stored > 0) {
        Notify("Orbisend", QString::fromStdString(upload::StoredMessage(report.stored, report.storages)));
    }
    // One notice a run, naming the first storage in trouble and why; cache hits are no news.
    if (!report.failures.empty()) {
        Notify("Orbisend", QString::fromStdString(upload::FailureMessage(report.failures.front())));
    }
}

void QuitOnTerminationSignals(App& app)
{
    FuncDebug();
    static bool installed = false;
    const int fd = TerminationSignalFd();
    if (installed || fd < 0) {
        return;
    }
    installed = true;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        DrainTerminationSignals();
        app.Close();
    });
}

} // namespace orbisend::app
