/*
 * Builds the sign-in box and runs its three ways to sign in: a device code, a browser window and a
 * pasted token. Each button handler takes the selected account, locks the buttons with beginSignIn
 * and starts a task; its completion calls endSignIn and shows the outcome. The device way has a
 * second stage, a wait kept per account in deviceWaits, which leaves the buttons usable and can be
 * cancelled or replaced. Completions change widgets and that map without a lock, so they must run
 * on the UI thread. Success by any way ends in accountSignedIn.
 */
#include "ui/sign_in_view.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/accounts/account.h"
#include "core/accounts/auth.h"
#include "core/common/logger.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "ui/gui_widgets.h"
#include "ui/look.h"
#include "ui/tasks.h"

namespace orbisend::ui {

namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Null when there is no account, no player or no Auth, so handlers test this one result. The
// pointer is borrowed: tasks capture the shared account, not this pointer, to keep the account
// alive while they work.
accounts::Auth* authOf(const std::shared_ptr<accounts::Account>& account)
{
    return account && account->Player ? account->Player->Auth.get() : nullptr;
}

} // namespace

// Creates the widgets as children of this box and stores their pointers in the shared widget set,
// where the handlers find them. The signals are connected last, when every widget a handler
// touches exists.
SignInView::SignInView(GuiWidgets& parts,
                       config::AppConfig& config,
                       manager::AccountManager& manager,
                       TaskRunner& runner,
                       ClipboardAccessor clipboardAccessor,
                       std::chrono::milliseconds browserDelay,
                       std::function<void()> clearSession,
                       QWidget* parent)
    : QWidget(parent)
    , widgets(parts)
    , appConfig(config)
    , accountManager(manager)
    , tasks(runner)
    , clipboard(std::move(clipboardAccessor))
    , deviceBrowserDelay(browserDelay)
    , clearBrowserSession(std::move(clearSession))
{
    setObjectName("loginBox");
    widgets.loginBox = this;

    widgets.temporaryAuthButton = new QPushButton(tr("Temporary Authenticate"), this);
    widgets.temporaryAuthButton->setObjectName("temporaryAuthButton");
    widgets.temporaryAuthButton->setToolTip(tr("Sign in with a code on Epic's device page"));
    widgets.deviceCodeEntry = new QLineEdit(this);
    widgets.deviceCodeEntry->setObjectName("deviceCodeEntry");
    widgets.deviceCodeEntry->setReadOnly(true);
    widgets.deviceCodeEntry->hide();
    widgets.copyButton = new QToolButton(this);
    widgets.copyButton->setObjectName("copyButton");
    widgets.copyButton->setIcon(RoleIcon(IconRole::Copy));
    widgets.copyButton->setToolTip(tr("Copy the code"));
    // The button has only an icon, so a screen reader needs this name.
    widgets.copyButton->setAccessibleName(tr("Copy the code"));
    widgets.copyButton->hide();
    widgets.temporaryAuthButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* deviceRow = new QHBoxLayout;
    deviceRow->addWidget(widgets.temporaryAuthButton);
    deviceRow->addWidget(widgets.deviceCodeEntry, 1);
    deviceRow->addWidget(widgets.copyButton);
    deviceRow->addStretch(0); // keeps the button at the left while the code is hidden

    widgets.authenticateButton = new QPushButton(tr("Authenticate"), this);
    widgets.authenticateButton->setObjectName("authenticateButton");
    widgets.authenticateButton->setToolTip(tr("Sign in with Epic in a browser window"));
    widgets.resetBrowserButton = new QPushButton(tr("Reset Browser"), this);
    widgets.resetBrowserButton->setObjectName("resetBrowserButton");
    widgets.resetBrowserButton->setToolTip(tr("Forget the sign-in browser's saved sessions"));
    widgets.tokenEntry = new QLineEdit(this);
    widgets.tokenEntry->setObjectName("tokenEntry");
    // Keeps the pasted token unreadable on the screen.
    widgets.tokenEntry->setEchoMode(QLineEdit::Password);
    widgets.tokenEntry->setPlaceholderText(tr("Paste your OAuth token here if needed"));
    auto* browserRow = new QHBoxLayout;
    browserRow->addWidget(widgets.authenticateButton);
    browserRow->addWidget(widgets.resetBrowserButton);
    browserRow->addWidget(widgets.tokenEntry, 1);

    widgets.connectButton = new QPushButton(tr("Connect"), this);
    widgets.connectButton->setObjectName("connectButton");
    // The entry starts empty; updateSignInButtons enables the button once there is text.
    widgets.connectButton->setEnabled(false);

    widgets.signInStatus = PlainLabel({}, this);
    widgets.signInStatus->setObjectName("signInStatus");
    widgets.signInStatus->setWordWrap(true);
    widgets.signInStatus->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(deviceRow);
    layout->addLayout(browserRow);
    layout->addWidget(widgets.connectButton);
    layout->addWidget(widgets.signInStatus);

    connect(widgets.temporaryAuthButton, &QPushButton::clicked, this, &SignInView::onTemporaryAuthenticate);
    connect(widgets.copyButton, &QToolButton::clicked, this, &SignInView::onCopyDeviceCode);
    connect(widgets.tokenEntry, &QLineEdit::textChanged, this, &SignInView::updateSignInButtons);
    // Return in the entry does not pass through the button, so its state is checked here.
    // Otherwise Return could start a sign-in with an empty token or while another one runs.
    connect(widgets.tokenEntry, &QLineEdit::returnPressed, this, [this] {
        if (widgets.connectButton->isEnabled()) {
            onConnect();
        }
    });
    connect(widgets.connectButton, &QPushButton::clicked, this, &SignInView::onConnect);
    connect(widgets.authenticateButton, &QPushButton::clicked, this, &SignInView::onAuthenticate);
    connect(widgets.resetBrowserButton, &QPushButton::clicked, this, &SignInView::onResetBrowser);
}

// Must be paired with one endSignIn in the task's completion, on failure too, or the buttons stay
// disabled.
void SignInView::beginSignIn(const QString& status)
{
    ++signInTasks;
    showSignInStatus(status, false);
    updateSignInButtons();
}

void SignInView::endSignIn()
{
    // Never below zero: a negative count would not equal 0 and would lock the buttons for good.
    signInTasks = std::max(0, signInTasks - 1);
    updateSignInButtons();
}

void SignInView::updateSignInButtons()
{
    // "Reset Browser" deletes the folder a running browser sign-in works in, so it waits as well.
    const bool isIdle = signInTasks == 0;
    widgets.temporaryAuthButton->setEnabled(isIdle);
    widgets.authenticateButton->setEnabled(isIdle);
    widgets.resetBrowserButton->setEnabled(isIdle);
    // Spaces alone do not count as a token. This runs on each text change as well as when a task
    // begins or ends.
    widgets.connectButton->setEnabled(isIdle && !widgets.tokenEntry->text().trimmed().isEmpty());
}

// An empty text hides the line, which is how the other methods clear a message.
void SignInView::showSignInStatus(const QString& text, bool isError)
{
    widgets.signInStatus->setText(text);
    SetTextColor(widgets.signInStatus, isError ? ErrorColor(palette()) : palette().color(QPalette::WindowText));
    widgets.signInStatus->setVisible(!text.isEmpty());
}

// First stage of the device sign-in: asks for a code and shows it. The wait for the user to enter
// it is started from the completion.
void SignInView::onTemporaryAuthenticate()
{
    FuncDebug();
    const auto account = accountManager.GetSelected();
    if (authOf(account) == nullptr) {
        return;
    }
    // A new press replaces the account's earlier device sign-in.
    CancelDeviceWait(account->Id());
    beginSignIn(tr("Asking Epic for a sign-in code..."));
    tasks.Start(
        this,
        [account](std::stop_token) { return authOf(account)->GetDeviceCode(); },
        [this, account](Result<psyclient::DeviceAuthResponse> reply) {
            // Comes before the outcome is looked at, so that both paths release the buttons.
            endSignIn();
            if (!reply) {
                pendingDeviceResponse.reset();
                log::Error("Failed to get device code:", {{"err", reply.error()}});
                showSignInStatus(tr("Failed to get device code: %1").arg(fromStd(reply.error().Text())), true);
                return;
            }
            // Kept for the copy button, because the entry below shows a whole sentence and not
            // just the code.
            pendingDeviceResponse = *reply;
            widgets.deviceCodeEntry->setText(tr("Copy this code to the browser that will open: ")
                                             + fromStd(reply->UserCode));
            widgets.deviceCodeEntry->setToolTip(widgets.deviceCodeEntry->text());
            widgets.deviceCodeEntry->show();
            widgets.copyButton->show();
            showSignInStatus(tr("Enter the code on Epic's page in your browser; this window follows by itself."),
                             false);
            // Not counted as a sign-in task: the buttons work again while the user is in the
            // browser, so another way, or a new code, can be chosen meanwhile.
            startDeviceWait(account);
        });
}

// Second stage: opens the page after a short delay and waits until the sign-in succeeds, fails or
// is stopped. The entry in deviceWaits marks the wait as current; a completion without a matching
// entry has no effect.
void SignInView::startDeviceWait(const std::shared_ptr<accounts::Account>& account)
{
    const std::int64_t id = account->Id();
    // Tells apart two waits for the same account. If wait 1 is replaced by wait 2, a late result
    // of wait 1 finds serial 2 in the map and is dropped instead of ending the new wait.
    const unsigned serial = ++deviceWaitSerial;
    auto handle = tasks.Start(
        this,
        [account, delay = deviceBrowserDelay](std::stop_token stop) -> Status {
            // The user gets a moment to read the code before the browser takes the focus.
            std::mutex mu;
            // The _any variant is needed because only it can wait on a stop token.
            std::condition_variable_any wake;
            std::unique_lock lock(mu);
            // Nobody notifies this; the wait ends when the delay has passed or a stop is
            // requested. The predicate is always false, so a spurious wakeup does not cut the
            // delay short.
            wake.wait_for(lock, stop, delay, [] { return false; });
            // Checked before the page opens, so a wait cancelled during the delay does not bring
            // up the browser.
            if (stop.stop_requested()) {
                return Fail("device sign-in cancelled", errc::kCanceled);
            }
            accounts::Auth* auth = authOf(account);
            auth->OpenDeviceAuth();
            return auth->AuthenticateWithDeviceCode(stop);
        },
        [this, id, serial](Status signedIn) {
            auto it = deviceWaits.find(id);
            if (it == deviceWaits.end() || it->second.serial != serial) {
                return; // cancelled or replaced: the outcome no longer matters
            }
            // Removed on success and failure alike, as the wait is over in both cases.
            deviceWaits.erase(it);
            if (!signedIn) {
                log::Error("Authentication failed:", {{"err", signedIn.error()}});
                // The user may have selected another account since; the failure is then only
                // logged, as the message would appear under the wrong account.
                if (shownAccountId == id) {
                    showSignInStatus(tr("Authentication failed: %1").arg(fromStd(signedIn.error().Text())), true);
                }
                return;
            }
            if (shownAccountId == id) {
                showSignInStatus({}, false);
            }
            // Sent even when another account is shown now, since the sign-in itself did succeed.
            emit accountSignedIn();
        });
    // Stored only after Start has returned, so the completion must not run inside Start: it would
    // find no entry and drop its result.
    deviceWaits[id] = DeviceWait{std::move(handle), serial};
}

// Does not wait for the task to finish. With the entry gone, whatever the task still reports is
// ignored. An account without a wait is left as it is.
void SignInView::CancelDeviceWait(std::int64_t profileId)
{
    if (auto it = deviceWaits.find(profileId); it != deviceWaits.end()) {
        it->second.handle->RequestStop();
        deviceWaits.erase(it);
    }
}

// Brings the box in line with the account list and the selection. Waits for accounts no longer in
// the settings are stopped; those for other accounts that still exist go on in the background.
void SignInView::ShowAccount(std::int64_t selectedId)
{
    const auto accounts = appConfig.AccountSettings.Get();
    for (auto it = deviceWaits.begin(); it != deviceWaits.end();) {
        if (!accounts.contains(it->first)) {
            it->second.handle->RequestStop();
            // erase gives the next entry, so the iterator is advanced only in the other branch;
            // using the erased one would be undefined.
            it = deviceWaits.erase(it);
        } else {
            ++it;
        }
    }
    // Calling this again with the same account keeps its message on screen.
    if (selectedId != shownAccountId) {
        // A sign-in message belongs to the account it was about.
        shownAccountId = selectedId;
        showSignInStatus({}, false);
    }
}

// Copies the bare code, without the sentence around it in the entry, and does nothing before a
// code has arrived.
void SignInView::onCopyDeviceCode()
{
    FuncDebug();
    if (!pendingDeviceResponse || pendingDeviceResponse->UserCode.empty()) {
        return;
    }
    // Both an empty accessor and one that returns null are accepted; nothing is copied then.
    if (QClipboard* board = clipboard ? clipboard() : nullptr) {
        board->setText(fromStd(pendingDeviceResponse->UserCode));
    }
}

void SignInView::onConnect()
{
    FuncDebug();
    const auto account = accountManager.GetSelected();
    if (authOf(account) == nullptr) {
        return;
    }
    // Sent as typed; the sign-in itself removes quotes and surrounding white space.
    const std::string code = widgets.tokenEntry->text().toStdString();
    beginSignIn(tr("Signing in..."));
    // The task gets its own copy of the token, so it does not touch the entry, which belongs to
    // the UI thread.
    tasks.Start(
        this,
        [account, code](std::stop_token stop) { return authOf(account)->AuthenticateWithAuthCode(code, stop); },
        [this, account](Status signedIn) {
            endSignIn();
            if (!signedIn) {
                log::Error("Authentication failed:", {{"err", signedIn.error()}});
                showSignInStatus(tr("Authentication failed: %1").arg(fromStd(signedIn.error().Text())), true);
                return;
            }
            signedInOtherwise(account->Id());
        });
}

// Runs the sign-in in a browser window. When that does not finish, the user is led to the token
// entry and onConnect instead.
void SignInView::onAuthenticate()
{
    FuncDebug();
    const auto account = accountManager.GetSelected();
    if (authOf(account) == nullptr) {
        return;
    }
    beginSignIn(tr("Sign in with Epic in the browser window..."));
    tasks.Start(
        this,
        [account](std::stop_token stop) {
            // The result of the call is not used; whether it worked is read from the player right
            // afterwards, still within the task.
            authOf(account)->OpenAuth(stop);
            return account->Player->SignedIn();
        },
        [this, account](bool isSignedIn) {
            endSignIn();
            if (!isSignedIn) {
                // OpenAuth has logged why and opened the sign-in page in the default browser.
                showSignInStatus(tr("The automatic sign-in did not finish. Sign in on the page that opened in "
                                    "your browser, paste the code it shows above and press Connect."),
                                 true);
                return;
            }
            signedInOtherwise(account->Id());
        });
}

// Common end of the token and browser ways. The device way does not come here, as its completion
// has already removed its own wait.
void SignInView::signedInOtherwise(std::int64_t profileId)
{
    // The device code the account may still be waiting for is of no use any more.
    CancelDeviceWait(profileId);
    // Comes before the signal, so a message set by a receiver is not wiped out.
    showSignInStatus({}, false);
    emit accountSignedIn();
}

// Needs no account, because the browser session is not tied to the selected one. Going through
// beginSignIn keeps a browser sign-in from starting while the session is being cleared.
void SignInView::onResetBrowser()
{
    FuncDebug();
    beginSignIn(tr("Clearing the browser session..."));
    tasks.Start(
        this,
        [clear = clearBrowserSession](std::stop_token) { clear(); },
        [this] {
            endSignIn();
            showSignInStatus(tr("The browser session was cleared."), false);
        });
}

} // namespace orbisend::ui
