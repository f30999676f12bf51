#include "ui/main_window.h"

#include <QCloseEvent>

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
    delete gui.data();
}

void MainWindow::UpdateState()
{
    if (gui != nullptr) {
        gui->UpdateState();
    }
}

void MainWindow::UpdateUploadProgress(double value)
{
    if (gui != nullptr) {
        gui->UpdateUploadProgress(value);
    }
}

void MainWindow::ShowRunReport(const upload::RunReport& report)
{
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

orbisend::EventManager& MainWindow::Events() { return gui ? gui->EventManager : idleEvents; }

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

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (closeHandler && !closeHandler()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace orbisend::ui
