#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include <QString>
#include <QWidget>

#include "core/common/error.h"
#include "core/common/ui_queue.h"
#include "core/config/storage_config.h"
#include "core/upload/website.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSplitter;

namespace orbisend::ui {

class KeepRow;
class PlaylistsRow;
class Popup;
class TaskHandle;
class TaskRunner;

// Asks a web storage's service about the account behind the storage's token (its ping). Blocks: runs on a
// background task, and ends early when `stop` is requested.
using AccountCheck =
    std::function<Result<upload::ServiceAccount>(const config::StorageConfig& storage, std::stop_token stop)>;
// The program's check: upload::Website::Account with the transfer limits of an upload.
Result<upload::ServiceAccount> PingAccount(const config::StorageConfig& storage, std::stop_token stop);

struct StorageSettingsOptions
{
    // Where the account checks report back; default the process queue.
    UiQueue uiQueue{};
    // Default PingAccount.
    AccountCheck checkAccount{};
};

// What a ping reply says about the account, one fact a line: "Connected as <name>", the plan, and the
// uploads used and allowed in the last 24 hours and 7 days where the reply has them.
QString AccountText(const upload::ServiceAccount& account);
// The service's own words for a failed check ("401 Unauthorized: invalid API key").
QString CheckFailureText(const Error& error);

// The form's widgets: the title and the inputs, each in a row of `editForm` with its label.
struct StorageInfoContainer
{
    QLabel* titleLabel = nullptr;
    QLineEdit* urlEntry = nullptr;
    QComboBox* storageTypeSelect = nullptr;
    QPlainTextEdit* uriParamsEntry = nullptr;
    QCheckBox* needTokenCheck = nullptr;
    QLineEdit* tokenEntry = nullptr;
    QCheckBox* sendPingCheck = nullptr;
    QLineEdit* pingPathEntry = nullptr;
    QCheckBox* sendReplayCheck = nullptr;
    QLineEdit* replayPathEntry = nullptr;
    QLineEdit* templateNameEntry = nullptr;
    QCheckBox* sendMatchDataCheck = nullptr; // ballchasing only
    // A storage with Send Ping: what the service says about the account, and the button that asks it
    // with the token as typed.
    QWidget* accountRow = nullptr;
    QLabel* accountInfo = nullptr;
    QPushButton* testButton = nullptr;
};

// The ballchasing service's own rows: who can see the uploads, the groups they are sorted into, and
// what kind of key the token is.
struct BallchasingRows
{
    QComboBox* visibilitySelect = nullptr; // "Public", "Unlisted", "Private"
    QCheckBox* groupsCheck = nullptr; // "Sort into groups"
    // The groups: the root's name over the levels under it, chosen in order ("Player / Playlist / Month").
    QWidget* groupsRow = nullptr;
    QLineEdit* groupRootEntry = nullptr;
    QComboBox* groupLevelsSelect = nullptr;
    QLabel* tokenNote = nullptr; // says what a group upload token does
};

// Edits the storage list: the storages by name on the left (in the error colour while "Send Replay" is
// off), a form for the highlighted one on the right whose rows and inputs follow the storage's type, its
// check boxes and whether it is built in. The shown storage is remembered in SelectedStorageId. Stored
// records are shared read-only snapshots: a change puts an edited copy in the record's place and saves,
// and a failed save is shown instead of "Success". For a web storage with Send Ping, opening the popup asks
// the service about the account (on a background task) and "Test" asks again with the typed token.
class StorageSettingsPopup final : public QWidget
{
    Q_OBJECT

public:
    explicit StorageSettingsPopup(Popup* popup, StorageSettingsOptions options = {});
    ~StorageSettingsPopup() override;

    void Show();
    ui::Popup* Frame() const { return popup; }

    // For tests and screenshots.
    const StorageInfoContainer& Info() const { return infoContainer; }
    const BallchasingRows& Ballchasing() const { return ballchasingRows; }
    QFormLayout* EditForm() const { return editForm; }
    QListWidget* List() const { return list; }
    QPushButton* SaveButton() const { return btnSave; }
    QPushButton* DeleteButton() const { return btnDelete; }
    QPushButton* AddButton() const { return btnAdd; }
    const config::StorageConfig& CurrentWebsite() const { return currentWebsite; }
    PlaylistsRow* Playlists() const { return playlistsRow; }
    KeepRow* Keep() const { return keepRow; }
    // Highlights a storage as a click on its row does; -1 removes the highlight.
    void Select(int index);
    // Account checks now running (tests).
    size_t ChecksRunning() const;

private:
    void createInfoContainer();
    void onSelected(int index);
    void onUnselected();
    void reload();
    void reloadShow();
    void reloadEnable();
    bool offersMatchData() const;
    // The ballchasing rows: made once, filled from a record, shown and enabled with the form, read back.
    void createBallchasingRows();
    void loadBallchasingRows(const config::StorageConfig& shown);
    void reloadBallchasingRows();
    void saveBallchasingRows(config::StorageConfig& edited) const;
    bool typedGroupToken() const;
    void refreshList();
    void onSaveBtn();
    void onAddStorageBtn();
    void onDeleteStorageBtn();
    void addStorage(const QString& name);
    void onListSelection();
    int selectedIndex() const;
    bool showsAccount() const;
    // Asks the service about the account of `storage` and shows the answer, if the form still shows the
    // same storage then.
    void checkAccount(config::StorageConfig storage);
    void onTestBtn();
    void clearAccount();
    // The "Playlists" and "Keep" rows: made, filled from a record, shown as the record's kind allows, and
    // stored into the edited record.
    void createChoiceRows();
    void loadChoiceRows(const config::StorageConfig& storage);
    void reloadChoiceRows();
    void storeChoiceRows(config::StorageConfig& edited) const;

    ui::Popup* popup;
    config::StorageConfig currentWebsite;
    StorageInfoContainer infoContainer;
    BallchasingRows ballchasingRows;
    QPushButton* btnDelete = nullptr;
    QPushButton* btnSave = nullptr;
    QPushButton* btnAdd = nullptr;
    QListWidget* list = nullptr;
    QSplitter* split = nullptr;
    QWidget* leftPanel = nullptr;
    QWidget* detailPanel = nullptr;
    QFormLayout* editForm = nullptr;
    QScrollArea* formScroll = nullptr;
    bool isSyncingList = false;
    StorageSettingsOptions options;
    unsigned accountSerial = 0;
    std::shared_ptr<TaskHandle> accountTask;
    PlaylistsRow* playlistsRow = nullptr;
    KeepRow* keepRow = nullptr;
    // Declared last: destroyed first, so no check reports to a half-destroyed popup.
    std::unique_ptr<TaskRunner> tasks;
};

StorageSettingsPopup* NewStorageSettingsPopup(Popup* popup, StorageSettingsOptions options = {});

// The URI Params text of a storage: one "key=value" line per entry, without a trailing newline.
QString URIParamsText(const std::optional<std::map<std::string, std::string>>& params);
// Lines split at their first "=", both parts trimmed; lines without "=" or with an empty key are skipped
// and a later key replaces an earlier one.
std::map<std::string, std::string> ParseURIParams(const QString& text);
// Why a new storage cannot have this name, or empty when it can.
QString NewStorageNameProblem(const QString& name, const config::StorageList& storages);

} // namespace orbisend::ui
