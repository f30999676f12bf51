/*
 * Builds two form rows that edit optional settings, plus the text that sums up a playlist choice.
 * In both, an absent value means no restriction, while a playlist list that is present but empty
 * means nothing was picked. PlaylistsRow stores its value: the chooser dialog collects its ticks
 * into a new one, which goes through SetValue and is then announced by changed(). KeepRow derives
 * its value from its widgets instead, and one spin box serves both the count and the days, with
 * follow() swapping number and prefix when the mode changes.
 */
#include "ui/storage_choice_rows.h"

#include <algorithm>
#include <set>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/upload/file_name.h"
#include "core/upload/playlist_groups.h"

namespace orbisend::ui {

namespace {

constexpr int kPlaylistRole = Qt::UserRole + 1;
// These are positions in the mode box, so they must match the order of the addItems() call in
// KeepRow's constructor.
constexpr int kModeAll = 0;
constexpr int kModeNewest = 1;
constexpr int kModeDays = 2;

QString playlistText(int playlist) { return QString::fromStdString(upload::playlistName(playlist)); }

} // namespace

// Reads the choice as a set, so order and repeats in the list do not matter. Parts come out in
// table order: a fully chosen group adds one name, a partly chosen one adds its chosen playlists.
// Numbers found in no group follow in ascending order.
QString PlaylistChoiceText(const std::optional<std::vector<int>>& playlists)
{
    if (!playlists) {
        return QObject::tr("All playlists");
    }
    const std::set<int> chosen(playlists->begin(), playlists->end());
    QStringList parts;
    std::set<int> named;
    for (const upload::PlaylistGroup& group : upload::PlaylistGroups()) {
        const bool whole =
            std::all_of(group.playlists.begin(), group.playlists.end(), [&](int p) { return chosen.contains(p); });
        for (int p : group.playlists) {
            named.insert(p);
            if (!whole && chosen.contains(p)) {
                parts << playlistText(p);
            }
        }
        if (whole) {
            parts << QString::fromStdString(group.name);
        }
    }
    // A number the table has no name for, written by hand or by a later version.
    for (int p : chosen) {
        if (!named.contains(p)) {
            parts << playlistText(p);
        }
    }
    if (parts.isEmpty()) {
        return QObject::tr("None");
    }
    // Up to three parts are written out in full; from four on, two are shown and the rest counted.
    // Four parts give "A, B and 2 more", so "and 1 more" never appears.
    constexpr qsizetype kShown = 2;
    if (parts.size() > kShown + 1) {
        return QObject::tr("%1 and %2 more").arg(parts.mid(0, kShown).join(", ")).arg(parts.size() - kShown);
    }
    return parts.join(", ");
}

PlaylistsRow::PlaylistsRow(QWidget* parent)
    : QWidget(parent)
{
    chooseButton = new QPushButton(this);
    chooseButton->setObjectName("choosePlaylistsButton");
    // A long choice is cut to the form's width, never allowed to widen it: the full text is in the tooltip.
    chooseButton->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    chooseButton->setMinimumWidth(60);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chooseButton, 1);
    connect(chooseButton, &QPushButton::clicked, this, &PlaylistsRow::openChooser);
    SetValue(std::nullopt);
}

void PlaylistsRow::SetValue(std::optional<std::vector<int>> playlists)
{
    value = std::move(playlists);
    summaryText = PlaylistChoiceText(value);
    chooseButton->setToolTip(tr("%1 (click to choose)").arg(summaryText));
    showSummary();
}

void PlaylistsRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    showSummary();
}

void PlaylistsRow::showSummary()
{
    // The button's frame and padding take about two letters' width on each side.
    const int room = chooseButton->width() - 4 * chooseButton->fontMetrics().averageCharWidth();
    // A button 120 pixels wide with letters averaging 7 leaves 120 - 4 * 7 = 92 for the text. A
    // very narrow button would make the room negative, hence the floor of 0.
    chooseButton->setText(chooseButton->fontMetrics().elidedText(summaryText, Qt::ElideRight, std::max(room, 0)));
}

void PlaylistsRow::openChooser()
{
    if (chooser != nullptr) {
        chooser->activateWindow();
        return;
    }
    auto* dialog = new QDialog(this);
    chooser = dialog;
    dialog->setObjectName("playlistChooser");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(tr("Playlists"));
    // The dialog deletes itself on closing, so the pointer is cleared here; otherwise the next
    // click would touch a dead dialog instead of building a new one.
    connect(dialog, &QObject::destroyed, this, [this] { chooser = nullptr; });

    auto* all = new QRadioButton(tr("All playlists"), dialog);
    all->setObjectName("allPlaylists");
    auto* some = new QRadioButton(tr("Only these playlists:"), dialog);
    some->setObjectName("chosenPlaylists");
    auto* tree = new QTreeWidget(dialog);
    tree->setObjectName("playlistTree");
    tree->setHeaderHidden(true);
    tree->setRootIsDecorated(true);

    const std::set<int> chosen = value ? std::set<int>(value->begin(), value->end()) : std::set<int>();
    for (const upload::PlaylistGroup& group : upload::PlaylistGroups()) {
        auto* groupItem = new QTreeWidgetItem(tree, {QString::fromStdString(group.name)});
        // With auto-tristate the group's box follows its children: ticked, clear or partial.
        // Clicking the group sets all its children, so the OK handler needs to read only those.
        groupItem->setFlags(groupItem->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
        for (int p : group.playlists) {
            auto* item = new QTreeWidgetItem(groupItem, {playlistText(p)});
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setData(0, kPlaylistRole, p);
            item->setCheckState(0, !value || chosen.contains(p) ? Qt::Checked : Qt::Unchecked);
        }
    }
    // The groups open where the choice is partial, so that what was picked shows.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        tree->topLevelItem(i)->setExpanded(tree->topLevelItem(i)->checkState(0) == Qt::PartiallyChecked);
    }
    (value ? some : all)->setChecked(true);
    // The connection below is made after the radio buttons are set, so the tree's first state has
    // to be given by hand.
    tree->setEnabled(value.has_value());
    connect(some, &QRadioButton::toggled, tree, &QWidget::setEnabled);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("okButton");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancelButton");
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, all, tree] {
        // Stays absent for "All playlists". With the other button it becomes a list, which is
        // empty when nothing is ticked and then reads "None".
        std::optional<std::vector<int>> picked;
        if (!all->isChecked()) {
            picked.emplace();
            for (int g = 0; g < tree->topLevelItemCount(); ++g) {
                const QTreeWidgetItem* groupItem = tree->topLevelItem(g);
                for (int i = 0; i < groupItem->childCount(); ++i) {
                    if (groupItem->child(i)->checkState(0) == Qt::Checked) {
                        picked->push_back(groupItem->child(i)->data(0, kPlaylistRole).toInt());
                    }
                }
            }
            // Numbers the table has no name for stay chosen: the chooser did not offer them.
            for (int p : value.value_or(std::vector<int>{})) {
                bool offered = false;
                for (const auto& group : upload::PlaylistGroups()) {
                    offered = offered
                              || std::find(group.playlists.begin(), group.playlists.end(), p) != group.playlists.end();
                }
                if (!offered) {
                    picked->push_back(p);
                }
            }
        }
        // SetValue runs before changed(), so a listener that calls Value() gets the new choice.
        // Cancel reaches none of this and leaves the value as it was.
        dialog->accept();
        SetValue(std::move(picked));
        emit changed();
    });

    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(all);
    layout->addWidget(some);
    layout->addWidget(tree, 1);
    layout->addWidget(buttons);
    dialog->resize(300, 360);
    dialog->open();
}

KeepRow::KeepRow(QWidget* parent)
    : QWidget(parent)
{
    mode = new QComboBox(this);
    mode->setObjectName("keepMode");
    mode->addItems({tr("Keep all"), tr("Keep the newest N replays"), tr("Keep the replays of the last D days")});
    // The longest choice must not widen the form: the closed box shows what fits, the list all of it.
    mode->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    mode->setMinimumContentsLength(8);
    for (int i = 0; i < mode->count(); ++i) {
        mode->setItemData(i, mode->itemText(i), Qt::ToolTipRole);
    }
    count = new QSpinBox(this);
    count->setObjectName("keepCount");
    count->setRange(1, 100000);
    // One above the other: the form's field column is narrow.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mode);
    layout->addWidget(count, 0, Qt::AlignLeading);
    connect(mode, &QComboBox::currentIndexChanged, this, &KeepRow::follow);
    connect(count, &QSpinBox::valueChanged, this, [this](int n) {
        (mode->currentIndex() == kModeDays ? days : newest) = n;
    });
    follow();
}

// The remembered numbers are set before the mode, because a changed index runs follow(), which
// shows them. If a record has both limits, the newest count wins. For Newest 0 and Days 30 the box
// goes to the third choice and shows "D = 30", while the remembered count falls back to 200.
void KeepRow::SetValue(const std::optional<config::StorageKeep>& keep)
{
    newest = keep && keep->Newest > 0 ? keep->Newest : 200;
    days = keep && keep->Days > 0 ? keep->Days : 90;
    int at = kModeAll;
    if (keep && keep->Newest > 0) {
        at = kModeNewest;
    } else if (keep && keep->Days > 0) {
        at = kModeDays;
    }
    mode->setCurrentIndex(at);
    // The index signal does not come when the mode stays the same, so a new number would not show
    // without this call.
    follow();
}

std::optional<config::StorageKeep> KeepRow::Value() const
{
    switch (mode->currentIndex()) {
    case kModeNewest:
        return config::StorageKeep{.Newest = count->value(), .Days = 0};
    case kModeDays:
        return config::StorageKeep{.Newest = 0, .Days = count->value()};
    default:
        return std::nullopt;
    }
}

void KeepRow::follow()
{
    const int at = mode->currentIndex();
    count->setVisible(at == kModeNewest || at == kModeDays);
    // The number comes from newest or days already, so the valueChanged handler must not write it
    // back: a stored 150000 shows as 100000, the top of the range, and would be overwritten by it.
    const QSignalBlocker blocker(count);
    count->setPrefix(at == kModeDays ? tr("D = ") : tr("N = "));
    count->setValue(at == kModeDays ? days : newest);
}

} // namespace orbisend::ui
