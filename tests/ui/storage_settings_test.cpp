/*
 * Drives the storage settings popup the way a user would and checks both what the form shows and
 * what ends up in the configuration. Tests add storage records with Add, pick one with Select,
 * change the inputs, press Save or Delete and answer the message box that follows. The form works
 * on its own copy of the values: records in the configuration are constant and shared, so saving
 * puts a new record into the list. Tests therefore fetch the record again after a save instead of
 * looking at an older pointer. Account checks run against a local HTTP server whose replies a gate
 * can hold back.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTreeWidget>

#include "support/fake_http.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/storage_choice_rows.h"
#include "ui/storage_settings.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

using orbisend::testing::FakeHttpServer;
using orbisend::testing::FakeReply;
using orbisend::testing::RecordedRequest;
using testing::Gate;
using testing::ProcessUntil;
using testing::Rows;
using testing::Screenshot;
using testing::ScreenshotWithPopup;
using testing::UiWorld;
using ::testing::UnorderedElementsAre;

// Finds a form row by its input, because the form is asked about visibility by widget and not by
// label. An unknown label makes at() throw, which fails the test instead of quietly counting the
// row as hidden.
QWidget* InputOf(const StorageInfoContainer& info, const std::string& label)
{
    const std::map<std::string, QWidget*> inputs = {
        {"Send Replay", info.sendReplayCheck},
        {"Replay Path", info.replayPathEntry},
        {"Replay Name Template", info.templateNameEntry},
        {"URL", info.urlEntry},
        {"Storage Type", info.storageTypeSelect},
        {"Need Token", info.needTokenCheck},
        {"Token", info.tokenEntry},
        {"Send Ping", info.sendPingCheck},
        {"Ping Path", info.pingPathEntry},
        {"URI Params", info.uriParamsEntry},
        {"Send match data (MMR)", info.sendMatchDataCheck},
    };
    return inputs.at(label);
}

// The order here is the order in which ShownRows and EnabledInputs report, so expected lists must
// follow it. The map in InputOf cannot supply it, as it sorts by label.
const std::vector<std::string> kLabels = {"Send Replay",
                                          "Replay Path",
                                          "Replay Name Template",
                                          "Send match data (MMR)",
                                          "URL",
                                          "Storage Type",
                                          "Need Token",
                                          "Token",
                                          "Send Ping",
                                          "Ping Path",
                                          "URI Params"};

// Every row but the one only ballchasing has.
std::vector<std::string> OwnWebRows()
{
    std::vector<std::string> rows = kLabels;
    std::erase(rows, "Send match data (MMR)");
    return rows;
}

class StorageSettingsTest : public ::testing::Test
{
protected:
    // Opens the popup on first use and lets pending events run, so that layout and visibility have
    // settled. Further calls return the same open popup, which makes it fine to call this in the
    // middle of a test without losing typed input.
    StorageSettingsPopup& Popup()
    {
        StorageSettingsPopup* popup = ui.Gui().StoragePopup();
        if (!popup->Frame()->isVisible()) {
            popup->Show();
            testing::ProcessPending();
        }
        return *popup;
    }

    // Appends the record and returns its index, which is also the number Select and
    // SelectedStorageId use. It stays valid until an earlier storage is deleted. The record is
    // moved into the list, so the update function may run just once per call.
    int Add(config::StorageConfig storage)
    {
        int index = 0;
        ui.config->StorageSettings.Update([&](config::StorageList& list) {
            list.push_back(std::make_shared<const config::StorageConfig>(std::move(storage)));
            index = static_cast<int>(list.size()) - 1;
        });
        return index;
    }

    int IndexOf(const std::string& name)
    {
        const auto list = ui.config->StorageSettings.Get();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i]->Name == name) {
                return static_cast<int>(i);
            }
        }
        // Callers cast the index to size_t for list access, so they first assert that it is not
        // -1.
        return -1;
    }

    // Labels of the rows shown, in form order.
    std::vector<std::string> ShownRows()
    {
        std::vector<std::string> shown;
        for (const std::string& label : kLabels) {
            if (Popup().EditForm()->isRowVisible(InputOf(Popup().Info(), label))) {
                shown.push_back(label);
            }
        }
        return shown;
    }

    // Enabled and shown are separate questions: an input can be hidden and still enabled, as the
    // name template of Ballchasing is while no replay is sent. The two buttons are not form rows
    // and are reported last.
    std::vector<std::string> EnabledInputs()
    {
        std::vector<std::string> enabled;
        for (const std::string& label : kLabels) {
            if (InputOf(Popup().Info(), label)->isEnabled()) {
                enabled.push_back(label);
            }
        }
        if (Popup().SaveButton()->isEnabled()) {
            enabled.push_back("Save Changes");
        }
        if (Popup().DeleteButton()->isEnabled()) {
            enabled.push_back("Delete this storage");
        }
        return enabled;
    }

    UiWorld ui;
};

// Turns on each switch that hides other rows when off, so the form shows the complete set of rows
// for a web storage. The two URI parameters give the save test something to compare.
config::StorageConfig OwnWebsite(const std::string& name)
{
    config::StorageConfig s;
    s.Name = name;
    s.URL = "https://replays.example";
    s.StorageType = config::StorageTypeWebsite;
    s.NeedToken = true;
    s.Token = "secret";
    s.SendPing = true;
    s.PingPath = "/ping";
    s.SendReplay = true;
    s.ReplayPath = "/upload";
    s.TemplateName = "{DATE}";
    s.URIParams = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
    return s;
}

// Keeps the URL, token and ping settings of the web storage on purpose. The rows for them must
// disappear because of the storage type, not because the values are empty.
config::StorageConfig OwnFolder(const std::string& name)
{
    config::StorageConfig s = OwnWebsite(name);
    s.StorageType = config::StorageTypeFileSystem;
    s.ReplayPath = "/tmp/replays";
    return s;
}

TEST_F(StorageSettingsTest, RowsAndInputsFollowTheStorageKind)
{
    Add(OwnWebsite("Own web"));
    Add(OwnFolder("Own folder"));
    struct Row
    {
        const char* storage;
        std::vector<std::string> shown;
        std::vector<std::string> enabled;
    } rows[] = {
        {"Own web",
         OwnWebRows(),
         {"Send Replay",
          "Replay Path",
          "Replay Name Template",
          "URL",
          "Storage Type",
          "Need Token",
          "Token",
          "Send Ping",
          "Ping Path",
          "URI Params",
          "Save Changes",
          "Delete this storage"}},
        {"Own folder",
         {"Send Replay", "Replay Path", "Replay Name Template", "Storage Type"},
         {"Send Replay", "Replay Path", "Replay Name Template", "Storage Type", "Save Changes", "Delete this storage"}},
        {"Ballchasing",
         {"Send Replay", "URL", "Storage Type", "Need Token", "Token", "Send Ping", "Ping Path", "URI Params"},
         {"Send Replay", "Replay Name Template", "Send match data (MMR)", "Token", "URI Params", "Save Changes"}},
        {"FileSystem",
         {"Send Replay", "Storage Type"},
         {"Send Replay", "Replay Path", "Replay Name Template", "Save Changes"}},
        {"Zandor", {"Send Replay", "Replay Path", "URL", "Storage Type", "Need Token", "Send Ping", "URI Params"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.storage);
        const int index = IndexOf(row.storage);
        ASSERT_GE(index, 0);
        // Select both fills the form and stores the index as the selected storage, which the next
        // check reads back from the configuration.
        Popup().Select(index);
        EXPECT_EQ(ui.config->BehaviorConfig.SelectedStorageId.Get(), index);
        EXPECT_EQ(Popup().Info().titleLabel->text().toStdString(), row.storage);
        EXPECT_EQ(ShownRows(), row.shown);
        EXPECT_EQ(EnabledInputs(), row.enabled);
        if (std::string(row.storage) == "Own web") {
            Screenshot(Popup().Frame(), "popup_storage_website");
        }
        if (std::string(row.storage) == "FileSystem") {
            Screenshot(Popup().Frame(), "popup_storage_folder");
        }
    }
}

TEST_F(StorageSettingsTest, TypeAndCheckBoxesChangeTheFormBeforeSaving)
{
    const int index = Add(OwnWebsite("Own web"));
    Popup().Select(index);
    const auto& info = Popup().Info();

    // Changing the type alone must rearrange the rows, without a save or a new selection.
    // Switching back to Website brings the same rows back, so the detour loses nothing from the
    // form.
    info.storageTypeSelect->setCurrentText("File System");
    EXPECT_EQ(ShownRows(),
              std::vector<std::string>({"Send Replay", "Replay Path", "Replay Name Template", "Storage Type"}));
    EXPECT_FALSE(info.urlEntry->isEnabled());
    info.storageTypeSelect->setCurrentText("Website");
    EXPECT_EQ(ShownRows(), OwnWebRows());

    // Each switch hides just what depends on it: no replay hides the path and the name template,
    // no token hides the token, no ping hides the ping path. The switches themselves stay, or they
    // could not be turned on again.
    info.sendReplayCheck->click();
    EXPECT_EQ(
        ShownRows(),
        std::vector<std::string>(
            {"Send Replay", "URL", "Storage Type", "Need Token", "Token", "Send Ping", "Ping Path", "URI Params"}));
    info.needTokenCheck->click();
    info.sendPingCheck->click();
    EXPECT_EQ(
        ShownRows(),
        std::vector<std::string>({"Send Replay", "URL", "Storage Type", "Need Token", "Send Ping", "URI Params"}));
    // Nothing is stored yet.
    EXPECT_TRUE(ui.config->StorageSettings.Get()[static_cast<size_t>(index)]->SendReplay);
}

TEST_F(StorageSettingsTest, MatchDataSwitchIsOfferedForBallchasingOnlyAndSaved)
{
    const int own = Add(OwnWebsite("Own web"));
    const int ballchasing = IndexOf("Ballchasing");
    ASSERT_GE(ballchasing, 0);
    ASSERT_TRUE(ui.config->StorageSettings.Get()[static_cast<size_t>(ballchasing)]->SendMatchData);
    const auto& info = Popup().Info();
    auto shown = [&] { return Popup().EditForm()->isRowVisible(info.sendMatchDataCheck); };

    Popup().Select(own);
    EXPECT_FALSE(shown()) << "another web storage sends no match record";
    EXPECT_FALSE(info.sendMatchDataCheck->isEnabled());

    // Two conditions must hold for this row: the storage is Ballchasing and Send Replay is ticked.
    // The click below meets the second one, as this record starts with replays off.
    Popup().Select(ballchasing);
    EXPECT_FALSE(shown()) << "hidden while no replay is sent";
    info.sendReplayCheck->click();
    EXPECT_TRUE(shown());
    EXPECT_TRUE(info.sendMatchDataCheck->isEnabled());
    EXPECT_TRUE(info.sendMatchDataCheck->isChecked()) << "on by default";
    Screenshot(Popup().Frame(), "popup_storage_ballchasing");

    info.sendMatchDataCheck->click();
    EXPECT_TRUE(ui.config->StorageSettings.Get()[static_cast<size_t>(ballchasing)]->SendMatchData)
        << "nothing is stored before saving";
    Popup().SaveButton()->click();
    testing::Answer(testing::OpenMessageBox(), "okButton");
    const config::StoragePtr saved = ui.config->StorageSettings.Get()[static_cast<size_t>(ballchasing)];
    EXPECT_FALSE(saved->SendMatchData);
    EXPECT_TRUE(saved->SendReplay);

    // Selecting another storage and coming back makes the form load from the configuration again.
    // Without the detour the check would just see the box as the click left it.
    Popup().Select(own);
    Popup().Select(ballchasing);
    EXPECT_FALSE(info.sendMatchDataCheck->isChecked()) << "the form shows the stored switch";
    EXPECT_TRUE(shown());
}

TEST_F(StorageSettingsTest, BallchasingHasVisibilityAndGroupsRowsWhichAreSaved)
{
    const int own = Add(OwnWebsite("Own web"));
    const int ballchasing = IndexOf("Ballchasing");
    ASSERT_GE(ballchasing, 0);
    const auto& info = Popup().Info();
    const auto& rows = Popup().Ballchasing();
    auto shown = [&](QWidget* row) { return Popup().EditForm()->isRowVisible(row); };
    // Reads the label through the form, because the text beside the token input changes with the
    // storage: Ballchasing accepts two kinds of token and says so.
    auto tokenLabel = [&] {
        return qobject_cast<QLabel*>(Popup().EditForm()->labelForField(info.tokenEntry))->text().toStdString();
    };

    Popup().Select(own);
    EXPECT_FALSE(shown(rows.visibilitySelect));
    EXPECT_FALSE(shown(rows.groupsCheck));
    EXPECT_FALSE(shown(rows.groupsRow));
    EXPECT_EQ(tokenLabel(), "Token");

    Popup().Select(ballchasing);
    EXPECT_TRUE(shown(rows.visibilitySelect));
    EXPECT_TRUE(shown(rows.groupsCheck));
    EXPECT_FALSE(shown(rows.groupsRow)) << "shown while sorting is on";
    EXPECT_EQ(tokenLabel(), "Key or group token");
    EXPECT_EQ(rows.visibilitySelect->currentText().toStdString(), "Public");
    EXPECT_EQ(info.uriParamsEntry->toPlainText().toStdString(), "") << "the visibility has its own row";
    EXPECT_FALSE(rows.groupsCheck->isChecked()) << "off unless the record has groups";
    EXPECT_FALSE(rows.groupRootEntry->isEnabled());

    info.sendReplayCheck->click();
    rows.visibilitySelect->setCurrentText("Unlisted");
    rows.groupsCheck->click();
    EXPECT_TRUE(shown(rows.groupsRow));
    EXPECT_TRUE(rows.groupRootEntry->isEnabled());
    EXPECT_EQ(rows.groupLevelsSelect->currentText().toStdString(), "Player / Playlist / Month") << "the default";
    // Three choices (player, playlist, month) give 3 orders of one, 6 of two and 6 of three, which
    // is 15, plus one entry for no grouping.
    EXPECT_EQ(rows.groupLevelsSelect->count(), 16) << "every order of every choice, and none";
    rows.groupRootEntry->setText("Team");
    rows.groupLevelsSelect->setCurrentText("Player / Month");
    // The visibility is not typed here, yet the saved parameters must hold it next to x=1. The
    // form merges its own row into the URI parameters on save and takes it out of the text again
    // on loading.
    info.uriParamsEntry->setPlainText("x=1");
    Screenshot(Popup().Frame(), "bc_visibility_groups");
    Popup().SaveButton()->click();
    testing::Answer(testing::OpenMessageBox(), "okButton");
    config::StoragePtr saved = ui.config->StorageSettings.Get()[static_cast<size_t>(ballchasing)];
    EXPECT_EQ(saved->URIParams, (std::map<std::string, std::string>{{"visibility", "unlisted"}, {"x", "1"}}));
    // The groups are optional in the record, so their presence must be asserted before Root and
    // Levels are read.
    ASSERT_TRUE(saved->Groups);
    EXPECT_EQ(saved->Groups->Root, "Team");
    EXPECT_EQ(saved->Groups->Levels, (std::vector<std::string>{"player", "month"}));

    Popup().Select(own);
    Popup().Select(ballchasing);
    EXPECT_EQ(rows.visibilitySelect->currentText().toStdString(), "Unlisted");
    EXPECT_TRUE(rows.groupsCheck->isChecked());
    EXPECT_EQ(rows.groupRootEntry->text().toStdString(), "Team");
    EXPECT_EQ(rows.groupLevelsSelect->currentText().toStdString(), "Player / Month");

    // Switched off: the record has no groups.
    rows.groupsCheck->click();
    Popup().SaveButton()->click();
    testing::Answer(testing::OpenMessageBox(), "okButton");
    EXPECT_FALSE(ui.config->StorageSettings.Get()[static_cast<size_t>(ballchasing)]->Groups);
}

TEST_F(StorageSettingsTest, AGroupUploadTokenIsNeverPingedAndSortsNothing)
{
    const int ballchasing = IndexOf("Ballchasing");
    ASSERT_GE(ballchasing, 0);
    // List entries are constant, so the record is copied, edited and put back as a new one. It
    // starts with groups switched on, which lets the test see that a group token takes them away.
    ui.config->StorageSettings.Update([&](config::StorageList& list) {
        auto edited = *list[static_cast<size_t>(ballchasing)];
        edited.Groups = config::StorageGroups{};
        edited.SendReplay = true;
        list[static_cast<size_t>(ballchasing)] = std::make_shared<const config::StorageConfig>(edited);
    });
    const auto& info = Popup().Info();
    const auto& rows = Popup().Ballchasing();
    Popup().Select(ballchasing);
    EXPECT_FALSE(Popup().EditForm()->isRowVisible(rows.tokenNote));
    EXPECT_TRUE(rows.groupsCheck->isEnabled());

    // Typing is enough to switch the form: the note appears, and the sorting box is cleared and
    // disabled before anything is saved.
    info.tokenEntry->setText("g/team-token");
    EXPECT_TRUE(Popup().EditForm()->isRowVisible(rows.tokenNote));
    EXPECT_EQ(rows.tokenNote->text().toStdString(), "Group upload token: uploads go to its group");
    EXPECT_FALSE(rows.groupsCheck->isEnabled());
    EXPECT_FALSE(rows.groupsCheck->isChecked()) << "a group token sorts nothing";
    EXPECT_FALSE(Popup().EditForm()->isRowVisible(rows.groupsRow));
    // Qt lays out a newly shown row when it handles events, so they must run before scrolling can
    // find where the note sits.
    testing::ProcessPending();
    Popup().findChild<QScrollArea*>("formScroll")->ensureWidgetVisible(rows.tokenNote);
    Screenshot(Popup().Frame(), "bc_group_token");

    Popup().SaveButton()->click();
    testing::Answer(testing::OpenMessageBox(), "okButton");
    const config::StoragePtr saved = ui.config->StorageSettings.Get()[static_cast<size_t>(ballchasing)];
    EXPECT_EQ(saved->Token, "g/team-token");
    EXPECT_FALSE(saved->Groups) << "a group token's replays go to its group";
    // No account to ask about: the note, at once, with nothing running.
    EXPECT_EQ(Popup().ChecksRunning(), 0u);
    EXPECT_EQ(info.accountInfo->text().toStdString(), "Group upload token: uploads go to its group");
}

TEST_F(StorageSettingsTest, URIParamsAreWrittenOnePerLineAndParsedLeniently)
{
    // No parameters and an empty map look the same in the form: an empty text.
    EXPECT_EQ(URIParamsText(std::nullopt).toStdString(), "");
    EXPECT_EQ(URIParamsText(std::map<std::string, std::string>{}).toStdString(), "");
    // The value x=y has an equals sign of its own, so the text is only unambiguous if a line is
    // split at its first one. The parser rows below check that reading.
    const QString two = URIParamsText(std::map<std::string, std::string>{{"a", "1"}, {"b", "x=y"}});
    EXPECT_THAT(two.split('\n'), UnorderedElementsAre("a=1", "b=x=y"));
    EXPECT_FALSE(two.endsWith('\n'));

    struct Row
    {
        const char* name;
        const char* text;
        std::map<std::string, std::string> expected;
    } rows[] = {
        {"the five-line example", "a=1\n b = 2 \nno equals sign\n=5\nc=x=y", {{"a", "1"}, {"b", "2"}, {"c", "x=y"}}},
        {"a later key wins", "k=1\nk=2", {{"k", "2"}}},
        {"empty", "", {}},
        {"blank key after trimming", "  =v", {}},
        {"empty value", "k=", {{"k", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ParseURIParams(row.text), row.expected);
    }
}

TEST_F(StorageSettingsTest, SaveReplacesTheRecordAndReportsSuccess)
{
    const int index = Add(OwnWebsite("Own web"));
    Popup().Select(index);
    // Holding the old pointer across the save lets the test compare both records and see that the
    // old one was not edited in place.
    const config::StoragePtr before = ui.config->StorageSettings.Get()[static_cast<size_t>(index)];
    const auto& info = Popup().Info();
    info.urlEntry->setText(" https://other.example ");
    info.uriParamsEntry->setPlainText("a=1\n b = 2 \nno equals sign\n=5\nc=x=y");
    info.sendReplayCheck->click();
    Popup().SaveButton()->click();

    QMessageBox* box = testing::OpenMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Success");
    EXPECT_EQ(box->text().toStdString(), "Settings saved successfully!");
    testing::Answer(box, "okButton");

    const config::StoragePtr after = ui.config->StorageSettings.Get()[static_cast<size_t>(index)];
    EXPECT_NE(after, before); // a new record; readers of the old one keep it unchanged
    EXPECT_EQ(before->URL, "https://replays.example");
    // The URL is stored exactly as typed, with its outer spaces, while the URI parameters are
    // trimmed.
    EXPECT_EQ(after->URL, " https://other.example ");
    EXPECT_FALSE(after->SendReplay);
    EXPECT_EQ(after->ReplayPath, "/upload"); // hidden, saved unchanged
    EXPECT_EQ(after->URIParams, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "x=y"}}));
    EXPECT_EQ(after->Name, "Own web");
    // The row of a storage that sends no replay is drawn in the error colour.
    EXPECT_EQ(Popup().List()->item(index)->foreground().color(), ErrorColor(Popup().List()->palette()));
}

TEST_F(StorageSettingsTest, AFailedSaveIsShownInsteadOfSuccess)
{
    const int index = Add(OwnWebsite("Own web"));
    Popup().Select(index);
    // A folder where the storage file should be: writing it fails.
    std::filesystem::remove(ui.config->Files().StorageSettingsFile);
    // The folder also gets an entry inside, so the path can neither be opened as a file nor give
    // way to one.
    std::filesystem::create_directories(ui.config->Files().StorageSettingsFile + "/blocked");
    Popup().SaveButton()->click();
    QMessageBox* box = testing::OpenMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Error");
    // Just the start of the message is compared, because the rest is the reason for the failure
    // and depends on the system.
    EXPECT_THAT(box->text().toStdString(), ::testing::StartsWith("The settings could not be saved: "));
    Screenshot(box, "dialog_save_failed");
    testing::Answer(box, "okButton");
}

TEST_F(StorageSettingsTest, NewStorageRefusesBadNamesWithAMessageAndAddsGoodOnes)
{
    Popup();
    struct Row
    {
        const char* name;
        QString text;
        std::string problem;
    } rows[] = {
        {"empty", "", "Please enter a name for the storage."},
        {"spaces only", "   ", "Please enter a name for the storage."},
        {"duplicate", "Ballchasing", "A storage with this name already exists."},
        {"slash", "a/b", "A storage name cannot contain \"/\"."},
        {"too long for a file name", QString(201, QChar(0xe9)), "A storage name can have at most 200 bytes."},
    };
    const size_t count = ui.config->StorageSettings.Get().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Popup().AddButton()->click();
        auto* dialog = Popup().Frame()->findChild<QDialog*>("newStorageDialog");
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle().toStdString(), "New Storage");
        dialog->findChild<QLineEdit*>("nameEntry")->setText(row.text);
        dialog->findChild<QPushButton*>("addButton")->click();
        auto* problem = dialog->findChild<QLabel*>("problemLabel");
        // A refused name leaves the dialog open with the reason in it, so the user can correct the
        // text. That is why each round has to cancel its dialog before the next one starts.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(problem->isVisible());
        EXPECT_EQ(problem->text().toStdString(), row.problem);
        if (std::string(row.name) == "duplicate") {
            Screenshot(dialog, "dialog_new_storage");
        }
        dialog->findChild<QPushButton*>("cancelButton")->click();
        testing::ProcessPending();
        // Neither the refused attempt nor the cancel may have added a record.
        EXPECT_EQ(ui.config->StorageSettings.Get().size(), count);
    }

    Popup().AddButton()->click();
    auto* dialog = Popup().Frame()->findChild<QDialog*>("newStorageDialog");
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit*>("nameEntry")->setText("My Share");
    dialog->findChild<QPushButton*>("addButton")->click();
    testing::ProcessPending();
    const auto list = ui.config->StorageSettings.Get();
    ASSERT_EQ(list.size(), count + 1);
    EXPECT_EQ(list.back()->Name, "My Share");
    // A new storage starts as a website that sends nothing, so adding one does not begin uploads
    // before it has been set up.
    EXPECT_FALSE(list.back()->SendReplay);
    EXPECT_EQ(list.back()->StorageType, config::StorageTypeWebsite);
    EXPECT_EQ(Popup().Info().titleLabel->text().toStdString(), "My Share");
    // New storages go to the end, so the old count is the new index: with 3 storages before, the
    // new one is number 3. It is selected at once, ready to be filled in.
    EXPECT_EQ(ui.config->BehaviorConfig.SelectedStorageId.Get(), static_cast<std::int64_t>(count));
    EXPECT_EQ(Rows(Popup().List()).back(), "My Share");
}

TEST_F(StorageSettingsTest, DeletingTheMiddleStorageShowsTheLastOne)
{
    Add(OwnWebsite("First own"));
    const int middle = Add(OwnWebsite("Middle own"));
    Add(OwnFolder("Last own"));
    // After the deletion the last storage moves down into the place of the deleted one. With
    // Middle at 4 and Last at 5, Last becomes 4, so the selected number stays the same while it
    // now means another storage. The title check makes sure the form was loaded again all the
    // same.
    Popup().Select(middle);
    Popup().DeleteButton()->click();
    QMessageBox* box = testing::OpenMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle().toStdString(), "Delete");
    EXPECT_EQ(box->text().toStdString(), "Are you sure you want to delete the storage 'Middle own' ?");
    // Cancelling must leave the storage where it was, at the same index.
    testing::Answer(box, "cancelButton");
    EXPECT_EQ(IndexOf("Middle own"), middle);

    Popup().DeleteButton()->click();
    testing::Answer(testing::OpenMessageBox(), "confirmButton");
    EXPECT_EQ(IndexOf("Middle own"), -1);
    const auto list = ui.config->StorageSettings.Get();
    EXPECT_EQ(list.back()->Name, "Last own");
    EXPECT_EQ(Popup().Info().titleLabel->text().toStdString(), "Last own");
    EXPECT_EQ(ui.config->BehaviorConfig.SelectedStorageId.Get(), static_cast<std::int64_t>(list.size()) - 1);
    EXPECT_EQ(Popup().List()->currentRow(), static_cast<int>(list.size()) - 1);
}

TEST_F(StorageSettingsTest, NoHighlightShowsAnEmptyFormThatCannotBeStored)
{
    // The number is stored before the popup opens, because opening is the moment at which an index
    // outside the list is turned into -1.
    ui.config->BehaviorConfig.SelectedStorageId.Store(99); // out of range, as after storages were removed
    Popup();
    EXPECT_EQ(ui.config->BehaviorConfig.SelectedStorageId.Get(), -1);
    EXPECT_EQ(Popup().Info().titleLabel->text().toStdString(), "Select a storage");
    EXPECT_EQ(Popup().Info().storageTypeSelect->currentIndex(), -1);
    // With nothing selected there is no record to write to or remove, so both buttons must be off.
    EXPECT_FALSE(Popup().SaveButton()->isEnabled());
    EXPECT_FALSE(Popup().DeleteButton()->isEnabled());
    EXPECT_EQ(Popup().Frame()->PanelSize(), QSize(650, 350));
}

// A replay service on 127.0.0.1 whose ping knows one good token; the first reply waits for the gate.
class PingService
{
public:
    // The reply handler keeps a pointer to this object, so a PingService must stay where it was
    // created while its server is running. Arrive is called before the wait, which lets a test see
    // that a request came in while its reply is still held.
    PingService()
    {
        server.Override("GET", "/ping", [this](const RecordedRequest& request) {
            gate.Arrive();
            gate.WaitReleased();
            if (request.Header("Authorization") == std::optional<std::string>("good-token")) {
                // The day quota is used up (20 of 20) and the week quota is not (31 of 100), so
                // one reply covers both wordings of an upload line.
                return FakeReply{.body = R"({"id":"76561198000000001","name":"Alice","type":"gold",)"
                                         R"("quota":{"day":{"used":20,"max":20},"week":{"used":31,"max":100}}})"};
            }
            return FakeReply{.status = 401, .body = R"({"error":"invalid API key"})"};
        });
    }

    // Takes the complete web storage and points it at the local server. The token is left to the
    // caller, since it decides between the account reply and the 401.
    config::StorageConfig Storage(const std::string& token) const
    {
        config::StorageConfig storage = OwnWebsite("Replays");
        storage.URL = server.BaseURL();
        storage.PingPath = "/ping";
        storage.URIParams = std::map<std::string, std::string>{};
        storage.Token = token;
        return storage;
    }

    orbisend::testing::ScopedDirectNetwork direct;
    FakeHttpServer server;
    Gate gate;
};

TEST_F(StorageSettingsTest, AStorageWithSendPingShowsTheServicesAccountAskedInTheBackground)
{
    PingService service;
    const int index = Add(service.Storage("good-token"));
    // The storage is selected before the popup opens, so that opening alone starts its account
    // check.
    ui.config->BehaviorConfig.SelectedStorageId.Store(index);
    // The popup is opened by hand instead of through Popup(), which would handle pending events
    // first. The test wants to see the "Asking" text right after Show.
    StorageSettingsPopup* popup = ui.Gui().StoragePopup();
    const auto& info = popup->Info();

    popup->Show();
    EXPECT_TRUE(popup->EditForm()->isRowVisible(info.accountRow));
    EXPECT_EQ(info.accountInfo->text().toStdString(), "Asking Replays...");
    // The service holds its reply while the window goes on handling events.
    ProcessUntil("the account check to reach the service", [&] { return service.gate.Arrived() > 0; });
    EXPECT_EQ(popup->ChecksRunning(), 1u);
    EXPECT_EQ(info.accountInfo->text().toStdString(), "Asking Replays...");
    // Until here the reply could not arrive, which proves that the form was usable and showed the
    // waiting text while the check ran.
    service.gate.Release();
    ProcessUntil("the account check's answer", [&] { return info.accountInfo->text().startsWith("Connected"); });
    EXPECT_EQ(info.accountInfo->text().toStdString(),
              "Connected as Alice\n"
              "Plan: gold\n"
              "Uploads, 24 h: 20 of 20 (quota reached)\n"
              "Uploads, 7 days: 31 of 100");
    // This must stop the test if it fails, as the next check reads the first request.
    ASSERT_EQ(service.server.CountOf("GET", "/ping"), 1u);
    EXPECT_EQ(service.server.RequestsTo("GET", "/ping")[0].Header("Authorization"), "good-token");
    // Below the fold of the form: the user scrolls down to it.
    auto* scroll = popup->findChild<QScrollArea*>("formScroll");
    ASSERT_NE(scroll, nullptr);
    scroll->ensureWidgetVisible(info.accountRow);
    Screenshot(popup->Frame(), "popup_storage_account_quota");

    // Opening the popup again asks again: the counts move with every upload.
    popup->Frame()->Hide();
    popup->Show();
    // Both conditions are needed: a count of 2 shows that the second check was sent, and no
    // running check shows that its answer has been dealt with.
    ProcessUntil("the second account check to end",
                 [&] { return service.server.CountOf("GET", "/ping") == 2 && popup->ChecksRunning() == 0; });
    testing::ProcessPending();
    EXPECT_THAT(info.accountInfo->text().toStdString(), ::testing::StartsWith("Connected as Alice"));

    // A folder, or a storage without Send Ping, has no account to show.
    info.sendPingCheck->click();
    EXPECT_FALSE(popup->EditForm()->isRowVisible(info.accountRow));
    info.sendPingCheck->click();
    EXPECT_TRUE(popup->EditForm()->isRowVisible(info.accountRow));
    info.storageTypeSelect->setCurrentText("File System");
    EXPECT_FALSE(popup->EditForm()->isRowVisible(info.accountRow));
}

TEST_F(StorageSettingsTest, TestAsksTheServiceWithTheTypedTokenAndShowsItsReason)
{
    PingService service;
    // Replies need not be held in this test, so the gate is opened before the first request.
    service.gate.Release();
    const int index = Add(service.Storage("good-token"));
    ui.config->BehaviorConfig.SelectedStorageId.Store(index);
    StorageSettingsPopup& popup = Popup();
    const auto& info = popup.Info();
    // Opening the popup already asks once. Waiting for that check to end means the text seen after
    // the Test button belongs to the test and not to the opening.
    ProcessUntil("the account check of the opened popup to end",
                 [&] { return popup.ChecksRunning() == 0 && service.server.CountOf("GET", "/ping") == 1; });

    info.tokenEntry->setText("typed-wrong-token");
    info.testButton->click();
    ProcessUntil("the service's reason for the wrong token",
                 [&] { return info.accountInfo->text().contains("invalid"); });
    // The text joins the HTTP status with the "error" field of the JSON body, so the user sees the
    // service's own reason.
    EXPECT_EQ(info.accountInfo->text().toStdString(), "401 Unauthorized: invalid API key");
    EXPECT_EQ(service.server.RequestsTo("GET", "/ping").back().Header("Authorization"), "typed-wrong-token");
    EXPECT_EQ(info.accountInfo->palette().color(QPalette::WindowText), ErrorColor(info.accountInfo->palette()));
    popup.findChild<QScrollArea*>("formScroll")->ensureWidgetVisible(info.accountRow);
    Screenshot(popup.Frame(), "popup_storage_test_failed");

    info.tokenEntry->setText("good-token");
    info.testButton->click();
    ProcessUntil("the account behind the good token",
                 [&] { return info.accountInfo->text().startsWith("Connected as Alice"); });
    // Testing stores nothing.
    EXPECT_EQ(ui.config->StorageSettings.Get()[static_cast<size_t>(index)]->Token, "good-token");
    // This time the typed token differs from the stored one, so a Test button that wrote to the
    // configuration would show up in the last check.
    info.tokenEntry->setText("typed-wrong-token");
    info.testButton->click();
    // Request 4 is this one: the opening sent the first, the wrong token the second and the good
    // token the third.
    ProcessUntil("the check of the typed token to end",
                 [&] { return popup.ChecksRunning() == 0 && service.server.CountOf("GET", "/ping") == 4; });
    EXPECT_EQ(ui.config->StorageSettings.Get()[static_cast<size_t>(index)]->Token, "good-token");
}

TEST(PlaylistChoiceTextTest, SaysAllNoneWholeGroupsOrTheFirstNames)
{
    const struct
    {
        const char* name;
        std::optional<std::vector<int>> playlists;
        const char* text;
    } rows[] = {
        {"absent", std::nullopt, "All playlists"},
        {"empty", std::vector<int>{}, "None"},
        {"whole groups", std::vector<int>{22, 34, 10, 11, 13, 27, 28, 29, 30}, "Ranked, Tournaments"},
        {"single playlists", std::vector<int>{11, 13}, "Ranked Doubles, Ranked Standard"},
        {"many", std::vector<int>{11, 13, 17, 6, 22, 34}, "Ranked Doubles, Ranked Standard and 3 more"},
        {"a number without a name", std::vector<int>{99}, "Playlist 99"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PlaylistChoiceText(row.playlists).toStdString(), row.text);
    }
}

TEST_F(StorageSettingsTest, PlaylistsAndKeepAreChosenInTheFormAndStoredOnSave)
{
    const int folder = Add(OwnFolder("Own folder"));
    const int web = Add(OwnWebsite("Own web"));
    Popup().Select(folder);
    PlaylistsRow* playlists = Popup().Playlists();
    KeepRow* keep = Popup().Keep();
    EXPECT_TRUE(Popup().EditForm()->isRowVisible(playlists));
    EXPECT_TRUE(Popup().EditForm()->isRowVisible(keep));
    EXPECT_EQ(playlists->SummaryText().toStdString(), "All playlists");
    EXPECT_EQ(keep->Mode()->currentText().toStdString(), "Keep all");
    // isVisibleTo asks whether the number field would show if its row did, so the answer does not
    // depend on the rest of the window.
    EXPECT_FALSE(keep->Count()->isVisibleTo(keep));

    // Only the ranked playlists and the tournaments, ticked group by group.
    playlists->ChooseButton()->click();
    testing::ProcessPending();
    QDialog* chooser = playlists->Chooser();
    ASSERT_NE(chooser, nullptr);
    auto* tree = chooser->findChild<QTreeWidget*>("playlistTree");
    ASSERT_NE(tree, nullptr);
    EXPECT_FALSE(tree->isEnabled()) << "all playlists: nothing to pick";
    chooser->findChild<QRadioButton*>("chosenPlaylists")->click();
    EXPECT_TRUE(tree->isEnabled());
    std::vector<std::string> groups;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = tree->topLevelItem(i);
        groups.push_back(group->text(0).toStdString());
        const bool wanted = group->text(0) == "Ranked" || group->text(0) == "Tournaments";
        // Setting a group's box passes the state on to its playlists, so the test does not have to
        // tick them one by one.
        group->setCheckState(0, wanted ? Qt::Checked : Qt::Unchecked);
    }
    EXPECT_EQ(
        groups,
        (std::vector<std::string>{"Ranked", "Casual", "Extra modes", "Tournaments", "Private and custom", "Other"}));
    // One tournament kind left out by hand.
    tree->topLevelItem(3)->setExpanded(true);
    // Taking one playlist out leaves the group half ticked. From here on it no longer counts as a
    // whole group, so the summary below names the remaining playlist, "Tournament", instead of
    // "Tournaments".
    tree->topLevelItem(3)->child(1)->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(tree->topLevelItem(3)->checkState(0), Qt::PartiallyChecked);
    ScreenshotWithPopup(Popup().Frame()->window(), chooser, "playret_playlist_chooser");
    chooser->findChild<QPushButton*>("okButton")->click();
    testing::ProcessPending();
    EXPECT_EQ(playlists->SummaryText().toStdString(), "Ranked, Tournament");

    // The modes are 0 for keep all, 1 for the newest files and 2 for the last days; the number
    // field appears with mode 1.
    keep->Mode()->setCurrentIndex(1);
    EXPECT_TRUE(keep->Count()->isVisibleTo(keep));
    keep->Count()->setValue(50);
    Screenshot(Popup().Frame(), "playret_popup_folder");
    EXPECT_FALSE(ui.config->StorageSettings.Get()[static_cast<size_t>(folder)]->Playlists.has_value())
        << "nothing is stored before saving";

    Popup().SaveButton()->click();
    testing::Answer(testing::OpenMessageBox(), "okButton");
    const config::StoragePtr saved = ui.config->StorageSettings.Get()[static_cast<size_t>(folder)];
    // The numbers are stored in the order of the chooser's groups: the seven ranked ones first,
    // then 22, the one tournament kind still ticked. 34 is gone.
    EXPECT_EQ(saved->Playlists, (std::vector<int>{10, 11, 13, 27, 28, 29, 30, 22}));
    // Newest and Days exclude each other: the one that is not chosen is stored as 0.
    EXPECT_EQ(saved->Keep, (config::StorageKeep{.Newest = 50, .Days = 0}));

    // A web storage chooses playlists too, but keeps no files.
    Popup().Select(web);
    EXPECT_TRUE(Popup().EditForm()->isRowVisible(playlists));
    EXPECT_FALSE(Popup().EditForm()->isRowVisible(keep));
    // The choice belongs to the folder's record, so the web storage must still show its own,
    // untouched setting.
    EXPECT_EQ(playlists->SummaryText().toStdString(), "All playlists");
    Screenshot(Popup().Frame(), "playret_popup_web");
    Popup().Select(IndexOf("Zandor"));
    EXPECT_FALSE(playlists->isEnabled()) << "the primary storage cannot be changed";

    // The saved choice comes back; the last days replace the newest, and a folder turned into a web
    // storage hides its rule.
    Popup().Select(folder);
    EXPECT_EQ(playlists->SummaryText().toStdString(), "Ranked, Tournament");
    EXPECT_EQ(keep->Mode()->currentIndex(), 1);
    EXPECT_EQ(keep->Count()->value(), 50);
    // Switching the mode replaces the number, so the 50 files of the old rule do not turn into 50
    // days.
    keep->Mode()->setCurrentIndex(2);
    EXPECT_EQ(keep->Count()->value(), 90) << "a days rule starts at 90";
    keep->Count()->setValue(30);
    Popup().SaveButton()->click();
    testing::Answer(testing::OpenMessageBox(), "okButton");
    EXPECT_EQ(ui.config->StorageSettings.Get()[static_cast<size_t>(folder)]->Keep,
              (config::StorageKeep{.Newest = 0, .Days = 30}));
    Popup().Info().storageTypeSelect->setCurrentText("Website");
    EXPECT_FALSE(Popup().EditForm()->isRowVisible(keep));

    // Back to all playlists and keeping everything: both leave the record.
    Popup().Select(web);
    Popup().Select(folder);
    playlists->ChooseButton()->click();
    testing::ProcessPending();
    playlists->Chooser()->findChild<QRadioButton*>("allPlaylists")->click();
    // The choice in the dialog reaches the row with OK, and the record only with Save below.
    playlists->Chooser()->findChild<QPushButton*>("okButton")->click();
    keep->Mode()->setCurrentIndex(0);
    Popup().SaveButton()->click();
    testing::Answer(testing::OpenMessageBox(), "okButton");
    // Going back to the defaults removes both values instead of storing an empty list, which would
    // mean no playlist at all.
    EXPECT_FALSE(ui.config->StorageSettings.Get()[static_cast<size_t>(folder)]->Playlists.has_value());
    EXPECT_FALSE(ui.config->StorageSettings.Get()[static_cast<size_t>(folder)]->Keep.has_value());
}

} // namespace
} // namespace orbisend::ui
