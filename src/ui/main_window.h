#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>

#include "core/shell/app_core.h"
#include "ui/gui.h"

namespace orbisend::ui {

// The program's only window: the toolkit window with the main-window content (GUI) inside, as the
// application's wiring sees it (shell::WindowPort).
//
// Two ways to build it:
//   - all at once, from what the application owns:
//         ui::MainWindow window(version, appConfig, core.accountManager(), *core.rlSupervisor(),
//                               {.uiQueue = ui::QtUiQueue()});
//         core.SetWindow(&window);
//   - or first the bare window (title and 450 x 400, for example so that the update offer can be shown
//     over it before the settings and managers exist), then the content with BuildContent.
// The window's bus (Events(), "click_upload") posts its listeners through options.uiQueue (default the
// process queue). The referenced objects must outlive the window; on quit, call StopTasks and
// WaitForTasks before destroying it.
//
// Closing: by default the window closes like any other. SetCloseHandler lets the application decide
// (hide to the tray, or quit): the handler runs for every close request and returns whether the window
// may really close.
//
// Before BuildContent and after DropContent the refreshes do nothing and Events() is a bus that nothing
// publishes on.
//
// A third way, for a program that mostly sits in the tray: BuildContentWhenShown keeps what the content
// is made of and builds it only when the window is shown; ReleaseContent destroys it again once the
// window is hidden. Events() is then one bus for the window's whole life, and the status line's last
// state (run reports, progress) is kept across rebuilds.
class MainWindow final : public QMainWindow, public shell::WindowPort
{
    Q_OBJECT

public:
    // The bare window, without content.
    explicit MainWindow(QWidget* parent = nullptr);
    // The window with its content built at once (BuildContent).
    MainWindow(const QString& version,
               config::AppConfig& appConfig,
               manager::AccountManager& accountManager,
               manager::RLSupervisor& rlSupervisor,
               GUIOptions options = {},
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // The window opens at 450 x 400 and may be made larger or, down to this, smaller.
    static constexpr QSize kMinimumSize{400, 320};

    // Builds the content (NewGUI) once and shows the current state; a second call returns the first
    // content unchanged. UI thread only.
    GUI* BuildContent(const QString& version,
                      config::AppConfig& appConfig,
                      manager::AccountManager& accountManager,
                      manager::RLSupervisor& rlSupervisor,
                      GUIOptions options = {});
    // Keeps what the content is made of; the content itself is built each time the window is shown without
    // it (at once when the window is visible now). UI thread only.
    void BuildContentWhenShown(const QString& version,
                               config::AppConfig& appConfig,
                               manager::AccountManager& accountManager,
                               manager::RLSupervisor& rlSupervisor,
                               GUIOptions options = {});
    // The window is hidden and nobody looks at its content: destroy it (from the event loop, once its
    // background tasks have ended) and give the freed heap back to the system. Only after
    // BuildContentWhenShown, which builds it again at the next show.
    void ReleaseContent();
    // The content, or null before BuildContent and after DropContent.
    GUI* Content() const { return gui.data(); }
    // Destroys the content (its destructor joins its own tasks); from then on the window is bare again.
    // For quitting, once the workers the content refers to are gone.
    void DropContent();

    // shell::WindowPort.
    void UpdateState() override;
    void UpdateUploadProgress(double value) override;
    orbisend::EventManager& Events() override;
    void ShowRunReport(const upload::RunReport& report) override;
    void ReplayChanged(const upload::ReplayDone& replay) override;

    // Asks the window's background tasks (sign-ins, account deletions) to stop; WaitForTasks then waits up to
    // `deadline` and tells whether they all ended (a browser sign-in may not stop at once).
    void StopTasks();
    bool WaitForTasks(std::chrono::milliseconds deadline);

    void SetCloseHandler(std::function<bool()> handler);

    // Runs `then` from the event loop once the window, shown now, has drawn its first frame: for work that
    // need not compete with that frame. A window the desktop does not expose within a second (another
    // workspace) runs it then; a window that is not shown runs it once the event loop runs.
    void AfterFirstFrame(std::function<void()> then);

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // What BuildContentWhenShown keeps.
    struct ContentParts
    {
        QString version;
        config::AppConfig* appConfig;
        manager::AccountManager* accountManager;
        manager::RLSupervisor* rlSupervisor;
        GUIOptions options;
    };
    void buildKeptContent();
    void dropReleasedContent();

    QPointer<GUI> gui;
    std::function<bool()> closeHandler;
    // Only for Events() before the content exists.
    orbisend::EventManager idleEvents;
    std::optional<ContentParts> contentParts;
    // With kept parts: the bus the wiring subscribes to once, fed by every content built.
    std::unique_ptr<orbisend::EventManager> keptEvents;
    std::vector<Subscription> contentForwards;
    // The status line's last news, shown again by content built later.
    RunNews lastNews;
    bool releasePending = false;
};

} // namespace orbisend::ui
