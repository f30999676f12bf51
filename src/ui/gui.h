#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/common/event_manager.h"
#include "core/common/ui_queue.h"
#include "core/upload/history.h"
#include "core/upload/uploader.h"
#include "ui/gui_widgets.h"
#include "ui/match_list.h"
#include "ui/sign_in_view.h"
#include "ui/storage_settings.h"

class QMainWindow;
class QVBoxLayout;

namespace orbisend::config {
class AppConfig;
}
namespace orbisend::manager {
class AccountManager;
class RLSupervisor;
} // namespace orbisend::manager

namespace orbisend::ui {

class AccountSettingsPopup;
class BehaviorSettingPopup;
class Popup;
class ProgressView;
class TaskRunner;

// Published on the window's bus when "Upload Now" is pressed. No payload.
inline constexpr std::string_view kClickUpload = "click_upload";
// Published on the window's bus by a match's "Retry"; the payload is an upload::ReplayDone.
inline constexpr std::string_view kRetryReplay = "retry_replay";

// What the window needs from outside, injectable for tests. Empty members mean the program's own choice.
struct GUIOptions
{
    // Where background results (sign-in outcomes) and the window bus's listeners run; default the
    // process queue.
    UiQueue uiQueue{};
    // The device sign-in opens the verification page this long after showing the code.
    std::chrono::milliseconds deviceBrowserDelay = std::chrono::seconds(5);
    // "Reset Browser"; default browser::ClearBrowserSession.
    std::function<void()> clearBrowserSession{};
    // Open a replay's web page in the user's browser and a folder in the file manager, on a background
    // task; default OpenBrowser and OpenFolder (which leave our ORBISEND_* variables out).
    std::function<void(const std::string& url)> openLink{};
    std::function<void(const std::string& folder)> openFolder{};
    // Where the match list's marks come from; null: from the upload caches alone.
    std::shared_ptr<upload::UploadHistory> history{};
    // Whether a match's Retry waits for the busy run (upload::Uploader::RetryQueued); empty: never.
    std::function<bool(std::int64_t account, const std::string& guid)> retryQueued{};
    // The storage popup's account check; default a ping of the service (upload::Website::Account).
    AccountCheck checkAccount{};
};

class GUI;

// What the status line heard last: a run's report, and the progress of a run after it (a report drops the
// progress before it). Kept for a status line built later, which shows it in the order it came.
struct RunNews
{
    std::optional<upload::RunReport> report;
    std::optional<std::pair<double, std::chrono::system_clock::time_point>> progress;

    void Heard(const upload::RunReport& runReport)
    {
        report = runReport;
        progress.reset();
    }
    void Heard(double value, std::chrono::system_clock::time_point at) { progress = std::pair{value, at}; }
    void ShowIn(GUI& gui) const;
};

// The main window's content and behaviour. NewGUI puts it into the window as its central widget (the
// window owns it) and builds the three settings popups over the window.
//
// Everything it shows is recomputed by UpdateState, RefreshConnectedAccount and UpdateUploadProgress,
// which the application calls on the UI thread on account, sign-in, game and upload events. They never
// wait and never reach the network: the sign-in state they show is the players' last known one
// (Player::SignedIn); the real checks run elsewhere on background tasks.
//
// The sign-in box is a SignInView working on the window's background tasks. Besides a new press there,
// "Disconnect", deleting the account or StopTasks cancel an account's device-code wait.
class GUI final : public QWidget
{
    Q_OBJECT

public:
    GUI(QMainWindow* window,
        const QString& version,
        config::AppConfig& appConfig,
        manager::AccountManager& accountManager,
        manager::RLSupervisor& rlSupervisor,
        ClipboardAccessor clipboard = {},
        GUIOptions options = {});
    ~GUI() override;

    // The window's own bus: "click_upload".
    orbisend::EventManager EventManager;

    // Recomputes the views, banners, connection line and match list from the selected account.
    void UpdateState();
    // A fraction of the run (clamped to 0..1) shows the bar and "Uploading replays..."; -1 hides the bar
    // and stamps "Last upload: <now>".
    void UpdateUploadProgress(double value);
    // The same with the time the news came (content built after it shows the time it came, not its own).
    void UpdateUploadProgress(double value, std::chrono::system_clock::time_point at);
    // "Connected (<signed in>/<accounts>)", followed by ": <name>" when the selected account is signed in.
    void RefreshConnectedAccount();
    // A run ended: the status line says what it did (RunReportText), its tooltip every storage's trouble.
    void ShowRunReport(const upload::RunReport& report);
    // One replay's fate changed: its row alone is refreshed, so the list keeps its selection and scroll.
    void ReplayChanged(const upload::ReplayDone& replay);
    // Opens the menu of a match row at `globalPos` (what the view's context menu and activating a row do).
    void OpenMatchMenu(const QModelIndex& index, const QPoint& globalPos);
    // The row menu open now, or null.
    QMenu* MatchMenu() const { return matchMenu.data(); }
    // Asks every background task of the window to stop (quitting); the destructor waits for them.
    void StopTasks();
    // Waits up to `deadline` for the background tasks to end; true when none is left running.
    bool WaitForTasks(std::chrono::milliseconds deadline);

    // "Last upload: <local time>" of the newest upload-cache file of the configured storages, or
    // "Last upload: Never".
    QString lastUploadStatusText() const;
    std::optional<std::chrono::system_clock::time_point> lastUploadAt() const;

    QMainWindow* Window() const { return window; }
    // The settings popups, built on first use.
    AccountSettingsPopup* AccountPopup();
    StorageSettingsPopup* StoragePopup();
    BehaviorSettingPopup* BehaviorPopup();

    // The widgets, for tests and screenshots; both views' are built by the first look.
    using Widgets = GuiWidgets;
    const Widgets& Parts();
    QStringList MatchHistoryData();
    MatchHistoryModel* MatchModel();
    // The "Progress" view of the selected player (its plot built when first shown).
    ProgressView* Progress();
    // Opens the match list at the match with this GUID and selects it; false when the list does not show it.
    bool SelectMatch(const QString& matchGuid);
    // Sign-in tasks (device code request, browser, pasted code, browser reset) now running.
    int SignInTasksRunning() const;

private:
    QWidget* createHeader(const QString& version);
    QWidget* createPlayerUI();
    // Build the view unless it exists; true when it was built now.
    bool ensureSignInView();
    bool ensurePlayerView();

    // Player view actions.
    void onDisconnect();
    void onClearCache();
    // Match list.
    void openInBackground(std::function<void()> open);

    QMainWindow* window;
    config::AppConfig& appConfig;
    manager::AccountManager& accountManager;
    manager::RLSupervisor& rlSupervisor;
    ClipboardAccessor clipboard;
    GUIOptions options;

    Widgets widgets;
    QVBoxLayout* views = nullptr;
    // Run news that came before the player view existed, shown when it is built.
    RunNews pendingNews;
    SignInView* signInView = nullptr;
    MatchHistoryModel* matchHistoryModel = nullptr;
    ProgressView* progressView = nullptr;
    // Laid over the window, deleted with the content; null until first opened.
    QPointer<AccountSettingsPopup> accountPopup;
    QPointer<StorageSettingsPopup> storagePopup;
    QPointer<BehaviorSettingPopup> behaviorPopup;

    QPointer<QMenu> matchMenu;
    // Declared last: destroyed first, so every task has ended before the members it reports to go.
    std::unique_ptr<TaskRunner> tasks;
};

// Builds the window's content (the sign-in and player views the first time each shows, the settings popups
// at their first use), resizes the window to 450 by 400 and shows the current state.
// Runs on the UI thread before the window is shown. The window owns the result.
GUI* NewGUI(QMainWindow* window,
            const QString& version,
            config::AppConfig& appConfig,
            manager::AccountManager& accountManager,
            manager::RLSupervisor& rlSupervisor,
            ClipboardAccessor clipboard = {},
            GUIOptions options = {});

// The status line after a run: "Last upload: 14:02, 3 stored, 1 failed (Ballchasing: invalid API key)",
// with the run's local end time, only the counts that are not zero ("nothing new" when all are), and the
// first storage's reason for the failed and the waiting replays.
QString RunReportText(const upload::RunReport& report);
// The newest modification time among the upload-cache files of `storageNames` (files that cannot be read
// are skipped), or none.
std::optional<std::chrono::system_clock::time_point> LastUploadAt(const std::vector<std::string>& storageNames,
                                                                  std::string_view uploadedFile);

} // namespace orbisend::ui
