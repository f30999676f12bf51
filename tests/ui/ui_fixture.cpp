/*
 * Builds a whole program for the window tests over fake servers, with helpers to drive it, read it
 * and picture it. UiWorld makes the settings, then the account manager, then the supervisor,
 * because each later one takes the earlier by reference, and builds the window only when a test
 * first asks for it. Work put on the Qt queue runs only when the event loop turns, so the steps
 * that click, show or tear down end with ProcessPending. Gate and FakeLauncher pass state between
 * threads, each under its own mutex.
 */
#include "ui_fixture.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include "support/qt_test_support.h"
#include "ui/popup.h"

namespace orbisend::ui::testing {

namespace {

// Times in UTC, so that expected texts can be written out.
class UtcEnvironment final : public ::testing::Environment
{
public:
    // The last argument of setenv replaces a TZ that is already set, and tzset makes the C library
    // read it again.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Registered while globals are initialized, before the tests run. googletest owns the objects and
// sets environments up in order of registration, so the time zone is in place before the Qt
// environment starts.
[[maybe_unused]] ::testing::Environment* const utcEnvironment = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new orbisend::testing::QtTestEnvironment("ui_test"));

} // namespace

void ProcessPending()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Outside a running event loop processEvents leaves deleteLater requests waiting, so they are
    // delivered by hand; a null receiver means all objects. Destructors may post events of their
    // own, hence the second pass.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QMessageBox* OpenMessageBox()
{
    // Boxes that are closed but not yet deleted are still listed here, so visibility decides.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

void Answer(QMessageBox* box, const char* buttonName)
{
    // ASSERT_ returns from this helper only: the failure is recorded, and the calling test goes
    // on.
    ASSERT_NE(box, nullptr);
    auto* button = box->findChild<QAbstractButton*>(buttonName);
    ASSERT_NE(button, nullptr) << buttonName;
    button->click();
    ProcessPending();
}

void Screenshot(QWidget* widget, const QString& name)
{
    const char* folder = std::getenv("ORBISEND_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0' || widget == nullptr) {
        return;
    }
    // A popup is drawn over its window: the picture shows both, as the user sees them.
    if (auto* popup = qobject_cast<ui::Popup*>(widget); popup != nullptr && popup->parentWidget() != nullptr) {
        // window() climbs from the popup to the top-level widget it lies in.
        widget = popup->window();
    }
    QDir().mkpath(folder);
    ProcessPending();
    const QString path = QDir(folder).filePath(name + ".png");
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

void ScreenshotWithPopup(QWidget* widget, QWidget* popup, const QString& name)
{
    const char* folder = std::getenv("ORBISEND_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0' || widget == nullptr || popup == nullptr) {
        return;
    }
    QDir().mkpath(folder);
    ProcessPending();
    QPixmap picture = widget->grab();
    {
        // The inner scope ends the painter before the picture is saved. The offset is the
        // difference of the two screen positions: a popup at (130, 90) over a widget at (100, 50)
        // is drawn at (30, 40).
        QPainter painter(&picture);
        painter.drawPixmap(popup->mapToGlobal(QPoint(0, 0)) - widget->mapToGlobal(QPoint(0, 0)), popup->grab());
    }
    const QString path = QDir(folder).filePath(name + ".png");
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

void FakeLauncher::Open(std::string what)
{
    std::lock_guard lock(mu);
    opened.push_back(std::move(what));
}

std::vector<std::string> FakeLauncher::Opened() const
{
    // Returns a copy, so the caller reads it without the lock while other threads go on recording.
    std::lock_guard lock(mu);
    return opened;
}

void Gate::Arrive()
{
    {
        std::lock_guard lock(mu);
        ++arrived;
    }
    cv.notify_all();
}

void Gate::WaitArrived()
{
    // An arrival before this call counts too, since the predicate is checked before sleeping.
    // There is no time limit: without an arrival the caller blocks.
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return arrived > 0; });
}

void Gate::WaitReleased()
{
    // Nothing sets released back to false, so after one Release every later wait passes at once.
    // Holding a second request needs a new Gate.
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return released; });
}

void Gate::Release()
{
    {
        // Set under the mutex, so a waiter between its check and its sleep cannot miss the
        // wake-up.
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
}

int Gate::Arrived() const
{
    std::lock_guard lock(mu);
    return arrived;
}

UiWorld::UiWorld()
{
    config = config::NewAppConfig(config::AppConfigOptions{
        .Paths = world.Paths(),
        .HomeFolder = world.dir / "home",
        .Services = config::Services(),
        .BootWaitPasses = 0,
        .BootWaitInterval = std::chrono::milliseconds(0),
    });
    config::NoPreferences preferences;
    (void)config->Load(preferences);
    manager = manager::NewAccountManager(*config, {.uiQueue = ui::QtUiQueue()});
    supervisor = manager::NewRLSupervisor(
        *config,
        *manager,
        {
            .homeFolder = world.dir / "home",
            .processLister = [list = processes]() -> Result<std::vector<std::string>> { return *list; },
            .watchLogs = false,
            .uiQueue = ui::QtUiQueue(),
        });
    // The search for the game's log runs on a task of its own: the window is built once it has ended.
    EXPECT_TRUE(supervisor->WaitForLogSearch());
    options.uiQueue = ui::QtUiQueue();
    options.deviceBrowserDelay = std::chrono::milliseconds(0);
    options.clearBrowserSession = [] {};
    options.openLink = [opener = launcher](const std::string& url) { opener->Open("link " + url); };
    options.openFolder = [opener = launcher](const std::string& path) { opener->Open("folder " + path); };
    options.checkAccount = [](const config::StorageConfig& storage,
                              std::stop_token stop) -> Result<upload::ServiceAccount> {
        if (!storage.URL.starts_with("http://127.0.0.1:")) {
            return Fail("tests ask services on 127.0.0.1 only");
        }
        return PingAccount(storage, stop);
    };
}

UiWorld::~UiWorld()
{
    // The window uses the settings, manager and supervisor by reference, so its tasks are stopped
    // and it is destroyed first. What is still queued then runs while those members exist.
    if (window) {
        window->StopTasks();
        window.reset();
    }
    ProcessPending();
}

std::shared_ptr<accounts::Account> UiWorld::AddAccount(std::int64_t id, const std::string& name)
{
    auto account = std::make_shared<accounts::Account>();
    account->Player = std::make_unique<accounts::Player>();
    account->Player->PlayerName = name;
    account->Player->Auth = std::make_unique<accounts::Auth>(world.Options());
    account->Player->Auth->ProfileId = id;
    // The map and the caller share one object, so a later SignIn on the returned account changes
    // the stored one. An account already under this id is replaced.
    config->AccountSettings.Update([&](config::AccountMapConfig& map) { map[id] = account; });
    return account;
}

void UiWorld::SignIn(const std::shared_ptr<accounts::Account>& account)
{
    // Needs an account with Player and Auth filled in, as AddAccount makes it.
    auto signedIn = account->Player->Auth->AuthenticateWithAuthCode(orbisend::testing::FakeEpicServer::kAuthorizationCode);
    ASSERT_TRUE(signedIn.has_value()) << signedIn.error().Text();
    ASSERT_TRUE(account->Player->SignedIn());
}

void UiWorld::SetGameRunning(bool running)
{
    *processes = running ? std::vector<std::string>{"RocketLeague"} : std::vector<std::string>{"bash"};
    // The process lister shares the list just overwritten, so each of these passes sees the new
    // state.
    for (int i = 0; i < 3; ++i) {
        supervisor->Supervise();
    }
    ASSERT_TRUE(supervisor->WaitForLogSearch()); // the search a running game without a known log asks for
    ASSERT_EQ(supervisor->LastRLRunningState(), running);
}

MainWindow& UiWorld::Window()
{
    // The options are handed over here, on the first call, so a test adjusts them before it.
    if (!window) {
        window = std::make_unique<MainWindow>("1.3.0", *config, *manager, *supervisor, options);
        window->show();
        ProcessPending();
    }
    return *window;
}

std::vector<std::string> Rows(QWidget* list)
{
    std::vector<std::string> rows;
    // QListWidget is itself an item view, so one cast serves both kinds. Null or another kind of
    // widget gives no rows, just like an empty list.
    auto* view = qobject_cast<QAbstractItemView*>(list);
    if (view == nullptr || view->model() == nullptr) {
        return rows;
    }
    for (int i = 0; i < view->model()->rowCount(); ++i) {
        rows.push_back(view->model()->index(i, 0).data().toString().toStdString());
    }
    return rows;
}

} // namespace orbisend::ui::testing
