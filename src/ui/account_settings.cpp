/*
 * Shows the configured accounts in a list and passes the user's choices on to the account manager.
 * Rows are addressed by their position in the id-sorted account list, which is rebuilt from the
 * configuration on demand, so the highlighted index is the only selection state kept here. After a
 * change the labels, buttons and list are read afresh from the manager instead of being patched.
 * Deletion runs as a background task, and a flag blocks a second one until its completion callback
 * has redrawn the list.
 */
#include "ui/account_settings.h"

#include <algorithm>
#include <stop_token>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/accounts/account.h"
#include "core/common/logger.h"
#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "ui/dialogs.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/tasks.h"

namespace orbisend::ui {

namespace {

QString nameOf(const std::shared_ptr<accounts::Account>& account)
{
    return account ? QString::fromStdString(account->AccountName()) : QString();
}

// Compares ids, not pointers. Two null pointers do not count as the same account, so "none
// selected" never matches a missing row.
bool sameAccount(const std::shared_ptr<accounts::Account>& a, const std::shared_ptr<accounts::Account>& b)
{
    return a && b && a->Id() == b->Id();
}

} // namespace

// The frame must not be null, since it is used during construction to reach the configuration and
// the account manager. The manager itself may be null; the labels then read "None".
AccountSettingsPopup::AccountSettingsPopup(ui::Popup* framePopup, TaskRunner* taskRunner)
    : popup(framePopup)
    , tasks(taskRunner)
{
    FuncDebug();
    // Without a runner from the caller the popup owns one, and tasks points at it, so later code
    // need not know which case applies.
    if (tasks == nullptr) {
        ownTasks = std::make_unique<TaskRunner>();
        tasks = ownTasks.get();
    }
    setObjectName("accountSettings");

    currentSelectedLabel = PlainLabel({}, this);
    currentSelectedLabel->setObjectName("selectedLabel");
    currentUnusedLabel = PlainLabel({}, this);
    currentUnusedLabel->setObjectName("unusedLabel");
    for (QLabel* label : {currentSelectedLabel, currentUnusedLabel}) {
        label->setAlignment(Qt::AlignCenter);
        SetBold(label);
    }
    updateLabels();

    btnAdd = new QPushButton(RoleIcon(IconRole::Add), tr("Add Account"), this);
    btnAdd->setObjectName("addButton");
    btnSetSelected = new QPushButton(RoleIcon(IconRole::Confirm), tr("Select"), this);
    btnSetSelected->setObjectName("selectButton");
    SetEmphasis(btnSetSelected, Emphasis::Primary);
    btnUnsetUnused = new QPushButton(RoleIcon(IconRole::Confirm), tr("Unset Unused"), this);
    btnUnsetUnused->setObjectName("unsetUnusedButton");
    SetEmphasis(btnUnsetUnused, Emphasis::Warning);
    btnSetUnused = new QPushButton(RoleIcon(IconRole::Confirm), tr("Set Unused"), this);
    btnSetUnused->setObjectName("setUnusedButton");
    SetEmphasis(btnSetUnused, Emphasis::Warning);
    btnDelete = new QPushButton(RoleIcon(IconRole::Delete), tr("Delete"), this);
    btnDelete->setObjectName("deleteButton");
    SetEmphasis(btnDelete, Emphasis::Danger);
    // Nothing is highlighted yet, and these four act on a highlighted account. "Add Account" needs
    // none and stays enabled.
    for (QPushButton* button : {btnSetSelected, btnUnsetUnused, btnSetUnused, btnDelete}) {
        button->setEnabled(false);
    }
    connect(btnAdd, &QPushButton::clicked, this, &AccountSettingsPopup::onAddAccountBtn);
    connect(btnSetSelected, &QPushButton::clicked, this, &AccountSettingsPopup::onSetSelectedBtn);
    connect(btnSetUnused, &QPushButton::clicked, this, &AccountSettingsPopup::onSetUnusedBtn);
    connect(btnUnsetUnused, &QPushButton::clicked, this, &AccountSettingsPopup::onUnsetUnusedBtn);
    connect(btnDelete, &QPushButton::clicked, this, &AccountSettingsPopup::onDeleteAccountBtn);

    list = new QListWidget(this);
    list->setObjectName("accountList");
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setUniformItemSizes(true);
    // The first fill below comes after this connection, so signals it raises do reach
    // onListSelection, where the syncing flag discards them.
    connect(list, &QListWidget::itemSelectionChanged, this, &AccountSettingsPopup::onListSelection);
    refreshList();

    auto* top = new QVBoxLayout;
    top->addWidget(currentSelectedLabel);
    top->addWidget(currentUnusedLabel);
    top->addWidget(HorizontalSeparator(this));

    auto* firstRow = new QHBoxLayout;
    firstRow->addWidget(btnAdd);
    firstRow->addStretch(1);
    firstRow->addWidget(btnDelete);
    auto* secondRow = new QHBoxLayout;
    secondRow->addWidget(btnSetSelected);
    secondRow->addStretch(1);
    secondRow->addWidget(btnSetUnused);
    secondRow->addStretch(1);
    secondRow->addWidget(btnUnsetUnused);
    auto* bottom = new QVBoxLayout;
    bottom->addWidget(HorizontalSeparator(this));
    bottom->addLayout(firstRow);
    bottom->addLayout(secondRow);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(list, 1);
    layout->addLayout(bottom);

    popup->SetContent(this);
    popup->SetPanelSize(QSize(350, 450));
}

// Out of line for the runner's type. A runner of its own joins its task before the widgets go.
AccountSettingsPopup::~AccountSettingsPopup() = default;

// Defines the row order of the list: position i here is row i there. refreshList, highlighted and
// onAddAccountBtn all depend on that, so a change to the sorting or filtering must stay in this
// one place. Null entries are dropped, which lets callers use the pointers unchecked.
std::vector<std::shared_ptr<accounts::Account>> AccountSettingsPopup::getAllAccounts() const
{
    std::vector<std::shared_ptr<accounts::Account>> all;
    for (const auto& [id, account] : popup->AppConfig().AccountSettings.Get()) {
        if (account) {
            all.push_back(account);
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->Id() < b->Id(); });
    return all;
}

// The index is checked against a fresh account list, because accounts may have gone since the row
// was clicked. With two accounts left, an index of 2 gives null instead of reading past the end.
std::shared_ptr<accounts::Account> AccountSettingsPopup::highlighted() const
{
    const auto all = getAllAccounts();
    if (selectedIndex < 0 || static_cast<size_t>(selectedIndex) >= all.size()) {
        return nullptr;
    }
    return all[static_cast<size_t>(selectedIndex)];
}

void AccountSettingsPopup::updateLabels()
{
    manager::AccountManager* manager = popup->AccountManager();
    const auto selected = manager ? manager->GetSelected() : nullptr;
    const auto unused = manager ? manager->GetUnused() : nullptr;
    currentSelectedLabel->setText(tr("Selected Account: ") + (selected ? nameOf(selected) : tr("None")));
    currentUnusedLabel->setText(tr("Unused Account: ") + (unused ? nameOf(unused) : tr("None")));
}

// Without a highlighted account all four buttons are off. Otherwise "Select" is off for the
// account already selected, and exactly one of "Set Unused" and "Unset Unused" is on.
void AccountSettingsPopup::updateBtnStates()
{
    const auto account = highlighted();
    if (!account) {
        for (QPushButton* button : {btnSetSelected, btnSetUnused, btnUnsetUnused, btnDelete}) {
            button->setEnabled(false);
        }
        return;
    }
    manager::AccountManager* manager = popup->AccountManager();
    const auto selected = manager ? manager->GetSelected() : nullptr;
    const auto unused = manager ? manager->GetUnused() : nullptr;
    btnSetSelected->setEnabled(!sameAccount(selected, account));
    const bool isUnused = sameAccount(unused, account);
    btnSetUnused->setEnabled(!isUnused);
    btnUnsetUnused->setEnabled(isUnused);
    // Highlighting another row during a deletion runs this method again, so the flag is needed
    // here to keep the button off until the task is done.
    btnDelete->setEnabled(!isDeleting);
}

// Rebuilds the rows from scratch and puts the highlight back on the same index, not on the same
// account. Callers that change which accounts exist must therefore reset or move the highlight
// themselves.
void AccountSettingsPopup::refreshList()
{
    manager::AccountManager* manager = popup->AccountManager();
    const auto selected = manager ? manager->GetSelected() : nullptr;
    const auto unused = manager ? manager->GetUnused() : nullptr;
    // Clearing the list and setting the row both emit selection signals. Unguarded, the clear
    // would set selectedIndex to -1 and the highlight could not be restored below.
    isSyncingList = true;
    list->clear();
    for (const auto& account : getAllAccounts()) {
        const bool isSelected = sameAccount(selected, account);
        const bool isUnused = sameAccount(unused, account);
        QString text = nameOf(account);
        if (isSelected && isUnused) {
            text += " (Selected & Unused)";
        } else if (isSelected) {
            text += " (Selected)";
        } else if (isUnused) {
            text += " (Unused)";
        }
        // Passing the list as parent appends the item and makes the list its owner.
        auto* item = new QListWidgetItem(text, list);
        // Uploads of a signed-out account stop until it signs in again: say so where accounts are chosen.
        if (account->Player && account->Player->SignedOut()) {
            item->setText(text + tr(" — signed out"));
            item->setForeground(ErrorColor(list->palette()));
            item->setToolTip(tr("Signed out of Epic: select this account and sign in again in the main window"));
        }
    }
    // After the list has shrunk the index may lie past the end; then no row is highlighted.
    if (selectedIndex >= 0 && selectedIndex < list->count()) {
        list->setCurrentRow(selectedIndex);
    }
    isSyncingList = false;
}

void AccountSettingsPopup::Show()
{
    FuncDebug();
    updateLabels();
    if (!list->selectedItems().isEmpty()) {
        list->clearSelection(); // runs onUnselected
    }
    // Called directly as well, because no signal comes when no row was selected while
    // selectedIndex may still hold an old value. It has to precede refreshList, which would
    // otherwise restore that row.
    onUnselected();
    refreshList();
    Reload();
    popup->Show();
}

// Leaves the rows alone, so handlers that change an account's marks also call refreshList.
void AccountSettingsPopup::Reload()
{
    updateLabels();
    updateBtnStates();
}

// Turns the list's signal into an index. Single selection mode means the first selected item is
// the only one.
void AccountSettingsPopup::onListSelection()
{
    if (isSyncingList) {
        return;
    }
    const auto rows = list->selectedItems();
    if (rows.isEmpty()) {
        onUnselected();
    } else {
        onSelected(list->row(rows.front()));
    }
}

void AccountSettingsPopup::onSelected(int index)
{
    selectedIndex = index;
    updateBtnStates();
}

void AccountSettingsPopup::onUnselected()
{
    selectedIndex = -1;
    updateBtnStates();
}

// The highlight survives the refresh, so the user sees "(Selected)" appear on the same row, with
// "Select" now disabled.
void AccountSettingsPopup::onSetSelectedBtn()
{
    FuncDebug();
    if (const auto account = highlighted(); account && popup->AccountManager()) {
        popup->AccountManager()->SetSelected(account->Id());
    }
    Reload();
    refreshList();
}

void AccountSettingsPopup::onSetUnusedBtn()
{
    FuncDebug();
    if (const auto account = highlighted(); account && popup->AccountManager()) {
        popup->AccountManager()->SetUnused(account->Id());
    }
    Reload();
    refreshList();
}

// Passing -1 clears the unused account whichever row is highlighted; the highlight only decides
// whether the button can be clicked.
void AccountSettingsPopup::onUnsetUnusedBtn()
{
    FuncDebug();
    if (popup->AccountManager()) {
        popup->AccountManager()->SetUnused(-1);
    }
    Reload();
    refreshList();
}

void AccountSettingsPopup::onAddAccountBtn()
{
    FuncDebug();
    manager::AccountManager* manager = popup->AccountManager();
    if (!manager) {
        return;
    }
    const auto added = manager->Add();
    // Read after the add so that it includes the new account, whose row follows from its id: added
    // as 2 beside 1 and 3, it lands in row 1.
    const auto all = getAllAccounts();
    // The new row has to exist before it can be made current in the loop.
    refreshList();
    for (size_t i = 0; i < all.size(); ++i) {
        // If the manager returned null, this matches no entry, so added is never dereferenced and
        // the selection stays as it was.
        if (sameAccount(all[i], added)) {
            list->setCurrentRow(static_cast<int>(i)); // runs onSelected
            manager->SetSelected(added->Id());
            break;
        }
    }
    Reload();
    // The first refresh ran before the new account was selected; this one moves the "(Selected)"
    // mark to it.
    refreshList();
}

void AccountSettingsPopup::onDeleteAccountBtn()
{
    FuncDebug();
    const auto account = highlighted();
    if (!account) {
        return;
    }
    // At least one account has to remain, so with a single account the user gets a message instead
    // of the confirmation.
    if (getAllAccounts().size() < 2) {
        Inform(popup, tr("Impossible action"), tr("You cannot delete the last remaining account."));
        return;
    }
    // The id is kept instead of the row, so the confirmed deletion hits the account named in the
    // question even if the highlight or the row order changes meanwhile.
    const std::int64_t id = account->Id();
    Confirm(popup,
            tr("Delete"),
            tr("Are you sure you want to delete the account '%1'?").arg(nameOf(account)),
            tr("Delete"),
            [this, id] {
                manager::AccountManager* manager = popup->AccountManager();
                // Checked again on confirmation, since a deletion may have started after the
                // question was opened.
                if (manager == nullptr || isDeleting) {
                    return;
                }
                // The account manager serialises its changes, so the deletion may run beside the
                // UI thread; the list keeps the account until it is gone.
                isDeleting = true;
                updateBtnStates();
                // The task holds the plain manager pointer, so the manager must outlive it. The
                // stop token is ignored: once started, the call to Delete is not interrupted from
                // here.
                tasks->Start(
                    this,
                    [manager, id](std::stop_token) { manager->Delete(id); },
                    [this] {
                        isDeleting = false;
                        Reload();
                        // The old index must go before the list is rebuilt. After deleting row 1
                        // of 0, 1 and 2, index 1 would mean the former row 2, and the highlight
                        // would jump to an account the user never chose.
                        list->clearSelection();
                        onUnselected();
                        refreshList();
                    });
            });
}

// The constructor already installs the new widget as the popup's content and sets the panel size,
// so the caller only has to call Show.
AccountSettingsPopup* NewAccountSettingsPopup(Popup* popup, TaskRunner* tasks)
{
    return new AccountSettingsPopup(popup, tasks);
}

} // namespace orbisend::ui
