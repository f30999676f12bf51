#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QString>
#include <QWidget>

#include "core/psyclient/egs_records.h"

class QClipboard;

namespace orbisend::accounts {
class Account;
}
namespace orbisend::config {
class AppConfig;
}
namespace orbisend::manager {
class AccountManager;
}

namespace orbisend::ui {

struct GuiWidgets;
class TaskHandle;
class TaskRunner;

// Returns the clipboard to write the device code to; default QGuiApplication::clipboard().
using ClipboardAccessor = std::function<QClipboard*()>;

// The sign-in box of the main window, shown while the selected account is signed out: "Temporary
// Authenticate" (a device code, copied with the button beside it), "Authenticate" (the automated browser),
// "Reset Browser", the pasted code with "Connect", and a status line under them.
//
// Each action runs on a background task of the window's runner, its outcome brought back through the UI
// queue; while one runs the buttons are disabled, and a failure is shown on the status line as well as
// logged. One device-code wait runs per account; a new press or CancelDeviceWait cancels it. A sign-in
// that succeeds emits accountSignedIn.
class SignInView final : public QWidget
{
    Q_OBJECT

public:
    // Builds the rows and records them in `widgets`. `tasks` is the window's runner, which joins every task
    // before the view is destroyed.
    SignInView(GuiWidgets& widgets,
               config::AppConfig& appConfig,
               manager::AccountManager& accountManager,
               TaskRunner& tasks,
               ClipboardAccessor clipboard,
               std::chrono::milliseconds deviceBrowserDelay,
               std::function<void()> clearBrowserSession,
               QWidget* parent);

    // The window shows account `selectedId` (-1: none): device waits of deleted accounts stop, and a
    // message about another account goes.
    void ShowAccount(std::int64_t selectedId);
    // Stops the device-code wait of an account, if one runs.
    void CancelDeviceWait(std::int64_t profileId);
    // Forgets every device-code wait; their outcomes no longer show (the window is quitting).
    void ForgetDeviceWaits() { deviceWaits.clear(); }
    // Sign-in tasks (device code request, browser, pasted code, browser reset) now running.
    int TasksRunning() const { return signInTasks; }

signals:
    void accountSignedIn();

private:
    void onTemporaryAuthenticate();
    void onCopyDeviceCode();
    void onConnect();
    void onAuthenticate();
    void onResetBrowser();
    void startDeviceWait(const std::shared_ptr<accounts::Account>& account);
    // An account signed in with the browser or a pasted code.
    void signedInOtherwise(std::int64_t profileId);

    void beginSignIn(const QString& status);
    void endSignIn();
    void updateSignInButtons();
    void showSignInStatus(const QString& text, bool isError);

    GuiWidgets& widgets;
    config::AppConfig& appConfig;
    manager::AccountManager& accountManager;
    TaskRunner& tasks;
    ClipboardAccessor clipboard;
    std::chrono::milliseconds deviceBrowserDelay;
    std::function<void()> clearBrowserSession;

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
};

} // namespace orbisend::ui
