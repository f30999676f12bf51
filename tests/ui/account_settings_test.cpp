/*
 * Drives the account settings popup through its real widgets and checks both what it shows and
 * what the account manager and the config then hold. A test adds accounts to its own UiWorld, sets
 * the selected and the unused account, opens the popup, highlights a row and clicks. Rows, labels
 * and button states are then compared with the expected ones. Deletion ends asynchronously, so
 * those tests process events until the popup reports that it is done.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "ui/account_settings.h"
#include "ui/popup.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

using ::testing::ElementsAre;
using testing::Rows;
using testing::Screenshot;
using testing::UiWorld;

class AccountSettingsTest : public ::testing::Test
{
protected:
    // Opens the popup if it is hidden and otherwise leaves it alone, so chained calls keep the
    // highlight. Once a test has closed the popup, calling this shows it again.
    AccountSettingsPopup& Popup()
    {
        AccountSettingsPopup* popup = ui.Gui().AccountPopup();
        if (!popup->Frame()->isVisible()) {
            popup->Show();
            testing::ProcessPending();
        }
        return *popup;
    }

    void Highlight(int row) { Popup().List()->setCurrentRow(row); }

    // "Select", "Set Unused", "Unset Unused", "Delete".
    std::vector<bool> Buttons()
    {
        return {Popup().SelectButton()->isEnabled(),
                Popup().SetUnusedButton()->isEnabled(),
                Popup().UnsetUnusedButton()->isEnabled(),
                Popup().DeleteButton()->isEnabled()};
    }

    UiWorld ui;
};

// Each row sets the state, opens the popup and highlights an account. "Select" needs a highlight
// other than the selected account, the two unused buttons exclude each other, and "Delete" needs
// just a highlight. With 0 selected, 1 unused and row 1 highlighted, that gives true, false, true,
// true. An `unused` of -1 means that no account is unused, and a `highlight` of -1 leaves the list
// without one.
TEST_F(AccountSettingsTest, ButtonStatesFollowTheHighlightedRow)
{
    ui.AddAccount(0, "Alice");
    ui.AddAccount(1, "Bob");
    struct Row
    {
        const char* name;
        std::int64_t selected;
        std::int64_t unused;
        int highlight;
        std::vector<bool> buttons;
    } rows[] = {
        {"none highlighted", 0, -1, -1, {false, false, false, false}},
        {"the selected account, not unused", 0, -1, 0, {false, true, false, true}},
        {"the selected account, also unused", 0, 0, 0, {false, false, true, true}},
        {"another account, not unused", 0, -1, 1, {true, true, false, true}},
        {"another account, the unused one", 0, 1, 1, {true, false, true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both are set every time because the manager is shared by all rows of the table and would
        // otherwise keep the previous row's state.
        ui.manager->SetSelected(row.selected);
        ui.manager->SetUnused(row.unused);
        Popup().Show(); // each opening starts without a highlight
        EXPECT_EQ(Popup().SelectedIndex(), -1);
        EXPECT_EQ(Buttons(), std::vector<bool>({false, false, false, false}));
        if (row.highlight >= 0) {
            Highlight(row.highlight);
        }
        EXPECT_EQ(Buttons(), row.buttons);
        // "Add" does not depend on the highlight, so it is checked in every case.
        EXPECT_TRUE(Popup().AddButton()->isEnabled());
    }
}

TEST_F(AccountSettingsTest, RowsAreOrderedByIdWithSelectionAndUnusedSuffixes)
{
    // Added out of order, so that the expected order 0, 1, 2 cannot come from the order of adding.
    ui.AddAccount(2, "Carol");
    ui.AddAccount(0, "Alice");
    ui.AddAccount(1, "Bob");
    struct Row
    {
        const char* name;
        std::int64_t selected;
        std::int64_t unused;
        std::vector<std::string> rows;
        std::string selectedLabel;
        std::string unusedLabel;
    } rows[] = {
        {"selected only",
         1,
         -1,
         {"Alice (ID: 0)", "Bob (ID: 1) (Selected)", "Carol (ID: 2)"},
         "Selected Account: Bob (ID: 1)",
         "Unused Account: None"},
        {"selected and another unused",
         1,
         2,
         {"Alice (ID: 0)", "Bob (ID: 1) (Selected)", "Carol (ID: 2) (Unused)"},
         "Selected Account: Bob (ID: 1)",
         "Unused Account: Carol (ID: 2)"},
        {"selected and unused",
         0,
         0,
         {"Alice (ID: 0) (Selected & Unused)", "Bob (ID: 1)", "Carol (ID: 2)"},
         "Selected Account: Alice (ID: 0)",
         "Unused Account: Alice (ID: 0)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ui.manager->SetSelected(row.selected);
        ui.manager->SetUnused(row.unused);
        Popup().Show();
        EXPECT_EQ(Rows(Popup().List()), row.rows);
        EXPECT_EQ(Popup().SelectedLabel()->text().toStdString(), row.selectedLabel);
        EXPECT_EQ(Popup().UnusedLabel()->text().toStdString(), row.unusedLabel);
    }
    Screenshot(Popup().Frame(), "popup_accounts");
}

// An account whose sign-in Epic refused, next to one signed in and one not checked yet.
TEST_F(AccountSettingsTest, AnAccountWhoseSignInLapsedShowsAsSignedOut)
{
    // The three accounts differ only in their sign-in: Alice gets a working one, Bob a stored
    // refresh token that the fake Epic rejects, and Carol nothing.
    auto alice = ui.AddAccount(0, "Alice");
    auto bob = ui.AddAccount(1, "Bob");
    ui.AddAccount(2, "Carol");
    ui.SignIn(alice);
    ui.world.WriteTokenFile(1, "egs", orbisend::testing::FakeWorld::kStoredEGSRefresh);
    ui.world.epic.RejectRefreshToken(orbisend::testing::FakeWorld::kStoredEGSRefresh);
    // Asked before the popup is opened, so that Bob's refusal is known when the rows are filled.
    // The test does not ask the same of Carol, whose row is expected without a suffix.
    ASSERT_FALSE(bob->Player->IsAuthenticated());
    ui.manager->SetSelected(1);
    Popup().Show();

    // Bob's row is expected to read "Player", not the name he was added with.
    EXPECT_EQ(
        Rows(Popup().List()),
        std::vector<std::string>({"Alice (ID: 0)", "Player (ID: 1) (Selected) \u2014 signed out", "Carol (ID: 2)"}));
    const QListWidgetItem* lapsed = Popup().List()->item(1);
    EXPECT_EQ(lapsed->toolTip().toStdString(),
              "Signed out of Epic: select this account and sign in again in the main window");
    // Compared with Alice's row and not with a fixed colour, so the check holds whatever colours
    // the theme uses.
    EXPECT_NE(lapsed->foreground().color(), Popup().List()->item(0)->foreground().color());
    Screenshot(Popup().Frame(), "popup_accounts_signed_out");
}

// Follows one account through the buttons without highlighting it again: the states expected after
// "Set Unused" are those of a highlighted row, so the highlight has to survive the updates of the
// list.
TEST_F(AccountSettingsTest, ButtonsAskTheManagerAndTheRowsFollow)
{
    ui.AddAccount(0, "Alice");
    ui.AddAccount(1, "Bob");
    ui.manager->SetSelected(0);
    Popup().Show();

    Highlight(1);
    Popup().SelectButton()->click();
    EXPECT_EQ(ui.manager->GetSelected()->Id(), 1);
    Popup().SetUnusedButton()->click();
    EXPECT_EQ(ui.manager->GetUnused()->Id(), 1);
    EXPECT_EQ(Rows(Popup().List()), std::vector<std::string>({"Alice (ID: 0)", "Bob (ID: 1) (Selected & Unused)"}));
    EXPECT_EQ(Buttons(), std::vector<bool>({false, false, true, true}));

    Popup().UnsetUnusedButton()->click();
    // The manager answers with a null pointer when no account is unused.
    EXPECT_EQ(ui.manager->GetUnused(), nullptr);
    EXPECT_EQ(Popup().UnusedLabel()->text().toStdString(), "Unused Account: None");
}

// With IDs 0 and 2 taken, the new account is expected to fill the gap and get ID 1, which also
// puts it in row 1. It becomes both selected and highlighted, so "Select" is off while "Set
// Unused" and "Delete" are on.
TEST_F(AccountSettingsTest, AddingAnAccountHighlightsAndSelectsTheNewOne)
{
    ui.AddAccount(0, "Alice");
    ui.AddAccount(2, "Carol");
    ui.manager->SetSelected(0);
    Popup().Show();
    Popup().AddButton()->click();

    EXPECT_EQ(ui.manager->GetSelected()->Id(), 1);
    EXPECT_EQ(Popup().SelectedIndex(), 1);
    EXPECT_EQ(Popup().List()->currentRow(), 1);
    EXPECT_EQ(
        Rows(Popup().List()),
        std::vector<std::string>({"Alice (ID: 0)", "Player (ID: 1) (Selected) \u2014 signed out", "Carol (ID: 2)"}))
        << "the new account's first check found no sign-in";
    EXPECT_EQ(Buttons(), std::vector<bool>({false, true, false, true}));
}

// "Delete" stays clickable for a single account; the click opens a message instead of the
// confirmation, and the config keeps its one entry.
TEST_F(AccountSettingsTest, TheLastAccountCannotBeDeleted)
{
    ui.AddAccount(0, "Alice");
    ui.manager->SetSelected(0);
    Popup().Show();
    Highlight(0);
    Popup().DeleteButton()->click();
    QMessageBox* box = testing::OpenMessageBox();
    // Stops the test here when no box opened, as the next lines dereference it.
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Impossible action");
    EXPECT_EQ(box->text().toStdString(), "You cannot delete the last remaining account.");
    testing::Answer(box, "okButton");
    EXPECT_EQ(ui.config->AccountSettings.Get().size(), 1u);
}

// Goes through the question twice. Cancelling has to leave both accounts and the highlight on Bob,
// since the second click on "Delete" comes without a new Highlight.
TEST_F(AccountSettingsTest, DeletingAsksFirstThenRemovesTheAccount)
{
    ui.AddAccount(0, "Alice");
    ui.AddAccount(1, "Bob");
    ui.manager->SetSelected(0);
    Popup().Show();
    Highlight(1);

    Popup().DeleteButton()->click();
    QMessageBox* box = testing::OpenMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Delete");
    EXPECT_EQ(box->text().toStdString(), "Are you sure you want to delete the account 'Bob (ID: 1)'?");
    testing::Answer(box, "cancelButton");
    EXPECT_EQ(ui.config->AccountSettings.Get().size(), 2u);

    Popup().DeleteButton()->click();
    testing::Answer(testing::OpenMessageBox(), "confirmButton");
    // The account is removed only some time after the confirmation, so the list is not read before
    // the deletion has ended.
    testing::ProcessUntil("the account's deletion to end", [&] { return !Popup().IsDeleting(); });
    EXPECT_EQ(Rows(Popup().List()), std::vector<std::string>({"Alice (ID: 0) (Selected)"}));
    EXPECT_EQ(Popup().SelectedIndex(), -1);
    EXPECT_EQ(Buttons(), std::vector<bool>({false, false, false, false}));
}

// Deleting signs the account out, which removes its token files and its browser profile folder: that
// work runs off the UI thread, which keeps handling events meanwhile with "Delete" disabled; the list
// follows once the account is gone.
TEST_F(AccountSettingsTest, DeletingSignsTheAccountOutInTheBackground)
{
    ui.AddAccount(0, "Alice");
    auto bob = ui.AddAccount(1, "Bob");
    ui.manager->SetSelected(0);
    // Bob's browser profile takes its time to go, until the test lets it.
    const std::thread::id uiThread = std::this_thread::get_id();
    // Holds the deletion at a known point: the hook reports its arrival and then blocks until the
    // test releases it. The hook keeps its own shared reference to the gate and the flag.
    auto gate = std::make_shared<testing::Gate>();
    auto removedOnUiThread = std::make_shared<std::atomic<bool>>(false);
    accounts::AuthOptions options = ui.world.Options();
    options.clearBrowserProfile = [gate, uiThread, removedOnUiThread](std::int64_t) {
        if (std::this_thread::get_id() == uiThread) {
            *removedOnUiThread = true; // waiting here would hang the test instead of failing it
            return;
        }
        gate->Arrive();
        gate->WaitReleased();
    };
    // Replaced before SignIn, so that Bob signs in on the object that carries the hook. The new
    // object needs its ProfileId set again, here to Bob's ID.
    bob->Player->Auth = std::make_unique<accounts::Auth>(options);
    bob->Player->Auth->ProfileId = 1;
    ui.SignIn(bob);
    Popup().Show();
    Highlight(1);

    Popup().DeleteButton()->click();
    testing::Answer(testing::OpenMessageBox(), "confirmButton");
    // Has to come before WaitArrived: on the UI thread the hook returns without arriving at the
    // gate, and the test would wait for it in vain.
    ASSERT_FALSE(removedOnUiThread->load()) << "the sign-out ran on the UI thread";
    gate->WaitArrived();
    // A job queued now and seen to run shows that the UI thread still works while the deletion is
    // held.
    bool queuedRan = false;
    ui.options.uiQueue([&] { queuedRan = true; });
    testing::ProcessUntil("the UI queue to catch up with the held deletion", [&] { return queuedRan; });
    EXPECT_TRUE(Popup().IsDeleting());
    EXPECT_FALSE(Popup().DeleteButton()->isEnabled());
    // Highlighting Alice would normally enable "Delete"; the running deletion has to keep it off.
    Highlight(0);
    EXPECT_FALSE(Popup().DeleteButton()->isEnabled()) << "one deletion at a time";

    gate->Release();
    testing::ProcessUntil("the account's deletion to end", [&] { return !Popup().IsDeleting(); });
    EXPECT_EQ(Rows(Popup().List()), std::vector<std::string>({"Alice (ID: 0) (Selected)"}));
    EXPECT_EQ(ui.config->AccountSettings.Get().size(), 1u);
    // The test's own pointer keeps Bob's object alive after the account has left the config, so
    // its sign-in can still be checked.
    EXPECT_FALSE(bob->Player->SignedIn());
    EXPECT_EQ(Popup().SelectedIndex(), -1);
    // The same highlight as during the deletion now enables the button, so the block has been
    // lifted.
    Highlight(0);
    EXPECT_TRUE(Popup().DeleteButton()->isEnabled());
}

TEST_F(AccountSettingsTest, TheFrameHasItsTitleAndClosesWithItsButton)
{
    ui.AddAccount(0);
    Popup().Show();
    // Kept as a pointer because Popup() would open the frame again after the close, and the last
    // check would fail.
    ui::Popup* frame = Popup().Frame();
    EXPECT_EQ(frame->Title().toStdString(), "Account Settings");
    EXPECT_EQ(frame->PanelSize(), QSize(350, 450));
    auto* close = frame->findChild<QAbstractButton*>("popupClose");
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(close->icon().isNull());
    close->click();
    testing::ProcessPending();
    EXPECT_FALSE(frame->isVisible());
}

} // namespace
} // namespace orbisend::ui
