#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <QString>
#include <QWidget>

#include "core/config/storage_config.h"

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

class Popup;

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
};

// Edits the storage list: the storages by name on the left (in the error colour while "Send Replay" is
// off), a form for the highlighted one on the right whose rows and inputs follow the storage's type, its
// check boxes and whether it is built in. The shown storage is remembered in SelectedStorageId. Stored
// records are shared read-only snapshots: a change puts an edited copy in the record's place and saves,
// and a failed save is shown instead of "Success".
class StorageSettingsPopup final : public QWidget
{
    Q_OBJECT

public:
    explicit StorageSettingsPopup(Popup* popup);

    void Show();
    ui::Popup* Frame() const { return popup; }

    // For tests and screenshots.
    const StorageInfoContainer& Info() const { return infoContainer; }
    QFormLayout* EditForm() const { return editForm; }
    QListWidget* List() const { return list; }
    QPushButton* SaveButton() const { return btnSave; }
    QPushButton* DeleteButton() const { return btnDelete; }
    QPushButton* AddButton() const { return btnAdd; }
    const config::StorageConfig& CurrentWebsite() const { return currentWebsite; }
    // Highlights a storage as a click on its row does; -1 removes the highlight.
    void Select(int index);

private:
    void createInfoContainer();
    void onSelected(int index);
    void onUnselected();
    void reload();
    void reloadShow();
    void reloadEnable();
    bool offersMatchData() const;
    void refreshList();
    void onSaveBtn();
    void onAddStorageBtn();
    void onDeleteStorageBtn();
    void addStorage(const QString& name);
    void onListSelection();
    int selectedIndex() const;

    ui::Popup* popup;
    config::StorageConfig currentWebsite;
    StorageInfoContainer infoContainer;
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
};

StorageSettingsPopup* NewStorageSettingsPopup(Popup* popup);

// The URI Params text of a storage: one "key=value" line per entry, without a trailing newline.
QString URIParamsText(const std::optional<std::map<std::string, std::string>>& params);
// Lines split at their first "=", both parts trimmed; lines without "=" or with an empty key are skipped
// and a later key replaces an earlier one.
std::map<std::string, std::string> ParseURIParams(const QString& text);
// Why a new storage cannot have this name, or empty when it can.
QString NewStorageNameProblem(const QString& name, const config::StorageList& storages);

} // namespace orbisend::ui
