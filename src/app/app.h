#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QPointer>

#include "core/common/error.h"
#include "core/config/app_config.h"
#include "core/config/preference_store.h"
#include "core/shell/app_core.h"
#include "core/shell/instance_lock.h"
#include "core/shell/updater.h"
#include "ui/main_window.h"

class QAction;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;

namespace orbisend::ui {
class GUI;
class UpdatePopup;
} // namespace orbisend::ui

namespace orbisend::app {

class TrayIcon;

// What the application needs from outside, injectable for tests. Empty members mean the program's own
// choice.
struct AppOptions
{
    // The settings; default config::NewAppConfig() over the process's paths.
    std::function<std::unique_ptr<config::AppConfig>()> newConfig{};
    // Where legacy preferences are imported from; default the toolkit's store of the application id.
    std::function<std::unique_ptr<config::PreferenceStore>()> preferences{};
    // Whether the desktop shows a system tray now; default QSystemTrayIcon::isSystemTrayAvailable(). At
    // the start of a session the panel holding the tray may come up after the program: while there is
    // none it is asked again every `trayPollInterval`, for `trayWatch` after the start. A program that
    // should start in the tray waits up to `trayStartWait` for it before showing the window instead.
    std::function<bool()> trayAvailable{};
    std::chrono::milliseconds trayPollInterval{1000};
    std::chrono::milliseconds trayWatch{120'000};
    std::chrono::milliseconds trayStartWait{10'000};
    // The workers' options and the program file (for autostart); the UI queue defaults to Qt's.
    shell::AppCoreOptions core{};
    // The update check: default the service of UpdateServiceHost and the program file as the target.
    std::optional<shell::UpdaterOptions> updater{};
    // Whether to ask the update service at all (tests of other behaviour switch it off).
    bool checkForUpdate = true;
    // Whether this copy is updated as a distribution package's, never replacing itself; default the
    // build's answer (!shell::MayReplaceItself()).
    std::optional<bool> packaged{};
    // Whether this copy is the portable bundle; tests set it, otherwise the build decides.
    std::optional<bool> bundle{};
    // The value of SKIP_UPDATE; default the environment's.
    std::optional<std::string> skipUpdate{};
    // The arguments a restart passes on (argv[0] included); default the application's own.
    std::vector<std::string> arguments{};
    // Starts the program anew after an update; default shell::SpawnDetached.
    std::function<Status(const std::string& path, const std::vector<std::string>& argv)> spawn{};
};

// The application object: owns the settings, the workers (through AppCore), the main window with its
// content, the tray icon and the single-instance lock for the life of the process.
//
// Quitting goes only through Close (tray "Quit", or closing the window when it does not hide to the
// tray): Qt's quit-on-last-window-closed is off. After the event loop ends, every worker and background
// task is stopped and joined before Run returns.
class App final : public QObject
{
    Q_OBJECT

public:
    // Builds what exists before the workers: settings (loaded), change hooks, account manager, window,
    // tray icon and close interception. `lock` is the single-instance lock main already holds; the App
    // releases it on every way out. A QApplication must exist.
    App(std::string version, shell::InstanceLock lock, AppOptions options = {});
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Start, then the event loop, then Shutdown. Returns the process's exit status (0; also after a
    // restart, which has started the new process by then).
    int Run();
    // Everything Run does before the event loop: update check, workers, content, wiring, loopers, window
    // size, and the window shown unless it starts in the tray. False when the lock is not held.
    bool Start();
    // Releases the lock and asks the event loop to end.
    void Close();
    // Stops the loopers and every background task and joins them (idempotent). False when some work did
    // not end within the deadline.
    bool Shutdown();

    // The change hooks of AutoStart, AutoUpload and UploadOnRLClose.
    void SetAutoStart(bool on);
    void SetAutoUpload(bool on);
    void SetUploadOnRLClose(bool on);

    // A notification from the tray, when there is one; logged either way. Activating it runs
    // `onActivated`, or opens the window when none is given.
    void Notify(const QString& title, const QString& message, std::function<void()> onActivated = {});
    // Shows the window on account `profileId`'s sign-in: the account becomes the selected one.
    void OpenSignIn(std::int64_t profileId);

    QMainWindow* Window() const { return window.get(); }
    QSystemTrayIcon* Tray() const;
    QMenu* TrayMenu() const;
    // Whether the tray icon is in use (a tray exists on this desktop).
    bool UsesTray() const { return tray != nullptr; }
    // The window's content; null while the window has none (started into the tray and not opened yet, or
    // closed to the tray).
    ui::GUI* Gui() const;
    ui::UpdatePopup* UpdateOffer() const;
    config::AppConfig& Config() { return *appConfig; }
    shell::AppCore& Core() { return *core; }
    const std::optional<shell::UpdateInfo>& UpdateInfo() const { return updateInfo; }
    // The update check has answered (or is off); the check itself runs in the background after Start.
    bool UpdateCheckDone() const { return updateCheckDone; }
    shell::UpdateMode UpdateMode() const { return updateMode; }
    bool HoldsLock() const { return duplicateLock.IsHeld(); }
    bool RestartRequested() const { return restartRequested; }
    // Quit was asked for (the lock goes only once everything has stopped).
    bool Quitting() const { return quitting; }

private:
    void setupAppUpdate();
    // Asks the update service on a task (after setupAppUpdate made the updater; nothing without one).
    void startUpdateCheck();
    // The update check's answer, on the UI thread: the popup when there is something to offer.
    void offerUpdate(const Result<bool>& found);
    void initManager();
    void initEvents();
    void startManager();
    void restart();
    // Both "exit in tray" and "start in tray" are on: the window waits in the tray (for one to come).
    bool startsInTray() const;
    void createTray();
    void watchForTray();
    void pollTray();
    void showWindow();
    // Another start asked for the window (see shell::InstanceLock): it is shown, raised and activated.
    void answerShowRequests();
    bool windowMayClose();
    // The tray's notices after a run: what it stored, and the first storage that could not take some.
    void announceRun(const upload::RunReport& report);
    // The tray's notice that an account's sign-in lapsed; activating it opens that account's sign-in.
    void announceLapse(const accounts::SignInLapse& lapse);

    std::string version;
    AppOptions options;
    shell::InstanceLock duplicateLock;
    std::unique_ptr<config::AppConfig> appConfig;
    std::unique_ptr<shell::Updater> updater;
    std::optional<shell::UpdateInfo> updateInfo;
    shell::UpdateMode updateMode = shell::UpdateMode::Off;
    bool updateCheckDone = false;
    std::unique_ptr<shell::AppCore> core;
    // Before the window: destroyed after it, since the window's popups use what the core owns.
    std::unique_ptr<ui::MainWindow> window;
    std::unique_ptr<TrayIcon> tray;
    QTimer* trayPoll = nullptr;      // child of this object; asks for a tray while there is none
    QSocketNotifier* showRequests = nullptr; // child of this object; other starts asking for the window
    std::chrono::steady_clock::time_point trayWatchEnd{};
    std::chrono::steady_clock::time_point windowDeadline{};
    // The window waits for a tray to start hidden in; shown if none comes by windowDeadline.
    bool windowPending = false;
    QPointer<ui::UpdatePopup> updatePopup;
    std::string restartTarget;
    bool started = false;
    bool quitting = false;
    bool restartRequested = false;
    bool shutDown = false;
    bool shutdownClean = true;
    // Reads fontconfig's configuration while the start waits for the desktop (its tray); joined before
    // the window is built. Only for a start that shows the window.
    std::jthread fontConfiguration;
};

// Makes SIGTERM and SIGINT (a session logging out, Ctrl+C) quit through `app`'s Close, so the workers
// are stopped and joined as with the tray's Quit. Call once, on the UI thread, after the App exists.
void QuitOnTerminationSignals(App& app);

} // namespace orbisend::app
