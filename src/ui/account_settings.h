#pragma once

#include <memory>
#include <vector>

#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;

namespace orbisend::accounts {
class Account;
}

namespace orbisend::ui {

class Popup;
class TaskRunner;

// Lists the configured accounts by profile id (with " (Selected)", " (Unused)" or
// " (Selected & Unused)", and " — signed out" for an account known to be signed out) and asks the account manager to
// add, select, mark unused and delete them. Highlighting a row only decides which buttons are enabled; each Show starts
// with no highlight.
//
// Deleting signs the account out, which removes its token files and its automated browser's profile
// folder: that runs on a background task of `tasks` (the window's, so that quitting waits for it; the
// popup's own when none is given), with "Delete" disabled until the list shows the outcome.
class AccountSettingsPopup final : public QWidget
{
    Q_OBJECT

public:
    explicit AccountSettingsPopup(Popup* popup, TaskRunner* tasks = nullptr);
    ~AccountSettingsPopup() override;

    // Refreshes labels, list and buttons, drops the highlight and shows the frame.
    void Show();
    // Refreshes the labels and the button states.
    void Reload();
    ui::Popup* Frame() const { return popup; }

    // For tests and screenshots.
    QLabel* SelectedLabel() const { return currentSelectedLabel; }
    QLabel* UnusedLabel() const { return currentUnusedLabel; }
    QListWidget* List() const { return list; }
    QPushButton* AddButton() const { return btnAdd; }
    QPushButton* SelectButton() const { return btnSetSelected; }
    QPushButton* UnsetUnusedButton() const { return btnUnsetUnused; }
    QPushButton* SetUnusedButton() const { return btnSetUnused; }
    QPushButton* DeleteButton() const { return btnDelete; }
    int SelectedIndex() const { return selectedIndex; }
    // A deletion is running in the background.
    bool IsDeleting() const { return isDeleting; }

private:
    std::vector<std::shared_ptr<accounts::Account>> getAllAccounts() const;
    void updateLabels();
    void updateBtnStates();
    void refreshList();
    void onSelected(int index);
    void onUnselected();
    void onAddAccountBtn();
    void onSetSelectedBtn();
    void onSetUnusedBtn();
    void onUnsetUnusedBtn();
    void onDeleteAccountBtn();
    void onListSelection();
    std::shared_ptr<accounts::Account> highlighted() const;

    ui::Popup* popup;
    int selectedIndex = -1;
    QLabel* currentSelectedLabel = nullptr;
    QLabel* currentUnusedLabel = nullptr;
    QListWidget* list = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnSetSelected = nullptr;
    QPushButton* btnUnsetUnused = nullptr;
    QPushButton* btnSetUnused = nullptr;
    QPushButton* btnDelete = nullptr;
    bool isSyncingList = false;
    bool isDeleting = false;
    std::unique_ptr<TaskRunner> ownTasks;
    TaskRunner* tasks = nullptr;
};

AccountSettingsPopup* NewAccountSettingsPopup(Popup* popup, TaskRunner* tasks = nullptr);

} // namespace orbisend::ui
