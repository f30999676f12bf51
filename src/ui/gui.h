#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractListModel>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/common/event_manager.h"
#include "core/common/ui_queue.h"
#include "core/psyclient/egs_records.h"
#include "core/psyclient/matches.h"
#include "core/upload/history.h"
#include "core/upload/uploader.h"
#include "ui/match_list.h"
#include "ui/storage_settings.h"

class QClipboard;
class QLabel;
class QLineEdit;
class QListView;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace orbisend::accounts {
class Account;
}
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
class TaskHandle;
class TaskRunner;

// Published on the window's bus when "Upload Now" is pressed. No payload.
inline constexpr std::string_view kClickUpload = "click_upload";
// Published on the window's bus by a match's "Retry"; the payload is an upload::ReplayDone.
inline constexpr std::string_view kRetryReplay = "retry_replay";

// A titled section whose content shows only while it is open; closed when created.
class CollapsibleSection final : public QWidget
{
    Q_OBJECT

public:
    CollapsibleSection(const QString& title, QWidget* content, QWidget* parent = nullptr);
    bool IsOpen() const;
    void SetOpen(bool open);
    QToolButton* Header() const { return header; }

private:
    QToolButton* header = nullptr;
    QWidget* content = nullptr;
};

// Returns the clipboard to write the device code to; default QGuiApplication::clipboard().
using ClipboardAccessor = std::function<QClipboard*()>;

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
    // The storage popup's account check; default a ping of the service (upload::Website::Account).
    AccountCheck checkAccount{};
};

// The main window's content and behaviour. NewGUI puts it into the window as its central widget (the
// window owns it) and builds the three settings popups over the window.
//
// Everything it shows is recomputed by UpdateState, RefreshConnectedAccount and UpdateUploadProgress,
// which the application calls on the UI thread on account, sign-in, game and upload events. They never
// wait and never reach the network: the sign-in state they show is the players' last known one
// (Player::SignedIn); the real checks run elsewhere on background tasks.
//
// The sign-in actions (device code, browser, pasted code, browser reset) run on background tasks of
// the window, their outcome brought back through the UI queue; while one runs the sign-in buttons are
// disabled, and a failure is shown under the sign-in rows as well as logged. One device-code wait runs
// per account; a new press, "Disconnect", deleting the account or StopTasks cancel it.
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
    AccountSettingsPopup* AccountPopup() const;
    StorageSettingsPopup* StoragePopup() const;
    BehaviorSettingPopup* BehaviorPopup() const;

    // The widgets, for tests and screenshots.
    struct Widgets
    {
        QLabel* welcome = nullptr;
        QToolButton* accountButton = nullptr;
        QToolButton* storageButton = nullptr;
        QToolButton* settingsButton = nullptr;
        QWidget* rlDetectedLabel = nullptr;
        QWidget* loginBox = nullptr;
        QWidget* playerBox = nullptr;
        QPushButton* temporaryAuthButton = nullptr;
        QLineEdit* deviceCodeEntry = nullptr;
        QToolButton* copyButton = nullptr;
        QPushButton* authenticateButton = nullptr;
        QPushButton* resetBrowserButton = nullptr;
        QLineEdit* tokenEntry = nullptr;
        QPushButton* connectButton = nullptr;
        QLabel* signInStatus = nullptr;
        QLabel* connectedLabel = nullptr;
        QPushButton* disconnectButton = nullptr;
        QPushButton* clearCacheButton = nullptr;
        QPushButton* uploadButton = nullptr;
        QWidget* rlConnectedWarning = nullptr;
        QLabel* uploadStatus = nullptr;
        QProgressBar* uploadProgress = nullptr;
        QLabel* gameLogLabel = nullptr;
        CollapsibleSection* matchHistory = nullptr;
        QListView* matchHistoryList = nullptr;
    };
    const Widgets& Parts() const { return widgets; }
    QStringList MatchHistoryData() const { return matchHistoryModel->Lines(); }
    MatchHistoryModel* MatchModel() const { return matchHistoryModel; }
    // Sign-in tasks (device code request, browser, pasted code, browser reset) now running.
    int SignInTasksRunning() const { return signInTasks; }

private:
    QWidget* createHeader(const QString& version);
    QWidget* createLoginUI();
    QWidget* createPlayerUI();

    // Sign-in view actions.
    void onTemporaryAuthenticate();
    void onCopyDeviceCode();
    void onConnect();
    void onAuthenticate();
    void onResetBrowser();
    void startDeviceWait(const std::shared_ptr<accounts::Account>& account);
    // Player view actions.
    void onDisconnect();
    void onClearCache();
    // Match list.
    MatchRecord matchRecord(const accounts::Account& account,
                            const psyclient::MatchEntry& entry,
                            const std::vector<std::string>& uploaded,
                            const config::StorageList& storages,
                            const std::map<std::string, std::set<std::string>>& cached) const;
    std::map<std::string, std::set<std::string>> cachedGuids(const config::StorageList& storages) const;
    void showMatches(std::vector<MatchRecord> records);
    void openInBackground(std::function<void()> open);

    void beginSignIn(const QString& status);
    void endSignIn();
    void updateSignInButtons();
    void showSignInStatus(const QString& text, bool isError);
    void cancelDeviceWait(std::int64_t profileId);
    void dropDeviceWaitsOfMissingAccounts();

    QMainWindow* window;
    config::AppConfig& appConfig;
    manager::AccountManager& accountManager;
    manager::RLSupervisor& rlSupervisor;
    ClipboardAccessor clipboard;
    GUIOptions options;

    Widgets widgets;
    MatchHistoryModel* matchHistoryModel = nullptr;
    // Laid over the window, deleted with the content.
    QPointer<AccountSettingsPopup> accountPopup;
    QPointer<StorageSettingsPopup> storagePopup;
    QPointer<BehaviorSettingPopup> behaviorPopup;

    // The last device reply of "Temporary Authenticate" (absent after a failed request).
    std::optional<psyclient::DeviceAuthResponse> pendingDeviceResponse;
    struct DeviceWait
    {
        std::shared_ptr<TaskHandle> handle;
        unsigned serial = 0;
    };
    std::map<std::int64_t, DeviceWait> deviceWaits; // by profile id
    unsigned deviceWaitSerial = 0;
    int signInTasks = 0;
    std::int64_t shownAccountId = -1;
    QPointer<QMenu> matchMenu;
    // Declared last: destroyed first, so every task has ended before the members it reports to go.
    std::unique_ptr<TaskRunner> tasks;
};

// Builds the window's content and popups, resizes the window to 450 by 400 and shows the current state.
// Runs on the UI thread before the window is shown. The window owns the result.
GUI* NewGUI(QMainWindow* window,
            const QString& version,
            config::AppConfig& appConfig,
            manager::AccountManager& accountManager,
            manager::RLSupervisor& rlSupervisor,
            ClipboardAccessor clipboard = {},
            GUIOptions options = {});

// One match line: local start time "YYYY-MM-DD hh:mm:ss", " : ", the score, " (", the GUID, ")", and
// "   (Uploaded)" when the GUID is among `uploaded`. The stamp's unit (seconds, milliseconds or
// nanoseconds) is guessed from its size; 0 is the epoch.
QString MatchLine(const psyclient::MatchEntry& entry, const std::vector<std::string>& uploaded);
// The status line after a run: "Last upload: 14:02, 3 stored, 1 failed (Ballchasing: invalid API key)",
// with the run's local end time, only the counts that are not zero ("nothing new" when all are), and the
// first storage's reason for the failed and the waiting replays.
QString RunReportText(const upload::RunReport& report);
// A point in time as local "YYYY-MM-DD hh:mm:ss".
QString LocalTimeText(std::chrono::system_clock::time_point when);
// The newest modification time among the upload-cache files of `storageNames` (files that cannot be read
// are skipped), or none.
std::optional<std::chrono::system_clock::time_point> LastUploadAt(const std::vector<std::string>& storageNames,
                                                                  std::string_view uploadedFile);

} // namespace orbisend::ui
