#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/accounts/auth.h"
#include "core/common/error.h"
#include "core/common/event_manager.h"
#include "core/common/task_group.h"
#include "core/common/ui_queue.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "core/manager/supervisor.h"
#include "core/upload/uploader.h"

namespace orbisend::shell {

// What the wiring needs from the main-window object. Called on the UI thread only.
class WindowPort
{
public:
    virtual ~WindowPort() = default;
    virtual void UpdateState() = 0;
    virtual void UpdateUploadProgress(double value) = 0;
    // The window's bus, which publishes "click_upload".
    virtual orbisend::EventManager& Events() = 0;
    // A run ended: what it did, for the status line.
    virtual void ShowRunReport(const upload::RunReport& /*report*/) {}
    // One replay's fate changed (it was offered to every storage).
    virtual void ReplayChanged(const upload::ReplayDone& /*replay*/) { UpdateState(); }
};

inline constexpr std::string_view kClickUpload = "click_upload";
// The user asked to store one replay again ("Retry"); the payload is an upload::ReplayDone.
inline constexpr std::string_view kRetryReplay = "retry_replay";
inline constexpr std::string_view kUserAuthenticated = "user_authenticated";

struct AppCoreOptions
{
    // The UI queue for the wiring's own posts and the workers' buses; empty: the process queue.
    UiQueue uiQueue{};
    manager::AccountManagerOptions accountManager{};
    manager::SupervisorOptions supervisor{};
    upload::UploaderOptions uploader{};
    // The program file, taken at start, for the autostart entry (an error when it could not be found).
    Result<std::string> executable = Fail("the program's executable is unknown");
    // How long quitting waits for background work before it gives up on it.
    std::chrono::milliseconds shutdownDeadline{std::chrono::seconds(3)};
    // Told on the UI thread after every run, with what it did (the tray's notices).
    std::function<void(const upload::RunReport& report)> onRunReport{};
    // Told on the UI thread when an account's Epic sign-in lapsed (Epic refused its refresh token), once
    // per lapse; the window is refreshed as well.
    std::function<void(const accounts::SignInLapse& lapse)> onSignInLapsed{};
    // Told on the UI thread when a newly fetched ranked match moved a player to another tier or division,
    // while the behaviour setting RankNotices is on.
    std::function<void(const upload::RankChange& change)> onRankChange{};
};

// The GUI-free half of the application object: it owns the account manager, the uploader, the game
// supervisor and the application's own background tasks, connects their events (and the window's) and
// stops and joins all of it on quit. The Qt application object adds the window, the tray and the toolkit.
//
// Threads: built, wired, started and shut down on the UI thread; the change hooks run on the thread that
// changed the setting.
class AppCore final
{
public:
    // Creates the account manager over `appConfig` (no network) and, unless the options bring a history,
    // starts opening the upload history on a thread of its own, beside the rest of the start.
    AppCore(config::AppConfig& appConfig, AppCoreOptions options = {});
    // Shuts down if that has not happened yet.
    ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    // Binds the change hooks of AutoStart, AutoUpload and UploadOnRLClose to the operations below.
    void BindHooks();
    // Creates the uploader and the game supervisor (whose log-watching task starts at once).
    void initManager();
    // The main-window object, or null when there is none; set before initEvents.
    void SetWindow(WindowPort* window);
    // Subscribes every listener (once), then refreshes the profiles on a background task and refreshes
    // the window when that is done.
    void initEvents();
    // The uploader's looper when AutoUpload is on; the supervisor's looper always.
    void startManager();

    // The change hooks of AutoStart, AutoUpload and UploadOnRLClose.
    void SetAutoStart(bool on);
    void SetAutoUpload(bool on);
    void SetUploadOnRLClose(bool on);

    // Stops the loopers, asks every task to stop and joins them within the deadline, then destroys the
    // workers. False when some work did not end in time: it is then still running, and the caller ends
    // the process without destroying anything (see main). Idempotent.
    bool Shutdown();

    // Runs `task` on a background task owned here (joined at shutdown).
    bool Spawn(std::function<void(std::stop_token)> task);
    // Waits until no background task of this object runs (tests).
    void WaitIdle();
    // Posts the window's UpdateState to the UI thread, also from the UI thread itself.
    void RefreshWindow();

    manager::AccountManager& accountManager() { return *accounts; }
    upload::Uploader* uploader() { return uploaderPtr.get(); }
    manager::RLSupervisor* rlSupervisor() { return supervisorPtr.get(); }
    config::AppConfig& config() { return appConfig; }
    // The upload history the runs record in, once initManager made it; null without one.
    const std::shared_ptr<upload::UploadHistory>& history() const { return options.uploader.history; }

private:
    // The window as the UI-thread listeners see it; cleared at shutdown so late posts do nothing.
    struct Shared
    {
        WindowPort* window = nullptr;
        bool stopped = false;
    };

    void wireSignIn(const config::AccountMapConfig& map);
    void afterSignIn();
    void startUploadRun();
    UiQueue queue() const;

    config::AppConfig& appConfig;
    AppCoreOptions options;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    bool eventsWired = false;
    bool shutDown = false;
    bool shutdownClean = true;

    // The listeners this object subscribed, and each account's sign-in listeners by account id (the map
    // setting's hook runs on the thread that changed it).
    struct SignInListeners
    {
        Subscription signedIn;
        Subscription lapsed;
    };
    std::vector<Subscription> subscriptions;
    std::mutex signInMu;
    std::map<std::int64_t, SignInListeners> signIns;

    // The history being opened since the constructor, until initManager takes it.
    std::future<std::shared_ptr<upload::UploadHistory>> historyOpening;
    std::unique_ptr<manager::AccountManager> accounts;
    std::unique_ptr<manager::RLSupervisor> supervisorPtr;
    std::unique_ptr<upload::Uploader> uploaderPtr;
    // Last: destroyed first, and its tasks use the members above.
    TaskGroup tasks;
};

} // namespace orbisend::shell
