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

// Lists the configured accounts by profile id (with " (Selected)", " (Unused)" or
// " (Selected & Unused)") and asks the account manager to add, select, mark unused and delete them.
// Highlighting a row only decides which buttons are enabled; each Show starts with no highlight.
class AccountSettingsPopup final : public QWidget
{
    Q_OBJECT

public:
    explicit AccountSettingsPopup(Popup* popup);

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
};

AccountSettingsPopup* NewAccountSettingsPopup(Popup* popup);

} // namespace orbisend::ui
