#include "ui/main_window.h"

#include <malloc.h>

#include <QCloseEvent>
#include <QEvent>
#include <QPixmapCache>
#include <QTimer>
#include <QWindow>

#include "core/common/logger.h"

namespace orbisend::ui {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , idleEvents([](std::function<void()>) {})
{
    FuncDebug();
    setObjectName("mainWindow");
    setWindowTitle("Orbisend");
    // Resizable, down to a size where the views and the popups' frames still work; a popup's content
    // scrolls where the window is smaller than it.
    setMinimumSize(kMinimumSize);
    resize(450, 400);
}

MainWindow::MainWindow(const QString& version,
                       config::AppConfig& appConfig,
                       manager::AccountManager& accountManager,
                       manager::RLSupervisor& rlSupervisor,
                       GUIOptions options,
                       QWidget* parent)
    : MainWindow(parent)
{
    BuildContent(version, appConfig, accountManager, rlSupervisor, std::move(options));
}

MainWindow::~MainWindow()
{
    FuncDebug();
    // The content's tasks report to the content, so they end before anything else goes.
    if (gui != nullptr) {
        gui->StopTasks();
    }
}

GUI* MainWindow::BuildContent(const QString& version,
                              config::AppConfig& appConfig,
                              manager::AccountManager& accountManager,
                              manager::RLSupervisor& rlSupervisor,
                              GUIOptions options)
{
    FuncDebug();
    if (gui == nullptr) {
        gui = NewGUI(this, version, appConfig, accountManager, rlSupervisor, {}, std::move(options));
    }
    return gui.data();
}

void MainWindow::DropContent()
{
    FuncDebug();
    contentForwards.clear();
    delete gui.data();
}

void MainWindow::BuildContentWhenShown(const QString& version,
                                       config::AppConfig& appConfig,
                                       manager::AccountManager& accountManager,
                                       manager::RLSupervisor& rlSupervisor,
                                       GUIOptions options)
{
    FuncDebug();
    if (!options.uiQueue) {
        options.uiQueue = ProcessUiQueue();
    }
    keptEvents = std::make_unique<orbisend::EventManager>(options.uiQueue);
    contentParts = ContentParts{version, &appConfig, &accountManager, &rlSupervisor, std::move(options)};
    if (isVisible()) {
        buildKeptContent();
    }
}

void MainWindow::buildKeptContent()
{
    FuncDebug();
    if (!contentParts || gui != nullptr) {
        return;
    }
    // Content built again keeps the size the user gave the window.
    const QSize kept = size();
    BuildContent(contentParts->version,
                 *contentParts->appConfig,
                 *contentParts->accountManager,
                 *contentParts->rlSupervisor,
                 contentParts->options);
    resize(kept);
    // The wiring subscribed to the window's bus once; each content's presses reach it through that bus.
    for (std::string_view name : {kClickUpload, kRetryReplay}) {
        contentForwards.push_back(gui->EventManager.Subscribe(
            std::string(name),
            [bus = keptEvents.get(), event = std::string(name)](const Payload& payload) { bus->Notify(event, payload); },
            true));
    }
    // What the status line said before this content existed.
    lastNews.ShowIn(*gui);
}

void MainWindow::ReleaseContent()
{
    FuncDebug();
    if (!contentParts || gui == nullptr || releasePending) {
        return;
    }
    releasePending = true;
    // From the event loop: the close that hid the window may have come from inside the content.
    QTimer::singleShot(0, this, &MainWindow::dropReleasedContent);
}

void MainWindow::dropReleasedContent()
{
    if (!releasePending || gui == nullptr || isVisible()) {
        releasePending = false;
        return;
    }
    // A sign-in still running reports to the content: it goes once that work has ended.
    if (!gui->WaitForTasks(std::chrono::milliseconds(0))) {
        constexpr std::chrono::milliseconds kRetry{1000};
        QTimer::singleShot(kRetry, this, &MainWindow::dropReleasedContent);
        return;
    }
    releasePending = false;
    DropContent();
    // The window system's side too: the native window with its backing store (an image of the whole
    // window in memory shared with the display server) and the pixmaps drawn for the content. Showing
    // the window again makes them anew.
    destroy();
    QPixmapCache::clear();
    // The widgets' blocks are free now, but glibc keeps them in the heap; the program may sit in the tray
    // for hours.
    malloc_trim(0);
}

void MainWindow::setVisible(bool visible)
{
    if (visible) {
        buildKeptContent();
    }
    QMainWindow::setVisible(visible);
}

void MainWindow::UpdateState()
{
    if (gui != nullptr) {
        gui->UpdateState();
    }
}

void MainWindow::UpdateUploadProgress(double value)
{
    const auto at = std::chrono::system_clock::now();
    lastNews.Heard(value, at);
    if (gui != nullptr) {
        gui->UpdateUploadProgress(value, at);
    }
}

void MainWindow::ShowRunReport(const upload::RunReport& report)
{
    lastNews.Heard(report);
    if (gui != nullptr) {
        gui->ShowRunReport(report);
    }
}

void MainWindow::ReplayChanged(const upload::ReplayDone& replay)
{
    if (gui != nullptr) {
        gui->ReplayChanged(replay);
    }
}

orbisend::EventManager& MainWindow::Events()
{
    if (keptEvents) {
        return *keptEvents;
    }
    return gui ? gui->EventManager : idleEvents;
}

void MainWindow::StopTasks()
{
    if (gui != nullptr) {
        gui->StopTasks();
    }
}

bool MainWindow::WaitForTasks(std::chrono::milliseconds deadline)
{
    return gui == nullptr || gui->WaitForTasks(deadline);
}

void MainWindow::SetCloseHandler(std::function<bool()> handler) { closeHandler = std::move(handler); }

namespace {

// Sees the native window's first expose, which the toolkit answers by drawing the window at once; what it
// posts from there runs after that frame. Runs its work once, from the expose or from the fallback timer.
// Owned by the main window, not by the native window: a window hidden again before its first frame loses
// its native window, and the work must still run.
class FirstFrameWatch final : public QObject
{
public:
    FirstFrameWatch(QObject* owner, QWindow* window, std::function<void()> work)
        : QObject(owner)
        , then(std::move(work))
    {
        window->installEventFilter(this);
        QTimer::singleShot(std::chrono::seconds(1), this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { run(); });
        }
        return false;
    }

private:
    void run()
    {
        if (then) {
            const auto work = std::move(then);
            then = nullptr;
            work();
        }
        deleteLater();
    }

    std::function<void()> then;
};

} // namespace

void MainWindow::AfterFirstFrame(std::function<void()> then)
{
    QWindow* native = windowHandle();
    if (native == nullptr || !isVisible() || native->isExposed()) {
        QTimer::singleShot(0, this, std::move(then));
        return;
    }
    new FirstFrameWatch(this, native, std::move(then));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (closeHandler && !closeHandler()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace orbisend::ui
