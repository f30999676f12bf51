#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include "ui/qt_platform.h"
#include "core/common/ui_queue.h"

// For the test programs that need Qt (the UI and the application): one QApplication for the whole run
// and a way to wait on the event loop.
namespace orbisend::testing {

// One QApplication for the whole run, offscreen unless the caller chose a platform, with the process's
// UI queue posting to it. Register it once per test program with ::testing::AddGlobalTestEnvironment.
class QtTestEnvironment final : public ::testing::Environment
{
public:
    explicit QtTestEnvironment(std::string programName)
        : name(std::move(programName))
    {
    }
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        argv[0] = name.data();
        app = std::make_unique<QApplication>(argc, argv);
        SetProcessUiQueue(ui::QtUiQueue());
    }
    void TearDown() override
    {
        SetProcessUiQueue({});
        app.reset();
    }

private:
    std::string name;
    // QApplication keeps references to both for its whole life.
    int argc = 1;
    char* argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> app;
};

// Runs the Qt event loop until `done` holds, or gives up after `deadline`: then it records a failure that
// names `what` (the condition waited for) and returns false, so that a test that would hang fails with a
// reason instead. Each pass waits at most 50 ms for events, so a state reached outside the loop (a fake
// service receiving a request) is noticed too.
inline bool ProcessUntil(std::string_view what,
                         const std::function<bool()>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto giveUpAt = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            ADD_FAILURE() << "Timed out after " << deadline.count() << " ms waiting for: " << what;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

} // namespace orbisend::testing
