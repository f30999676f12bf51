/*
 * Checks the update notice from its wording to its effect. The first two tests compare the message
 * functions with exact texts, without any window. The popup tests build an UpdatePopup over the
 * main window of a UiWorld, with an action and a completion callback that only count or wait, so
 * nothing is really installed. A Gate holds the action on its worker thread while the test looks
 * at the popup, and the outcome is then read from the popup, the counter and the message box.
 */
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include "ui/popup.h"
#include "ui/update_popup.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

using testing::ProcessUntil;
using testing::Screenshot;
using testing::UiWorld;

// An empty version drops the whole bracketed part instead of leaving "(v)". The texts are compared
// character by character, double space included.
TEST(UpdateMessageTest, ShowsTheVersionWithOneLeadingV)
{
    struct Row
    {
        const char* version;
        const char* message;
    } rows[] = {
        {"1.4.0", "A new update  (v1.4.0) is ready to be install"},
        {"v1.4.0", "A new update  (v1.4.0) is ready to be install"},
        {"", "A new update  is ready to be install"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(UpdateMessage(row.version).toStdString(), row.message);
    }
}

// The link comes from the update service's answer: only a web address is made a link, and nothing in it
// or in the version is taken as markup.
TEST(DownloadMessageTest, LinksOnlyToAWebAddressAndEscapesTheRest)
{
    // The leading v is dropped here, unlike in the popup's text. In a link, quotes and angle
    // brackets are percent-encoded but the slash stays, so </script> becomes %3C/script%3E in both
    // the href and the visible text. A refused link and an empty one give the same sentence
    // without an address. In the version, <b> becomes &lt;b&gt;.
    struct Row
    {
        const char* name;
        const char* version;
        const char* link;
        const char* message;
    } rows[] = {
        {"a web address",
         "v1.4.0",
         "https://updates.example/orbisend-1.4.0-x86_64.tar.gz",
         "Orbisend 1.4.0 is available: download the new bundle from <a "
         "href=\"https://updates.example/orbisend-1.4.0-x86_64.tar.gz\">https://updates.example/"
         "orbisend-1.4.0-x86_64.tar.gz</a>"},
        {"markup in the link",
         "1.4.0",
         "https://updates.example/a\"><script>x</script>",
         "Orbisend 1.4.0 is available: download the new bundle from <a "
         "href=\"https://updates.example/a%22%3E%3Cscript%3Ex%3C/script%3E\">https://updates.example/"
         "a%22%3E%3Cscript%3Ex%3C/script%3E</a>"},
        {"not a web address", "1.4.0", "file:///etc/passwd", "Orbisend 1.4.0 is available: download the new bundle."},
        {"no address", "1.4.0", "", "Orbisend 1.4.0 is available: download the new bundle."},
        {"markup in the version", "1.4.0<b>", "", "Orbisend 1.4.0&lt;b&gt; is available: download the new bundle."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DownloadMessage(row.version, row.link).toStdString(), row.message);
    }
}

class UpdatePopupTest : public ::testing::Test
{
protected:
    UpdatePopup* Make(UpdateAction action)
    {
        // Asking for the window builds it on first use, so each test gets a shown main window
        // under its popup.
        Popup* frame = NewPopup("New Update!", &ui.Window(), *ui.config, nullptr);
        return new UpdatePopup(
            frame, "v1.4.0", std::move(action), [this] { ++installed; }, ui.options.uiQueue);
    }

    UiWorld ui;
    // Counts calls of the callback given to the popup for a finished installation.
    int installed = 0;
};

TEST_F(UpdatePopupTest, LaterHidesAndInstallsNothing)
{
    int runs = 0;
    UpdatePopup* popup = Make([&](std::stop_token) -> Status {
        ++runs;
        return {};
    });
    popup->Show();
    testing::ProcessPending();
    EXPECT_EQ(popup->Frame()->PanelSize(), QSize(450, 150));
    EXPECT_EQ(popup->Message()->text().toStdString(), "A new update  (v1.4.0) is ready to be install");
    // Plain text keeps a version that contains markup from being rendered.
    EXPECT_EQ(popup->Message()->textFormat(), Qt::PlainText);
    Screenshot(popup->Frame(), "popup_update");
    popup->LaterButton()->click();
    testing::ProcessPending();
    EXPECT_FALSE(popup->Frame()->isVisible());
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(installed, 0);
}

// The update runs off the UI thread with both buttons disabled; a failure hides the popup, tells the
// user and leaves the program running; a success hands over to the restart.
TEST_F(UpdatePopupTest, UpdateNowRunsInTheBackgroundAndReportsTheOutcome)
{
    struct Row
    {
        const char* name;
        Status outcome;
        // The expected number of callback calls; 0 also selects the branch below that expects a
        // message box.
        int installed;
    } rows[] = {
        {"failure", Fail("invalid checksum"), 0},
        {"success", Status{}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        installed = 0;
        // A gate stays open once released, so each row needs its own. The action shares ownership,
        // which keeps the gate alive for the worker thread.
        auto gate = std::make_shared<testing::Gate>();
        UpdatePopup* popup = Make([gate, outcome = row.outcome](std::stop_token) {
            gate->Arrive();
            gate->WaitReleased();
            return outcome;
        });
        popup->Show();
        popup->UpdateButton()->click();
        // Blocks the test's thread without turning the event loop, so the action has to be running
        // on another thread for this to return.
        gate->WaitArrived();
        bool queuedRan = false;
        // The marker goes through the queue the popup was given. Once it has run, the event loop
        // has turned during the held installation, so the checks below see more than the state
        // right after the click. Waiting for it also keeps queuedRan alive until it is written.
        ui.options.uiQueue([&] { queuedRan = true; });
        ProcessUntil("the UI queue to catch up with the held installation", [&] { return queuedRan; });
        EXPECT_FALSE(popup->UpdateButton()->isEnabled());
        EXPECT_FALSE(popup->LaterButton()->isEnabled());
        EXPECT_TRUE(popup->Frame()->isVisible());

        gate->Release();
        ProcessUntil("the popup to close after the installation", [&] { return !popup->Frame()->isVisible(); });
        // No events are processed after the popup is seen hidden, so the callback or the message
        // box must have come by then.
        EXPECT_EQ(installed, row.installed);
        QMessageBox* box = testing::OpenMessageBox();
        if (row.installed == 0) {
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle().toStdString(), "Update failed");
            EXPECT_EQ(box->text().toStdString(), "The update could not be installed: invalid checksum");
            // Closes the box before the next row, which expects none to be open.
            testing::Answer(box, "okButton");
        } else {
            EXPECT_EQ(box, nullptr);
        }
    }
}

} // namespace
} // namespace orbisend::ui
