#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "core/manager/supervisor.h"
#include "support/fake_world_accounts.h"
#include "support/qt_test_support.h"
#include "ui/main_window.h"

class QMessageBox;

namespace orbisend::ui::testing {

using orbisend::testing::ProcessUntil;
// Runs what is queued now, including deferred deletions of closed dialogs.
void ProcessPending();

// The message box (confirmation, information, warning) that is open now, or null.
QMessageBox* OpenMessageBox();
// Presses the button of the open message box with this object name ("confirmButton", "cancelButton",
// "okButton") and lets the box go away.
void Answer(QMessageBox* box, const char* buttonName);

// Saves a picture of `widget` as <name>.png in the folder named by ORBISEND_SCREENSHOTS, when it is set.
void Screenshot(QWidget* widget, const QString& name);
// The same, with a pop-up window (a menu) painted over `widget` where it shows on the screen.
void ScreenshotWithPopup(QWidget* widget, QWidget* popup, const QString& name);

// Stands in for the desktop's opener: records "link <url>" and "folder <path>" in order. Any thread.
class FakeLauncher
{
public:
    void Open(std::string what);
    std::vector<std::string> Opened() const;

private:
    mutable std::mutex mu;
    std::vector<std::string> opened;
};

// Holds the replies of a fake server until the test releases them, and tells when a request arrived.
class Gate
{
public:
    void Arrive();
    void WaitArrived();
    void WaitReleased();
    void Release();
    int Arrived() const;

private:
    mutable std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool released = false;
};

// Settings, account manager and game supervisor over the fake Epic and PsyNet of a FakeWorld, in a
// temporary folder, with every bus on the Qt event loop. The game counts as running while `processes`
// names it and Supervise has been called three times (the supervisor waits out flicker).
class UiWorld
{
public:
    UiWorld();
    ~UiWorld();

    // An account stored in the settings; it is not signed in.
    std::shared_ptr<accounts::Account> AddAccount(std::int64_t id, const std::string& name = "Player");
    // Signs the account in against the fake Epic, as a pasted authorization code does.
    void SignIn(const std::shared_ptr<accounts::Account>& account);
    void SetGameRunning(bool running);

    // The main window with its content, shown (offscreen), built on first use.
    MainWindow& Window();
    GUI& Gui() { return *Window().Content(); }

    orbisend::testing::FakeWorld world;
    std::unique_ptr<config::AppConfig> config;
    std::unique_ptr<manager::AccountManager> manager;
    std::unique_ptr<manager::RLSupervisor> supervisor;
    // The window's opener (options.openLink and openFolder).
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    // Asks services on 127.0.0.1 the program's way and refuses any other address (options.checkAccount).
    GUIOptions options;

private:
    std::shared_ptr<std::vector<std::string>> processes = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<MainWindow> window;
};

// The texts of a list widget's rows or of a list view's model.
std::vector<std::string> Rows(QWidget* list);

} // namespace orbisend::ui::testing
