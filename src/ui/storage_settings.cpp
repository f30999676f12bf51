/*
 * Builds and runs the storage settings form: a list of storages on the left, the fields of the
 * selected one on the right. onSelected loads a stored record into currentWebsite and the widgets.
 * The type box and the switches write their changes to that working copy and call reload(), which
 * decides what is visible and enabled. Edited fields reach the configuration only when onSaveBtn
 * reads the widgets and swaps in a new record. Account checks run as background tasks, and
 * accountSerial tells whether an answer still belongs to what is on show.
 */
#include "ui/storage_settings.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include "core/common/logger.h"
#include "core/config/app_config.h"
#include "core/upload/ballchasing.h"
#include "ui/dialogs.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/storage_choice_rows.h"
#include "ui/tasks.h"

namespace orbisend::ui {

namespace {

const QString kWebsite = QStringLiteral("Website");

// Every row of the form that shows or enables with the storage.
std::array<QWidget*, 11> FormRows(const StorageInfoContainer& info)
{
    // The Account, Playlists, Keep and ballchasing rows are not listed, because reloadShow,
    // reloadChoiceRows and reloadBallchasingRows set them by rules of their own. A plain new row
    // belongs here, or it will not be shown and enabled again after a rule has hidden or disabled
    // it.
    return {info.sendReplayCheck,
            info.replayPathEntry,
            info.templateNameEntry,
            info.sendMatchDataCheck,
            info.urlEntry,
            info.storageTypeSelect,
            info.needTokenCheck,
            info.tokenEntry,
            info.sendPingCheck,
            info.pingPathEntry,
            info.uriParamsEntry};
}

// The rows only a web storage has: a folder hides and disables them.
std::array<QWidget*, 6> WebOnlyRows(const StorageInfoContainer& info)
{
    // The type box is left out, since it is what turns a folder back into a website.
    return {info.urlEntry,
            info.uriParamsEntry,
            info.needTokenCheck,
            info.tokenEntry,
            info.sendPingCheck,
            info.pingPathEntry};
}

// Serves both as the label in the type box and as the text compared when the choice is read back,
// so the label and the comparisons have to use the same constant.
const QString kFileSystem = QStringLiteral("File System");

// A function rather than a constant, so that the translation is looked up at each call; a constant
// at this level would be set before main() could install a translator.
QString kGroupTokenNote() { return QObject::tr("Group upload token: uploads go to its group"); }

// The visibility choices, in the order shown, with the value the upload names.
constexpr std::array<std::pair<const char*, const char*>, 3> kVisibilities = {
    {{"Public", "public"}, {"Unlisted", "unlisted"}, {"Private", "private"}}};
// The group levels, in the order first offered.
constexpr std::array<std::string_view, 3> kDefaultLevels = {
    config::kGroupLevelPlayer, config::kGroupLevelPlaylist, config::kGroupLevelMonth};

// Every order of every choice of levels, the fullest first: all three, then two, then one, then none.
std::vector<std::vector<std::string>> LevelOrders()
{
    // Takes the first `size` entries of each permutation of the three levels, for size 3, 2, 1 and
    // 0. Shorter prefixes repeat, which `seen` filters out: with size 1 the six permutations give
    // each level twice. The result is 6 + 6 + 3 + 1 = 16 orders, and the first is player,
    // playlist, month, which the form relies on as its default at index 0.
    std::vector<std::vector<std::string>> orders;
    for (size_t size = kDefaultLevels.size() + 1; size-- > 0;) {
        // next_permutation() visits all orders only when it starts from the sorted one, so this is
        // set afresh for each size.
        std::array<size_t, 3> at = {0, 1, 2};
        std::set<std::vector<std::string>> seen;
        do {
            std::vector<std::string> levels;
            for (size_t i = 0; i < size; ++i) {
                levels.emplace_back(kDefaultLevels[at[i]]);
            }
            if (seen.insert(levels).second) {
                orders.push_back(std::move(levels));
            }
        } while (std::next_permutation(at.begin(), at.end()));
    }
    return orders;
}

// "Player / Playlist / Month"; "(only the root)" for none.
QString LevelsText(const std::vector<std::string>& levels)
{
    QStringList names;
    for (const std::string& level : levels) {
        names << (level == config::kGroupLevelPlayer     ? QObject::tr("Player")
                  : level == config::kGroupLevelPlaylist ? QObject::tr("Playlist")
                                                         : QObject::tr("Month"));
    }
    return names.isEmpty() ? QObject::tr("(only the root)") : names.join(" / ");
}

// "player,playlist,month": what a choice stands for.
QString LevelsData(const std::vector<std::string>& levels)
{
    // The joined text is stored as item data in the levels box. loadBallchasingRows finds a choice
    // by it and saveBallchasingRows splits it again, so the separator must be the same in all
    // three places.
    QStringList names;
    for (const std::string& level : levels) {
        names << QString::fromStdString(level);
    }
    return names.join(',');
}

// Scrolling the form must not turn a drop-down the pointer happens to pass over.
class WheelGuard final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        // A box with the focus still takes the wheel, since the user has clicked or tabbed into
        // it. For the others, returning true keeps the event from the box, and ignoring it lets Qt
        // pass it on to the parent widgets.
        if (event->type() == QEvent::Wheel && widget != nullptr && !widget->hasFocus()) {
            event->ignore(); // the scroll area gets it instead
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

QString fromStd(const std::string& text) { return QString::fromStdString(text); }
std::string toStd(const QString& text) { return text.toStdString(); }

// "3 of 20", "3", "at most 20", or empty when the reply says nothing.
QString usage(int used, int max)
{
    // A negative number stands for one the service did not give, while 0 is a real value: a used
    // count of 0 with a limit of 20 gives "0 of 20".
    if (used >= 0 && max >= 0) {
        return QObject::tr("%1 of %2").arg(used).arg(max);
    }
    if (used >= 0) {
        return QString::number(used);
    }
    if (max >= 0) {
        return QObject::tr("at most %1").arg(max);
    }
    return {};
}

} // namespace

Result<upload::ServiceAccount> PingAccount(const config::StorageConfig& storage, std::stop_token stop)
{
    // Blocks until the service answers, a time limit passes or the stop token fires, so it belongs
    // on a background task. The website object gets its own copy of the storage and shares nothing
    // with the caller.
    upload::StorageOptions options;
    options.limits.stop = stop;
    // A ping is a small request: a service that does not answer soon is reported, not waited for.
    options.limits.total = std::chrono::seconds(30);
    options.limits.connect = std::chrono::seconds(15);
    upload::Website website(std::make_shared<const config::StorageConfig>(storage), options);
    return website.Account();
}

QString AccountText(const upload::ServiceAccount& account)
{
    QStringList lines;
    lines << (account.name.empty() ? QObject::tr("Connected")
                                   : QObject::tr("Connected as %1").arg(fromStd(account.name)));
    if (!account.plan.empty()) {
        lines << QObject::tr("Plan: %1").arg(fromStd(account.plan));
    }
    // Adds a line only when at least one of the two numbers is known. The quota note needs a known
    // limit: 20 used of 20 gives "20 of 20 (quota reached)", while an unknown use of -1 stays
    // below any limit and gets no note.
    const auto window = [&](const QString& label, int used, int max) {
        const QString text = usage(used, max);
        if (!text.isEmpty()) {
            lines << label.arg(text) + (max >= 0 && used >= max ? QObject::tr(" (quota reached)") : QString());
        }
    };
    window(QObject::tr("Uploads, 24 h: %1"), account.usedDay, account.maxDay);
    window(QObject::tr("Uploads, 7 days: %1"), account.usedWeek, account.maxWeek);
    return lines.join('\n');
}

QString CheckFailureText(const Error& error)
{
    // The error's own reason comes first. Without one, the chain of causes is followed to its end,
    // because the innermost error tells what went wrong and the outer ones add only context.
    if (!error.Reason().empty()) {
        return fromStd(error.Reason());
    }
    const Error* innermost = &error;
    while (innermost->Cause() != nullptr) {
        innermost = innermost->Cause();
    }
    return fromStd(innermost->Text());
}

QString URIParamsText(const std::optional<std::map<std::string, std::string>>& params)
{
    QString text;
    if (params) {
        // The map yields the keys in sorted order, so lines typed in another order come back
        // sorted after a save. The trim at the end takes off the last line break.
        for (const auto& [key, value] : *params) {
            text += fromStd(key) + "=" + fromStd(value) + "\n";
        }
    }
    return text.trimmed();
}

// The reverse of URIParamsText. Each line is split at its first "=", so "filter=a=b" gives the key
// "filter" with the value "a=b", and "key=" gives an empty value. Lines without "=" or with a
// blank key are dropped without a message, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseURIParams(const QString& text)
{
    std::map<std::string, std::string> params;
    for (const QString& line : text.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals < 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        if (key.isEmpty()) {
            continue;
        }
        params[toStd(key)] = toStd(line.mid(equals + 1).trimmed());
    }
    return params;
}

// Returns the first problem found, or an empty string when the name can be used. The dialog shows
// the text as it stands.
QString NewStorageNameProblem(const QString& name, const config::StorageList& storages)
{
    if (name.trimmed().isEmpty()) {
        return QObject::tr("Please enter a name for the storage.");
    }
    if (name.contains('/')) {
        return QObject::tr("A storage name cannot contain \"/\".");
    }
    // The limit counts UTF-8 bytes, not letters: a name of ten "é" takes 20 bytes.
    if (name.toUtf8().size() > static_cast<qsizetype>(config::kMaxStorageNameBytes)) {
        return QObject::tr("A storage name can have at most %1 bytes.").arg(config::kMaxStorageNameBytes);
    }
    if (config::FindStorage(storages, toStd(name)) != nullptr) {
        return QObject::tr("A storage with this name already exists.");
    }
    return {};
}

// The order of construction matters. The fallbacks for the queue and the account check are filled
// in before the task runner takes the queue, and both buttons exist before createInfoContainer
// connects handlers that end in reload(), which enables them. The list is filled last, followed by
// the storage that was selected in the configuration.
StorageSettingsPopup::StorageSettingsPopup(ui::Popup* framePopup, StorageSettingsOptions popupOptions)
    : popup(framePopup)
    , options(std::move(popupOptions))
{
    FuncDebug();
    setObjectName("storageSettings");
    if (!options.uiQueue) {
        options.uiQueue = ProcessUiQueue();
    }
    if (!options.checkAccount) {
        options.checkAccount = PingAccount;
    }
    tasks = std::make_unique<TaskRunner>(options.uiQueue);

    btnSave = new QPushButton(RoleIcon(IconRole::Save), tr("Save Changes"));
    btnSave->setObjectName("saveButton");
    SetEmphasis(btnSave, Emphasis::Primary);
    // Both buttons start disabled; reloadEnable turns them on once a storage is loaded.
    btnSave->setEnabled(false);
    connect(btnSave, &QPushButton::clicked, this, &StorageSettingsPopup::onSaveBtn);

    btnDelete = new QPushButton(RoleIcon(IconRole::Delete), tr("Delete this storage"));
    btnDelete->setObjectName("deleteButton");
    SetEmphasis(btnDelete, Emphasis::Danger);
    btnDelete->setEnabled(false);
    connect(btnDelete, &QPushButton::clicked, this, &StorageSettingsPopup::onDeleteStorageBtn);

    createInfoContainer();

    // Detail panel: title over a separator, the form scrolling in the middle, the buttons at the bottom.
    detailPanel = new QWidget;
    auto* detail = new QVBoxLayout(detailPanel);
    // Only the splitter's side gets an edge, so that the popup fits the window's width.
    detail->setContentsMargins(6, 0, 0, 0);
    detail->addWidget(infoContainer.titleLabel);
    detail->addWidget(HorizontalSeparator());
    auto* formWidget = new QWidget;
    formWidget->setLayout(editForm);
    formScroll = new QScrollArea;
    formScroll->setObjectName("formScroll");
    formScroll->setWidgetResizable(true);
    formScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    formScroll->setFrameShape(QFrame::NoFrame);
    formScroll->setWidget(formWidget);
    detail->addWidget(formScroll, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnSave);
    buttons->addWidget(btnDelete);
    detail->addLayout(buttons);

    list = new QListWidget;
    list->setObjectName("storageList");
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(list, &QListWidget::itemSelectionChanged, this, &StorageSettingsPopup::onListSelection);

    btnAdd = new QPushButton(RoleIcon(IconRole::Add), tr("Add a storage"));
    btnAdd->setObjectName("addButton");
    connect(btnAdd, &QPushButton::clicked, this, &StorageSettingsPopup::onAddStorageBtn);

    leftPanel = new QWidget;
    auto* left = new QVBoxLayout(leftPanel);
    left->setContentsMargins(0, 0, 0, 0);
    left->addWidget(list, 1);
    left->addWidget(btnAdd);

    split = new QSplitter(Qt::Horizontal, this);
    split->addWidget(leftPanel);
    split->addWidget(detailPanel);
    split->setChildrenCollapsible(false);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 7);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split);

    popup->SetContent(this);
    popup->SetPanelSize(QSize(650, 350));
    // The divider at 0.3 of the width.
    split->setSizes({195, 455});

    // The rows must be in the list before onSelected marks one of them. A stored index that no
    // longer fits the list is handled there and ends as no selection.
    refreshList();
    onSelected(static_cast<int>(popup->AppConfig().BehaviorConfig.SelectedStorageId.Get()));
}

StorageSettingsPopup::~StorageSettingsPopup()
{
    // A ping in flight ends with its stop token; the runner joins it before the widgets go.
    tasks.reset();
}

// Creates the widgets first, then the form rows, and connects the handlers last, because the
// handlers call reload(), which touches the choice rows and the ballchasing rows as well. Setting
// a widget before that point runs no handler.
void StorageSettingsPopup::createInfoContainer()
{
    auto& info = infoContainer;
    info.titleLabel = PlainLabel(tr("Select a storage"));
    info.titleLabel->setObjectName("titleLabel");
    info.titleLabel->setAlignment(Qt::AlignCenter);
    SetBold(info.titleLabel);

    auto* wheelGuard = new WheelGuard(this);
    info.urlEntry = new QLineEdit;
    info.storageTypeSelect = new QComboBox;
    info.storageTypeSelect->addItems({kWebsite, kFileSystem});
    info.storageTypeSelect->setPlaceholderText(tr("(Select one)"));
    // Adding items to an empty box selects the first of them, so the index is put back to -1 for
    // the placeholder to show.
    info.storageTypeSelect->setCurrentIndex(-1);
    // StrongFocus takes focus by click and Tab but not by wheel. With wheel focus the box would
    // already have the focus when WheelGuard looks, and the scroll would change the choice.
    info.storageTypeSelect->setFocusPolicy(Qt::StrongFocus);
    info.storageTypeSelect->installEventFilter(wheelGuard);
    info.uriParamsEntry = new QPlainTextEdit;
    info.uriParamsEntry->setTabChangesFocus(true);
    info.uriParamsEntry->setPlaceholderText(tr("key=value, one per line"));
    info.uriParamsEntry->setFixedHeight(info.uriParamsEntry->fontMetrics().lineSpacing() * 4 + 12);
    info.needTokenCheck = new QCheckBox;
    info.tokenEntry = new QLineEdit;
    info.tokenEntry->setEchoMode(QLineEdit::Password);
    info.sendPingCheck = new QCheckBox;
    info.pingPathEntry = new QLineEdit;
    info.sendReplayCheck = new QCheckBox;
    info.replayPathEntry = new QLineEdit;
    info.templateNameEntry = new QLineEdit;
    info.sendMatchDataCheck = new QCheckBox;
    info.sendMatchDataCheck->setToolTip(
        tr("Each upload also carries the match record, so ballchasing shows every player's MMR"));
    info.accountRow = new QWidget;
    info.accountInfo = PlainLabel();
    info.accountInfo->setObjectName("accountInfo");
    info.accountInfo->setWordWrap(true);
    info.accountInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    info.testButton = new QPushButton(tr("Test"));
    info.testButton->setObjectName("testButton");
    info.testButton->setToolTip(tr("Ask the service about the account of the token as typed"));
    auto* accountLayout = new QVBoxLayout(info.accountRow);
    accountLayout->setContentsMargins(0, 0, 0, 0);
    accountLayout->addWidget(info.accountInfo);
    accountLayout->addWidget(info.testButton, 0, Qt::AlignLeading);
    connect(info.testButton, &QPushButton::clicked, this, &StorageSettingsPopup::onTestBtn);

    const std::pair<const char*, QWidget*> objectNames[] = {
        {"urlEntry", info.urlEntry},
        {"storageTypeSelect", info.storageTypeSelect},
        {"uriParamsEntry", info.uriParamsEntry},
        {"needTokenCheck", info.needTokenCheck},
        {"tokenEntry", info.tokenEntry},
        {"sendPingCheck", info.sendPingCheck},
        {"pingPathEntry", info.pingPathEntry},
        {"sendReplayCheck", info.sendReplayCheck},
        {"replayPathEntry", info.replayPathEntry},
        {"templateNameEntry", info.templateNameEntry},
        {"sendMatchDataCheck", info.sendMatchDataCheck},
    };
    for (const auto& [name, widget] : objectNames) {
        widget->setObjectName(name);
    }

    editForm = new QFormLayout;
    editForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    editForm->addRow(tr("Send Replay"), info.sendReplayCheck);
    editForm->addRow(tr("Replay Path"), info.replayPathEntry);
    editForm->addRow(tr("Replay Name Template"), info.templateNameEntry);
    editForm->addRow(tr("Send match data (MMR)"), info.sendMatchDataCheck);
    // Called between two addRow() calls because rows are appended: this puts Playlists and Keep
    // under the match data switch and above the URL.
    createChoiceRows();
    editForm->addRow(tr("URL"), info.urlEntry);
    editForm->addRow(tr("Storage Type"), info.storageTypeSelect);
    editForm->addRow(tr("Need Token"), info.needTokenCheck);
    editForm->addRow(tr("Token"), info.tokenEntry);
    editForm->addRow(tr("Send Ping"), info.sendPingCheck);
    editForm->addRow(tr("Ping Path"), info.pingPathEntry);
    editForm->addRow(tr("Account"), info.accountRow);
    editForm->addRow(tr("URI Params"), info.uriParamsEntry);

    // Needs the match data and token rows in place, since it looks up their positions and inserts
    // its own rows after them.
    createBallchasingRows();

    // These four handlers keep currentWebsite in step with the type and the switches, because the
    // visibility rules read it. Typed text is not copied: it is read from the fields on Save and
    // Test.
    connect(info.storageTypeSelect, &QComboBox::currentIndexChanged, this, [this] {
        currentWebsite.StorageType = infoContainer.storageTypeSelect->currentText() == kFileSystem
                                         ? config::StorageTypeFileSystem
                                         : config::StorageTypeWebsite;
        reload();
    });
    connect(info.needTokenCheck, &QCheckBox::toggled, this, [this](bool on) {
        currentWebsite.NeedToken = on;
        reload();
    });
    connect(info.sendPingCheck, &QCheckBox::toggled, this, [this](bool on) {
        currentWebsite.SendPing = on;
        reload();
    });
    connect(info.sendReplayCheck, &QCheckBox::toggled, this, [this](bool on) {
        currentWebsite.SendReplay = on;
        reload();
    });
}

// Returns -1 both for no selection and for a stored index beyond the end of the list, so callers
// can index the list with any result that is not negative.
int StorageSettingsPopup::selectedIndex() const
{
    const auto index = popup->AppConfig().BehaviorConfig.SelectedStorageId.Get();
    const auto count = popup->AppConfig().StorageSettings.Get().size();
    return index >= 0 && static_cast<size_t>(index) < count ? static_cast<int>(index) : -1;
}

// Brings the list up to date and marks the configured storage without loading its fields again.
// The signals are blocked because a selection change would run onSelected, replace what the form
// holds and start a check of its own.
void StorageSettingsPopup::Show()
{
    FuncDebug();
    refreshList();
    const int index = selectedIndex();
    {
        const QSignalBlocker blocker(list);
        if (index < 0) {
            list->clearSelection();
        }
        list->setCurrentRow(index);
    }
    reload();
    popup->Show();
    // What the service says now: the quota may have moved since the popup was last open.
    clearAccount();
    // Asks about the saved record, not about text typed in the form; the Test button does the
    // latter.
    if (showsAccount() && index >= 0) {
        checkAccount(*popup->AppConfig().StorageSettings.Get()[static_cast<size_t>(index)]);
    }
}

size_t StorageSettingsPopup::ChecksRunning() const { return tasks->Running(); }

// Looks at the ping switch as shown and at the working copy's type, so the row reacts before
// anything is saved.
bool StorageSettingsPopup::showsAccount() const
{
    return currentWebsite.StorageType != config::StorageTypeFileSystem && infoContainer.sendPingCheck->isChecked();
}

void StorageSettingsPopup::clearAccount()
{
    // Raising the serial makes older answers stale, even one that has already finished and only
    // waits for its turn in the UI queue, where a stop request comes too late. A check started
    // under serial 5 is dropped once this has made it 6.
    ++accountSerial;
    if (accountTask) {
        accountTask->RequestStop();
        accountTask.reset();
    }
    infoContainer.accountInfo->clear();
    infoContainer.accountInfo->setToolTip({});
    SetTextColor(infoContainer.accountInfo, palette().color(QPalette::WindowText));
}

// Replaces any running check with a new one. The storage is taken by value because it is moved
// into the task, which may outlive the caller's record and must not see later edits.
void StorageSettingsPopup::checkAccount(config::StorageConfig storage)
{
    clearAccount();
    if (upload::IsBallchasing(storage, popup->AppConfig().Predefined().Ballchasing.Name)
        && upload::IsGroupToken(storage.Token)) {
        // The service answers nothing but the upload to a group token: there is no account to ask about.
        infoContainer.accountInfo->setText(kGroupTokenNote());
        return;
    }
    // Read after clearAccount() has raised it, so this check carries the newest number and stays
    // valid until the next clear.
    const unsigned serial = accountSerial;
    // Has to come before the task starts, because the storage is moved away there and its name
    // would be gone.
    infoContainer.accountInfo->setText(tr("Asking %1...").arg(fromStd(storage.Name)));
    accountTask = tasks->Start(
        this,
        [check = options.checkAccount, storage = std::move(storage)](std::stop_token stop) {
            return check(storage, stop);
        },
        [this, serial](Result<upload::ServiceAccount> account) {
            if (serial != accountSerial) {
                return; // another storage is shown, or a newer check runs
            }
            accountTask.reset();
            QLabel* info = infoContainer.accountInfo;
            if (account) {
                info->setText(AccountText(*account));
                SetTextColor(info, palette().color(QPalette::WindowText));
            } else {
                info->setText(CheckFailureText(account.error()));
                SetTextColor(info, ErrorColor(palette()));
            }
        });
}

void StorageSettingsPopup::onTestBtn()
{
    FuncDebug();
    // The storage as the form shows it: the typed token, address and ping path, not yet saved.
    config::StorageConfig probe = currentWebsite;
    const auto& info = infoContainer;
    probe.URL = toStd(info.urlEntry->text());
    probe.NeedToken = info.needTokenCheck->isChecked();
    probe.Token = toStd(info.tokenEntry->text());
    // The test is itself a ping, so it is switched on here whatever the form says.
    probe.SendPing = true;
    probe.PingPath = toStd(info.pingPathEntry->text());
    probe.URIParams = ParseURIParams(info.uriParamsEntry->toPlainText());
    checkAccount(std::move(probe));
}

// Acts through the list, whose selection signal leads to onListSelection. Choosing the row that is
// already selected raises no signal and so loads nothing again.
void StorageSettingsPopup::Select(int index)
{
    if (index < 0) {
        list->clearSelection();
    } else {
        list->setCurrentRow(index);
    }
}

void StorageSettingsPopup::onListSelection()
{
    // Set while code rearranges the list. Without it, clearing the list in refreshList would look
    // like the user dropping the selection, and onUnselected would reset the stored index to -1.
    if (isSyncingList) {
        return;
    }
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) {
        onUnselected();
    } else {
        onSelected(list->row(selected.front()));
    }
}

// Stores the selection and fills the whole form from the record, so edits not saved for the
// previous storage are lost. An index outside the list, such as the -1 left after the last storage
// is deleted, clears the form instead.
void StorageSettingsPopup::onSelected(int index)
{
    FuncDebug();
    const config::StorageList storages = popup->AppConfig().StorageSettings.Get();
    if (index < 0 || static_cast<size_t>(index) >= storages.size()) {
        onUnselected();
        return;
    }
    popup->AppConfig().BehaviorConfig.SelectedStorageId.Set(index);
    currentWebsite = *storages[static_cast<size_t>(index)];

    // Calls from code, as after adding or deleting, arrive before the list shows the row. A click
    // arrives with the row already set and skips this.
    if (list->currentRow() != index || list->selectedItems().isEmpty()) {
        isSyncingList = true;
        list->setCurrentRow(index);
        isSyncingList = false;
    }

    // The loaded record, copied first: the change handlers below copy the same values into it.
    const config::StorageConfig shown = currentWebsite;
    auto& info = infoContainer;
    info.titleLabel->setText(fromStd(shown.Name));
    info.urlEntry->setText(fromStd(shown.URL));
    info.storageTypeSelect->setCurrentText(shown.StorageType == config::StorageTypeFileSystem ? kFileSystem : kWebsite);
    info.needTokenCheck->setChecked(shown.NeedToken);
    info.tokenEntry->setText(fromStd(shown.Token));
    info.sendPingCheck->setChecked(shown.SendPing);
    info.pingPathEntry->setText(fromStd(shown.PingPath));
    info.sendReplayCheck->setChecked(shown.SendReplay);
    info.replayPathEntry->setText(fromStd(shown.ReplayPath));
    info.templateNameEntry->setText(fromStd(shown.TemplateName));
    // For a ballchasing storage this text is replaced in loadBallchasingRows, which takes the
    // visibility out, so that call has to come later.
    info.uriParamsEntry->setPlainText(URIParamsText(shown.URIParams));
    info.sendMatchDataCheck->setChecked(shown.SendMatchData);
    loadChoiceRows(shown);
    loadBallchasingRows(shown);
    // The handlers run only for a widget whose value changed. Two storages with the same switches
    // would raise none, and the rows would keep the state of the previous one.
    reload();
    clearAccount();
    // While the popup is hidden no request is sent; Show() asks when it opens.
    if (popup->isVisible() && showsAccount()) {
        checkAccount(shown);
    }
}

// Puts the form into its empty state. The working copy is reset before the widgets, so that the
// handlers they trigger write into the fresh record and not into the one just left.
void StorageSettingsPopup::onUnselected()
{
    FuncDebug();
    popup->AppConfig().BehaviorConfig.SelectedStorageId.Set(-1);
    auto& info = infoContainer;
    info.titleLabel->setText(tr("Select a storage"));
    currentWebsite = {};
    info.urlEntry->clear();
    info.storageTypeSelect->setCurrentIndex(-1);
    info.needTokenCheck->setChecked(false);
    info.sendPingCheck->setChecked(false);
    info.sendReplayCheck->setChecked(false);
    info.sendMatchDataCheck->setChecked(false);
    info.tokenEntry->clear();
    info.pingPathEntry->clear();
    info.replayPathEntry->clear();
    info.templateNameEntry->clear();
    info.uriParamsEntry->clear();
    loadChoiceRows({});
    loadBallchasingRows({});
    // Also reached from the list itself, when the selection is already empty; then there is
    // nothing to clear.
    if (!list->selectedItems().isEmpty()) {
        isSyncingList = true;
        list->clearSelection();
        isSyncingList = false;
    }
    reload();
    clearAccount();
}

// Works out the state of the form anew from currentWebsite and the widgets, so it may be called at
// any time after the rows exist. The button rule comes last because reloadEnable turns both
// buttons on for an ordinary storage.
void StorageSettingsPopup::reload()
{
    reloadShow();
    reloadEnable();
    reloadChoiceRows();
    reloadBallchasingRows();
    if (selectedIndex() < 0) {
        // Nothing typed here can be stored while no storage is shown.
        btnSave->setEnabled(false);
        btnDelete->setEnabled(false);
    }
    editForm->invalidate();
}

void StorageSettingsPopup::reloadShow()
{
    // Shows all the common rows first and then only hides, so the rules can stand in any order and
    // a row stays visible only if none of them objects. A website with Send Replay off, for
    // example, loses the path, the template and the match data row.
    const auto& info = infoContainer;
    for (QWidget* row : FormRows(info)) {
        editForm->setRowVisible(row, true);
    }
    if (!info.needTokenCheck->isChecked()) {
        editForm->setRowVisible(info.tokenEntry, false);
    }
    if (!info.sendPingCheck->isChecked()) {
        editForm->setRowVisible(info.pingPathEntry, false);
    }
    if (!info.sendReplayCheck->isChecked()) {
        editForm->setRowVisible(info.replayPathEntry, false);
        editForm->setRowVisible(info.templateNameEntry, false);
    }
    if (currentWebsite.StorageType == config::StorageTypeFileSystem) {
        for (QWidget* row : WebOnlyRows(info)) {
            editForm->setRowVisible(row, false);
        }
    }
    if (currentWebsite.IsPredefined && currentWebsite.IsPrimary) {
        editForm->setRowVisible(info.templateNameEntry, false);
    }
    if (!offersMatchData() || !info.sendReplayCheck->isChecked()) {
        editForm->setRowVisible(info.sendMatchDataCheck, false);
    }
    // Set directly both ways, since this row is not among those shown at the start.
    editForm->setRowVisible(info.accountRow, showsAccount());
}

bool StorageSettingsPopup::offersMatchData() const
{
    // Only the ballchasing service takes the match record with an upload.
    return upload::IsBallchasing(currentWebsite, popup->AppConfig().Predefined().Ballchasing.Name);
}

// Starts with everything enabled and then takes away. A storage of the user's own stops at the
// early return, with only the web rows of a folder disabled and match data left to the ballchasing
// service. Built-in storages go on to the stricter rules.
void StorageSettingsPopup::reloadEnable()
{
    const auto& info = infoContainer;
    btnSave->setEnabled(true);
    btnDelete->setEnabled(true);
    for (QWidget* input : FormRows(info)) {
        input->setEnabled(true);
    }
    info.sendMatchDataCheck->setEnabled(offersMatchData());
    const bool isFolder = currentWebsite.StorageType == config::StorageTypeFileSystem;
    if (isFolder) {
        for (QWidget* input : WebOnlyRows(info)) {
            input->setEnabled(false);
        }
    }
    if (!currentWebsite.IsPredefined) {
        return;
    }
    // A built-in storage cannot be deleted, and its address, type, token switch and ping settings
    // are fixed.
    btnDelete->setEnabled(false);
    for (QWidget* input : {static_cast<QWidget*>(info.urlEntry),
                           static_cast<QWidget*>(info.storageTypeSelect),
                           static_cast<QWidget*>(info.needTokenCheck),
                           static_cast<QWidget*>(info.sendPingCheck),
                           static_cast<QWidget*>(info.pingPathEntry)}) {
        input->setEnabled(false);
    }
    // The primary one is read-only, so saving is off too. Other built-in ones can still be saved:
    // a folder lets the user change its replay path, while a website keeps its path fixed but
    // takes a token and parameters.
    if (currentWebsite.IsPrimary) {
        btnSave->setEnabled(false);
        for (QWidget* input : {static_cast<QWidget*>(info.sendReplayCheck),
                               static_cast<QWidget*>(info.uriParamsEntry),
                               static_cast<QWidget*>(info.tokenEntry),
                               static_cast<QWidget*>(info.templateNameEntry),
                               static_cast<QWidget*>(info.replayPathEntry)}) {
            input->setEnabled(false);
        }
    } else if (isFolder) {
        info.uriParamsEntry->setEnabled(false);
    } else {
        info.replayPathEntry->setEnabled(false);
    }
}

// Rebuilds the list from the configuration and puts the marked row back by position, not by name.
// After a deletion that position may be gone or belong to another storage, so callers that change
// the list go on to call onSelected.
void StorageSettingsPopup::refreshList()
{
    const config::StorageList storages = popup->AppConfig().StorageSettings.Get();
    const QColor normal = palette().color(QPalette::Text);
    const QColor error = ErrorColor(palette());
    isSyncingList = true;
    // Read before clear(), which resets the current row to -1.
    const int current = list->currentRow();
    list->clear();
    for (const config::StoragePtr& storage : storages) {
        auto* item = new QListWidgetItem(fromStd(storage->Name), list);
        item->setForeground(storage->SendReplay ? normal : error);
        item->setToolTip(storage->SendReplay ? QString() : tr("Replays are not sent to this storage"));
    }
    if (current >= 0 && current < list->count()) {
        list->setCurrentRow(current);
    }
    isSyncingList = false;
}

// Builds the new record from the stored one, so that what the form does not show, such as the name
// and the built-in flags, is carried over. It is put into the list in memory first and then
// written out. If writing fails, the change still applies in memory and the user gets the error.
void StorageSettingsPopup::onSaveBtn()
{
    FuncDebug();
    const int index = selectedIndex();
    if (index < 0) {
        return;
    }
    const config::StorageList storages = popup->AppConfig().StorageSettings.Get();
    config::StorageConfig edited = *storages[static_cast<size_t>(index)];
    const auto& info = infoContainer;
    edited.URL = toStd(info.urlEntry->text());
    // Has to be set before storeChoiceRows, which looks at the edited type to decide about the
    // Keep rule.
    edited.StorageType = info.storageTypeSelect->currentText() == kFileSystem ? config::StorageTypeFileSystem
                                                                              : config::StorageTypeWebsite;
    edited.NeedToken = info.needTokenCheck->isChecked();
    edited.Token = toStd(info.tokenEntry->text());
    edited.SendPing = info.sendPingCheck->isChecked();
    edited.PingPath = toStd(info.pingPathEntry->text());
    edited.SendReplay = info.sendReplayCheck->isChecked();
    edited.ReplayPath = toStd(info.replayPathEntry->text());
    edited.TemplateName = toStd(info.templateNameEntry->text());
    edited.URIParams = ParseURIParams(info.uriParamsEntry->toPlainText());
    edited.SendMatchData = info.sendMatchDataCheck->isChecked();
    storeChoiceRows(edited);
    // Comes after the parameters and the token are filled in: it adds the visibility to the first
    // and tests the second for a group token.
    saveBallchasingRows(edited);

    // The record is replaced, never changed in place: an upload run may be reading the old one.
    bool isReplaced = false;
    popup->AppConfig().StorageSettings.Update([&](config::StorageList& current) {
        const auto at = static_cast<size_t>(index);
        // The index was worked out before the update, and the list may have changed since. If "B"
        // was read at position 2 and an earlier storage is then removed, "B" sits at 1, the test
        // fails, and no other record is overwritten.
        if (at < current.size() && current[at]->Name == edited.Name) {
            current[at] = std::make_shared<const config::StorageConfig>(edited);
            isReplaced = true;
        }
    });
    if (!isReplaced) {
        Warn(popup, tr("Error"), tr("The storage list changed meanwhile; nothing was saved."));
        return;
    }
    const Status saved = popup->AppConfig().Save();
    // The working copy has to match the saved record before reload() reads it.
    currentWebsite = edited;
    reload();
    refreshList();
    // The token or address may be new, so the account text on show could belong to the old one.
    if (showsAccount()) {
        checkAccount(edited);
    }
    if (saved) {
        Inform(popup, tr("Success"), tr("Settings saved successfully!"));
    } else {
        log::Error("Failed to save settings:", {{"err", saved.error()}});
        Warn(popup, tr("Error"), tr("The settings could not be saved: %1").arg(fromStd(saved.error().Text())));
    }
}

void StorageSettingsPopup::onAddStorageBtn()
{
    // Opens the dialog and returns at once; the rest happens in the button handlers. The dialog
    // deletes itself on closing, so no pointer to it is kept.
    FuncDebug();
    auto* dialog = new QDialog(popup);
    dialog->setObjectName("newStorageDialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(tr("New Storage"));

    auto* title = PlainLabel(tr("New Storage"), dialog);
    SetBold(title);
    auto* nameEntry = new QLineEdit(dialog);
    nameEntry->setObjectName("nameEntry");
    auto* problem = PlainLabel({}, dialog);
    problem->setObjectName("problemLabel");
    problem->setWordWrap(true);
    SetTextColor(problem, ErrorColor(dialog->palette()));
    // Hidden until there is something to say, so it takes no room when the dialog's height is
    // worked out below.
    problem->hide();

    auto* form = new QFormLayout;
    form->addRow(tr("Name"), nameEntry);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* add = buttons->addButton(tr("Add"), QDialogButtonBox::AcceptRole);
    add->setObjectName("addButton");
    add->setIcon(RoleIcon(IconRole::Add));
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole)->setObjectName("cancelButton");

    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(title);
    layout->addLayout(form);
    layout->addWidget(problem);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, nameEntry, problem] {
        const QString name = nameEntry->text();
        const QString why = NewStorageNameProblem(name, popup->AppConfig().StorageSettings.Get());
        if (!why.isEmpty()) {
            // The dialog stays open with the reason, so the user can correct the name.
            problem->setText(why);
            problem->show();
            nameEntry->setFocus();
            return;
        }
        // The name was copied out of the field before the dialog closes. Closing first also means
        // that a message about a failed save does not appear over the dialog.
        dialog->accept();
        addStorage(name);
    });
    // textEdited comes from the user's typing only, so the reason goes away as soon as the name is
    // being corrected.
    connect(nameEntry, &QLineEdit::textEdited, problem, &QLabel::hide);
    dialog->resize(320, dialog->sizeHint().height());
    dialog->open();
}

void StorageSettingsPopup::addStorage(const QString& name)
{
    config::StorageConfig added;
    added.Name = toStd(name);
    added.StorageType = config::StorageTypeWebsite;
    added.URIParams = std::map<std::string, std::string>{};
    size_t count = 0;
    popup->AppConfig().StorageSettings.Update([&](config::StorageList& current) {
        current.push_back(std::make_shared<const config::StorageConfig>(added));
        // Taken inside the update, so that it describes the very list the storage was added to.
        // With four entries after the push, the new one is selected at index 3.
        count = current.size();
    });
    const Status saved = popup->AppConfig().Save();
    refreshList();
    // Selects the new storage even when saving failed, because it is in the list in memory either
    // way. The warning follows.
    onSelected(static_cast<int>(count) - 1);
    if (!saved) {
        log::Error("Failed to save settings:", {{"err", saved.error()}});
        Warn(popup, tr("Error"), tr("The settings could not be saved: %1").arg(fromStd(saved.error().Text())));
    }
}

void StorageSettingsPopup::onDeleteStorageBtn()
{
    FuncDebug();
    const int index = selectedIndex();
    if (index < 0) {
        return;
    }
    // The name is kept along with the index to recognise the storage again once the user has
    // answered.
    const std::string name = popup->AppConfig().StorageSettings.Get()[static_cast<size_t>(index)]->Name;
    Confirm(
        popup,
        tr("Delete"),
        tr("Are you sure you want to delete the storage '%1' ?").arg(fromStd(name)),
        tr("Delete"),
        [this, index, name] {
            size_t count = 0;
            bool isRemoved = false;
            popup->AppConfig().StorageSettings.Update([&](config::StorageList& current) {
                const auto at = static_cast<size_t>(index);
                // The list may have changed while the question was open. Unless the same name is
                // still at the same place, nothing is deleted.
                if (at < current.size() && current[at]->Name == name) {
                    current.erase(current.begin() + index);
                    isRemoved = true;
                }
                count = current.size();
            });
            if (!isRemoved) {
                return;
            }
            const Status saved = popup->AppConfig().Save();
            refreshList();
            // Moves to the last storage left, wherever the deleted one stood. With three before
            // and two after, that is index 1; with none left it is -1, which clears the form.
            onSelected(static_cast<int>(count) - 1);
            if (!saved) {
                log::Error("Failed to save settings:", {{"err", saved.error()}});
                Warn(popup, tr("Error"), tr("The settings could not be saved: %1").arg(fromStd(saved.error().Text())));
            }
        });
}

void StorageSettingsPopup::createChoiceRows()
{
    playlistsRow = new PlaylistsRow;
    playlistsRow->setObjectName("playlistsRow");
    playlistsRow->setToolTip(tr("The playlists whose replays this storage takes"));
    keepRow = new KeepRow;
    keepRow->setObjectName("keepRow");
    keepRow->setToolTip(tr("Replays beyond this go to the trash; only files Orbisend wrote here and nobody changed"));
    auto* wheelGuard = new WheelGuard(keepRow);
    keepRow->Mode()->installEventFilter(wheelGuard);
    keepRow->Count()->installEventFilter(wheelGuard);
    editForm->addRow(tr("Playlists"), playlistsRow);
    editForm->addRow(tr("Keep"), keepRow);
}

void StorageSettingsPopup::loadChoiceRows(const config::StorageConfig& storage)
{
    playlistsRow->SetValue(storage.Playlists);
    keepRow->SetValue(storage.Keep);
}

// Playlists apply to any storage that sends replays, the Keep rule only to a folder. Both test the
// form's present state, so the rows follow the switch and the type box at once.
void StorageSettingsPopup::reloadChoiceRows()
{
    const bool sends = infoContainer.sendReplayCheck->isChecked();
    const bool isFolder = currentWebsite.StorageType == config::StorageTypeFileSystem;
    editForm->setRowVisible(playlistsRow, sends);
    editForm->setRowVisible(keepRow, sends && isFolder);
    // The primary built-in storage cannot be changed at all.
    const bool editable = !(currentWebsite.IsPredefined && currentWebsite.IsPrimary);
    playlistsRow->setEnabled(editable);
    keepRow->setEnabled(editable);
}

void StorageSettingsPopup::storeChoiceRows(config::StorageConfig& edited) const
{
    // Stored for each type of storage, also while the row is hidden, so turning Send Replay off
    // does not lose the choice.
    edited.Playlists = playlistsRow->Value();
    // A rule for a web storage would mean nothing; a folder's choice goes with the record as it is shown.
    edited.Keep = edited.StorageType == config::StorageTypeFileSystem ? keepRow->Value() : edited.Keep;
}

StorageSettingsPopup* NewStorageSettingsPopup(Popup* popup, StorageSettingsOptions options)
{
    // The constructor has already set the object as the popup's content, so the caller does not
    // need to place it.
    return new StorageSettingsPopup(popup, std::move(options));
}

// ---- the ballchasing rows ----

void StorageSettingsPopup::createBallchasingRows()
{
    // Fills the rows before connecting their signals, then inserts them into the form that
    // createInfoContainer has laid out.
    auto& rows = ballchasingRows;
    auto* wheelGuard = new WheelGuard(this);
    rows.visibilitySelect = new QComboBox;
    rows.visibilitySelect->setObjectName("visibilitySelect");
    for (const auto& [label, value] : kVisibilities) {
        rows.visibilitySelect->addItem(tr(label), QString::fromLatin1(value));
    }
    rows.visibilitySelect->setToolTip(tr("Who can see the uploaded replays on ballchasing"));
    rows.visibilitySelect->setFocusPolicy(Qt::StrongFocus);
    rows.visibilitySelect->installEventFilter(wheelGuard);

    rows.groupsCheck = new QCheckBox;
    rows.groupsCheck->setObjectName("groupsCheck");
    rows.groupsRow = new QWidget;
    rows.groupsRow->setObjectName("groupsRow");
    rows.groupRootEntry = new QLineEdit;
    rows.groupRootEntry->setObjectName("groupRootEntry");
    rows.groupRootEntry->setPlaceholderText(QStringLiteral("Orbisend"));
    rows.groupRootEntry->setToolTip(tr("The group every upload goes under"));
    rows.groupLevelsSelect = new QComboBox;
    rows.groupLevelsSelect->setObjectName("groupLevelsSelect");
    // One choice per order of the levels: a compact chooser where three drop-downs would not fit.
    for (const auto& levels : LevelOrders()) {
        rows.groupLevelsSelect->addItem(LevelsText(levels), LevelsData(levels));
    }
    rows.groupLevelsSelect->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    rows.groupLevelsSelect->setMinimumContentsLength(6);
    rows.groupLevelsSelect->setFocusPolicy(Qt::StrongFocus);
    rows.groupLevelsSelect->installEventFilter(wheelGuard);
    auto* box = new QVBoxLayout(rows.groupsRow);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(rows.groupRootEntry);
    box->addWidget(rows.groupLevelsSelect);

    rows.tokenNote = PlainLabel(kGroupTokenNote());
    rows.tokenNote->setObjectName("tokenNote");
    rows.tokenNote->setWordWrap(true);

    // Under the match data switch, the token's note under the token.
    int at = -1;
    QFormLayout::ItemRole role{};
    // The match data row is at 3, so the new rows take 4, 5 and 6 and push Playlists down to 7.
    editForm->getWidgetPosition(infoContainer.sendMatchDataCheck, &at, &role);
    editForm->insertRow(at + 1, tr("Visibility"), rows.visibilitySelect);
    editForm->insertRow(at + 2, tr("Sort into groups"), rows.groupsCheck);
    editForm->insertRow(at + 3, tr("Groups"), rows.groupsRow);
    // Looked up again because the three inserts moved it: the token row went from 9 to 12, and its
    // note goes to 13.
    editForm->getWidgetPosition(infoContainer.tokenEntry, &at, &role);
    editForm->insertRow(at + 1, QString(), rows.tokenNote);

    connect(rows.groupsCheck, &QCheckBox::toggled, this, [this] { reloadBallchasingRows(); });
    connect(rows.groupLevelsSelect, &QComboBox::currentIndexChanged, this, [this] {
        ballchasingRows.groupLevelsSelect->setToolTip(ballchasingRows.groupLevelsSelect->currentText());
    });
    // Reacts to each change of the text, so typing or pasting a group token updates the note and
    // the group rows at once.
    connect(infoContainer.tokenEntry, &QLineEdit::textChanged, this, [this] { reloadBallchasingRows(); });
}

bool StorageSettingsPopup::typedGroupToken() const
{
    // Tests the text in the field, not the token stored in the working copy, which does not follow
    // typing.
    return upload::IsGroupToken(toStd(infoContainer.tokenEntry->text()));
}

void StorageSettingsPopup::loadBallchasingRows(const config::StorageConfig& shown)
{
    auto& rows = ballchasingRows;
    if (!upload::IsBallchasing(shown, popup->AppConfig().Predefined().Ballchasing.Name)) {
        // Other storages get the defaults, so that choices made for the last ballchasing storage
        // do not linger in the hidden rows.
        rows.visibilitySelect->setCurrentIndex(0);
        rows.groupsCheck->setChecked(false);
        rows.groupRootEntry->clear();
        rows.groupLevelsSelect->setCurrentIndex(0);
        return;
    }
    // The visibility has its own row: the parameter text shows the other parameters.
    auto params = shown.URIParams.value_or(std::map<std::string, std::string>{});
    const auto visibility = params.find("visibility");
    const int index = rows.visibilitySelect->findData(
        visibility != params.end() ? fromStd(visibility->second) : QStringLiteral("public"));
    // findData() gives -1 for a value that is not among the choices, and the first one, "Public",
    // is shown then. A storage without the parameter shows "Public" as well.
    rows.visibilitySelect->setCurrentIndex(std::max(index, 0));
    if (visibility != params.end()) {
        params.erase(visibility);
    }
    // With {"team": "x", "visibility": "private"} stored, the text shows "team=x" and the box
    // "Private". saveBallchasingRows puts the two together again.
    infoContainer.uriParamsEntry->setPlainText(URIParamsText(params));

    const config::StorageGroups groups = shown.Groups.value_or(config::StorageGroups{});
    rows.groupsCheck->setChecked(shown.Groups.has_value());
    rows.groupRootEntry->setText(fromStd(groups.Root));
    // A storage that does not sort yet is offered all three levels, so turning the switch on
    // starts from the fullest order.
    const int levels = rows.groupLevelsSelect->findData(
        LevelsData(shown.Groups ? groups.Levels : std::vector<std::string>(kDefaultLevels.begin(), kDefaultLevels.end())));
    rows.groupLevelsSelect->setCurrentIndex(std::max(levels, 0));
}

// Sets the visibility, labels and enabled state of these rows from the working copy and the typed
// token. It runs from reload() and also alone, when the group switch or the token text changes.
void StorageSettingsPopup::reloadBallchasingRows()
{
    auto& rows = ballchasingRows;
    const bool ballchasing = upload::IsBallchasing(currentWebsite, popup->AppConfig().Predefined().Ballchasing.Name);
    const bool groupToken = ballchasing && typedGroupToken();
    editForm->setRowVisible(rows.visibilitySelect, ballchasing);
    editForm->setRowVisible(rows.groupsCheck, ballchasing);
    editForm->setRowVisible(rows.tokenNote, groupToken && infoContainer.needTokenCheck->isChecked());
    if (auto* label = qobject_cast<QLabel*>(editForm->labelForField(infoContainer.tokenEntry))) {
        label->setText(ballchasing ? tr("Key or group token") : tr("Token"));
    }
    infoContainer.tokenEntry->setPlaceholderText(ballchasing ? tr("API key, or g/... group upload token")
                                                             : QString());
    infoContainer.tokenEntry->setToolTip(ballchasing ? tr("Your personal API key, or a group upload token (g/...)")
                                                     : QString());
    // A group token's replays go to its group: nothing to sort.
    const bool editable = ballchasing && !currentWebsite.IsPrimary;
    if (groupToken && rows.groupsCheck->isChecked()) {
        // The switch's toggled signal calls this same method, so it is blocked to keep the change
        // from starting a second pass inside this one.
        const QSignalBlocker blocker(rows.groupsCheck);
        rows.groupsCheck->setChecked(false);
    }
    rows.visibilitySelect->setEnabled(editable);
    rows.groupsCheck->setEnabled(editable && !groupToken);
    if (groupToken) {
        rows.groupsCheck->setToolTip(kGroupTokenNote());
    } else {
        rows.groupsCheck->setToolTip(tr("Sort uploads into groups by player, playlist and month"));
    }
    const bool sorting = editable && !groupToken && rows.groupsCheck->isChecked();
    // Differs from `sorting` for a primary storage: the row is shown if sorting is on there, but
    // its fields stay disabled.
    editForm->setRowVisible(rows.groupsRow, ballchasing && !groupToken && rows.groupsCheck->isChecked());
    rows.groupRootEntry->setEnabled(sorting);
    rows.groupLevelsSelect->setEnabled(sorting);
}

void StorageSettingsPopup::saveBallchasingRows(config::StorageConfig& edited) const
{
    // Leaves the record untouched for other storages, including any groups it already holds.
    if (!upload::IsBallchasing(edited, popup->AppConfig().Predefined().Ballchasing.Name)) {
        return;
    }
    const auto& rows = ballchasingRows;
    auto params = edited.URIParams.value_or(std::map<std::string, std::string>{});
    // The box has the last word: a visibility typed by hand among the parameters is overwritten
    // here.
    params["visibility"] = toStd(rows.visibilitySelect->currentData().toString());
    edited.URIParams = std::move(params);
    // Absent groups mean that uploads are not sorted. The token is tested here again, in the
    // record about to be saved.
    if (!rows.groupsCheck->isChecked() || upload::IsGroupToken(edited.Token)) {
        edited.Groups.reset();
        return;
    }
    config::StorageGroups groups;
    const QString root = rows.groupRootEntry->text().trimmed();
    // A blank name becomes the one the field shows as its placeholder.
    groups.Root = root.isEmpty() ? std::string("Orbisend") : toStd(root);
    // "player,month" gives two levels in that order. The root-only choice has no names to split,
    // and skipping empty parts keeps it from turning into one level without a name.
    for (const QString& level : rows.groupLevelsSelect->currentData().toString().split(',', Qt::SkipEmptyParts)) {
        groups.Levels.push_back(toStd(level));
    }
    edited.Groups = std::move(groups);
}

} // namespace orbisend::ui
