/*
 * Turns matches, storage settings and upload history into list rows and draws each with a mark per
 * sending storage at its right edge. The result of CachedGuids goes into RecordOf, which joins
 * MarksOf and MatchLine into one record; the model holds these records and hands them out through
 * roles. The delegate works from those roles, and painting and tooltips share MarkRow and
 * MarkRect, so both find a mark in the same place. States travel as text, so the names compared
 * here must equal those of upload::StateName. The view reports where a menu is wanted, and
 * NewMatchMenu builds it from a record and callbacks.
 */
#include "ui/match_list.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>

#include "core/upload/file_name.h"
#include "core/upload/upload_cache.h"
#include "ui/look.h"

namespace orbisend::ui {

namespace {

// Pixels between two marks, and between the row's text and its first mark.
constexpr int kMarkGap = 3;
constexpr int kMarkMargin = 4;
// Upper limit of a mark's side. sizeHint reserves room with this value, so marks drawn smaller in
// a low row still fit the hinted width.
constexpr int kMarkMaxSide = 18;

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

QString localTime(std::int64_t unixSeconds)
{
    return QDateTime::fromSecsSinceEpoch(unixSeconds).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// A mark without a state gives an empty string, which the delegate takes as "never sent" and draws
// as a ring.
QString stateName(const StorageMark& mark)
{
    return mark.state ? fromStd(std::string(upload::StateName(*mark.state))) : QString();
}

// Decides whether a link can be opened or copied from the menu. An empty link fails the test, and
// so does the plain file path that a folder storage keeps as its link.
bool isWebLink(const std::string& link)
{
    const QString text = fromStd(link);
    return text.startsWith("https://", Qt::CaseInsensitive) || text.startsWith("http://", Qt::CaseInsensitive);
}

// Freedesktop icon names for a state, the first found in the theme wins.
QStringList themeNames(const QString& state)
{
    if (state == "stored") {
        return {"emblem-ok-symbolic", "emblem-default"};
    }
    if (state == "already there") {
        return {"emblem-shared", "emblem-synchronized"};
    }
    if (state == "waiting") {
        return {"appointment-soon", "alarm"};
    }
    if (state == "failed") {
        return {"dialog-error", "emblem-important"};
    }
    if (state == "refused") {
        return {"action-unavailable", "emblem-unreadable"};
    }
    if (state == "moved to trash") {
        return {"user-trash-full", "user-trash"};
    }
    if (state == "processing") {
        return {"content-loading-symbolic", "view-refresh", "emblem-synchronizing"};
    }
    // "not chosen" and the empty state end here: with no names to look up, the delegate draws them
    // itself.
    return {};
}

QIcon themeIcon(const QString& state) { return DesktopThemeIcon(themeNames(state)); }

// Discs carry a white sign, so their colours are dark enough for it on light and dark themes alike.
QColor signColor(const QString& state, const QPalette& palette)
{
    if (state == "stored") {
        return {30, 130, 50};
    }
    if (state == "already there") {
        return {35, 105, 175};
    }
    if (state == "waiting") {
        return {190, 110, 0};
    }
    if (state == "failed") {
        return {200, 30, 30};
    }
    if (state == "refused") {
        return {130, 40, 110};
    }
    if (state == "not chosen" || state == "moved to trash") {
        return {110, 110, 110};
    }
    // Reached by the empty state, whose ring takes this colour, and by "processing" when the theme
    // has no icon for it.
    return palette.color(QPalette::Disabled, QPalette::Text);
}

// Why a storage has nothing to open or copy for this replay.
QString whyNot(const StorageMark& mark)
{
    // The order of the tests matters. A mark from the cache also has the state Stored, so it must
    // be caught before IsStored, or the text would blame the storage for giving no link.
    const QString name = fromStd(mark.storage);
    if (!mark.state) {
        return QObject::tr("Not sent to %1 yet").arg(name);
    }
    if (mark.fromCache) {
        return QObject::tr("Stored in %1 by an earlier version, which kept no link").arg(name);
    }
    if (mark.IsStored()) {
        return QObject::tr("%1 gave no link for this replay").arg(name);
    }
    // A failure without a recorded reason is explained by its state's name instead.
    const QString why = mark.reason.empty() ? stateName(mark) : fromStd(mark.reason);
    return QObject::tr("Not in %1: %2").arg(name, why);
}

} // namespace

// An empty state equals none of these values, so a replay never sent is not stored. MovedToTrash
// is left out too: there is nothing left to open, and UploadedText adds it where it counts.
bool StorageMark::IsStored() const
{
    // A replay the service still processes is stored there; its page may not show it yet.
    return state == upload::ReplayState::Stored || state == upload::ReplayState::AlreadyThere
           || state == upload::ReplayState::Processing;
}

// Gives one mark for each storage that is switched on for replays, in the order of the settings.
// The history decides the state; the cache is asked only when the history has no entry for this
// storage and match, and with neither the state stays empty.
std::vector<StorageMark> MarksOf(const std::string& guid,
                                 const config::StorageList& storages,
                                 const std::vector<upload::HistoryEntry>& entries,
                                 const std::map<std::string, std::set<std::string>>& cached)
{
    std::vector<StorageMark> marks;
    for (const config::StoragePtr& storage : storages) {
        // Null entries in the list are tolerated and skipped like storages that take no replays.
        if (!storage || !storage->SendReplay) {
            continue;
        }
        StorageMark mark;
        mark.storage = storage->Name;
        mark.isFolder = storage->StorageType == config::StorageTypeFileSystem;
        // The first fitting entry wins, so the order of `entries` decides when a storage has more
        // than one for the same match.
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const upload::HistoryEntry& e) {
            return e.storage == storage->Name && e.matchGuid == guid;
        });
        if (entry != entries.end()) {
            mark.state = entry->state;
            mark.attemptedAt = entry->attemptedAt;
            mark.reason = entry->reason;
            mark.link = entry->link;
        } else if (const auto it = cached.find(storage->Name); it != cached.end() && it->second.contains(guid)) {
            // The cache knows only that the replay was stored, so link, reason and time stay
            // unset; fromCache tells the texts not to use them.
            mark.state = upload::ReplayState::Stored;
            mark.fromCache = true;
        }
        if (mark.isFolder) {
            // A folder storage's link is the file it wrote.
            mark.folder =
                !mark.link.empty() ? std::filesystem::path(mark.link).parent_path().string() : storage->ReplayPath;
        }
        marks.push_back(std::move(mark));
    }
    return marks;
}

// Handles the unsent and the cached mark first, because neither has an attempt time that the
// general text could show.
QString MarkToolTip(const StorageMark& mark)
{
    const QString name = fromStd(mark.storage);
    if (!mark.state) {
        return QObject::tr("%1: not sent yet").arg(name);
    }
    if (mark.fromCache) {
        return QObject::tr("%1: stored (before the upload history was kept)").arg(name);
    }
    QString text = QObject::tr("%1: %2 at %3").arg(name, stateName(mark), localTime(mark.attemptedAt));
    if (!mark.reason.empty()) {
        text += " (" + fromStd(mark.reason) + ")";
    }
    return text;
}

// Returns an empty string when the time cannot be converted or formatted. localtime_r fills the
// caller's own struct, so calls from several threads do not share a buffer.
QString LocalTimeText(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        return {};
    }
    // With a four-digit year the text takes 19 characters and the terminating null, so 32 bytes
    // leave room to spare.
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return {};
    }
    return QString::fromLatin1(text);
}

// Sums up the marks for the end of a line. Stored, failed and not chosen give owed = 2 and stored
// = 1, so "1 of 2 stored"; without the failed one both are 1 and the text is "Uploaded". The
// caller's flag counts only when there are no marks at all.
QString UploadedText(const std::vector<StorageMark>& marks, bool isListedUploaded)
{
    if (marks.empty()) {
        return isListedUploaded ? QObject::tr("Uploaded") : QString();
    }
    // A storage that does not take the playlist is not owed the replay; one that stored it and gave it to the
    // trash since had it.
    const auto owed = std::count_if(marks.begin(), marks.end(), [](const StorageMark& mark) {
        // A storage the replay was never sent to has no state, which differs from NotChosen, so it
        // counts as owed.
        return mark.state != upload::ReplayState::NotChosen;
    });
    const auto stored = std::count_if(marks.begin(), marks.end(), [](const StorageMark& mark) {
        return mark.IsStored() || mark.state == upload::ReplayState::MovedToTrash;
    });
    // Must come before the comparison with `owed`: when every storage is "not chosen" both counts
    // are 0, and the replay would be called uploaded.
    if (stored == 0) {
        return {};
    }
    if (stored == owed) {
        return QObject::tr("Uploaded");
    }
    return QObject::tr("%1 of %2 stored").arg(stored).arg(owed);
}

QString MatchLine(const psyclient::MatchEntry& entry,
                  const std::vector<StorageMark>& marks,
                  const std::vector<std::string>& uploaded)
{
    const psyclient::Match& match = entry.Match;
    // The stamp's unit is guessed from its size as the replay names do; 0 (and anything before the
    // epoch) is taken as seconds.
    const std::time_t seconds = match.RecordStartTimestamp > 0
                                    ? upload::timeFromReplayTimestamp(match.RecordStartTimestamp)
                                    : static_cast<std::time_t>(match.RecordStartTimestamp);
    // ElidedMatchLine finds the GUID again by searching for it in parentheses, so a change to this
    // format has to keep "(GUID)" in the line.
    QString line = LocalTimeText(std::chrono::system_clock::from_time_t(seconds)) + " : "
                   + QString::number(match.Team0Score) + " - " + QString::number(match.Team1Score) + " ("
                   + fromStd(match.MatchGUID) + ")";
    const bool isListed = std::find(uploaded.begin(), uploaded.end(), match.MatchGUID) != uploaded.end();
    if (const QString fate = UploadedText(marks, isListed); !fate.isEmpty()) {
        line += "   (" + fate + ")";
    }
    return line;
}

// Reads the cache of each sending storage, keyed by storage name as MarksOf looks it up. The
// result does not depend on a match, so one call can serve all rows instead of loading the files
// again for each.
std::map<std::string, std::set<std::string>> CachedGuids(const config::StorageList& storages,
                                                         std::string_view uploadedFile)
{
    // A few small local files: what older versions stored left no history, only these.
    std::map<std::string, std::set<std::string>> cached;
    for (const config::StoragePtr& storage : storages) {
        if (storage && storage->SendReplay) {
            const auto items = upload::LoadUploadedCache(storage->Name, 0, uploadedFile).Items();
            cached[storage->Name] = {items.begin(), items.end()};
        }
    }
    return cached;
}

// Builds one complete row. Without a history the entries are empty, and the marks then rest on the
// cache alone.
MatchRecord RecordOf(std::int64_t account,
                     const psyclient::MatchEntry& entry,
                     const std::vector<std::string>& uploaded,
                     const config::StorageList& storages,
                     const std::map<std::string, std::set<std::string>>& cached,
                     const upload::UploadHistory* history)
{
    MatchRecord record;
    record.account = account;
    record.guid = entry.Match.MatchGUID;
    const std::vector<upload::HistoryEntry> entries =
        history != nullptr ? history->OfMatch(record.account, record.guid) : std::vector<upload::HistoryEntry>{};
    record.marks = MarksOf(record.guid, storages, entries, cached);
    // The marks have to be ready by now, because the line ends with a summary counted from them.
    record.text = MatchLine(entry, record.marks, uploaded);
    return record;
}

QString MarkSign(const QString& stateName)
{
    if (stateName == "stored") {
        return QStringLiteral("✓");
    }
    if (stateName == "already there") {
        return QStringLiteral("≡");
    }
    if (stateName == "waiting") {
        return QStringLiteral("◷");
    }
    if (stateName == "failed") {
        return QStringLiteral("✗");
    }
    if (stateName == "refused") {
        return QStringLiteral("⊘");
    }
    if (stateName == "not chosen") {
        return QStringLiteral("–");
    }
    if (stateName == "moved to trash") {
        return QStringLiteral("⌫");
    }
    // A state without a sign, such as "processing", gets a plain disc when the theme has no icon.
    return {};
}

// --- Model ---

int MatchHistoryModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(records.size());
}

QVariant MatchHistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= records.size()) {
        return {};
    }
    const MatchRecord& record = records[static_cast<size_t>(index.row())];
    // Built only when a tooltip role is asked for. While a retry is queued, marks that are not
    // stored say "queued" in place of their old outcome: with one stored and one failed, only the
    // failed one changes. An unset retryQueued means nothing is queued.
    const auto tips = [&] {
        const bool queued = retryQueued && retryQueued(record.account, record.guid);
        QStringList list;
        for (const StorageMark& mark : record.marks) {
            list << (queued && !mark.IsStored() ? QObject::tr("%1: queued").arg(fromStd(mark.storage))
                                                : MarkToolTip(mark));
        }
        return list;
    };
    switch (role) {
    case Qt::DisplayRole:
        return record.text;
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        return tips().join('\n');
    case GuidRole:
        return fromStd(record.guid);
    // Holds one entry per mark, empty strings included. The delegate takes the number of marks and
    // their positions from this list, so dropping an empty state would shift the marks against
    // their tooltips.
    case MarkStatesRole: {
        QStringList states;
        for (const StorageMark& mark : record.marks) {
            states << stateName(mark);
        }
        return states;
    }
    case MarkStoragesRole: {
        QStringList names;
        for (const StorageMark& mark : record.marks) {
            names << fromStd(mark.storage);
        }
        return names;
    }
    case MarkToolTipsRole:
        return tips();
    default:
        return {};
    }
}

// Returns true when the list was reset and false when the same matches stayed in the same order.
// In the second case only rows that differ are replaced, so the view keeps its selection and
// scroll position; ShowMatches relies on this result.
bool MatchHistoryModel::SetRecords(std::vector<MatchRecord> newRecords)
{
    const bool isSameList =
        newRecords.size() == records.size()
        && std::equal(
            newRecords.begin(), newRecords.end(), records.begin(), [](const MatchRecord& a, const MatchRecord& b) {
                return a.guid == b.guid && a.account == b.account;
            });
    if (!isSameList) {
        beginResetModel();
        records = std::move(newRecords);
        endResetModel();
        return true;
    }
    for (size_t row = 0; row < records.size(); ++row) {
        if (!(records[row] == newRecords[row])) {
            SetRecord(static_cast<int>(row), std::move(newRecords[row]));
        }
    }
    return false;
}

// A row out of range is ignored.
void MatchHistoryModel::SetRecord(int row, MatchRecord record)
{
    if (row < 0 || static_cast<size_t>(row) >= records.size()) {
        return;
    }
    records[static_cast<size_t>(row)] = std::move(record);
    const QModelIndex at = index(row);
    // No roles are named, which tells views that all of the row's data may have changed, text and
    // marks alike.
    emit dataChanged(at, at);
}

// Compares the GUID alone, so if two accounts list the same match the first row is returned; -1
// means not listed.
int MatchHistoryModel::RowOf(const std::string& guid) const
{
    const auto it = std::find_if(records.begin(), records.end(), [&](const MatchRecord& r) { return r.guid == guid; });
    return it == records.end() ? -1 : static_cast<int>(it - records.begin());
}

QStringList MatchHistoryModel::Lines() const
{
    QStringList lines;
    for (const MatchRecord& record : records) {
        lines << record.text;
    }
    return lines;
}

// --- Delegate ---

QString ElidedMatchLine(const QString& text, const QString& guid, const QFontMetrics& metrics, int width)
{
    // Shortens the line in steps: unchanged if it fits, then with the middle of the GUID cut out,
    // and only when that leaves too little room with the end of the line cut off.
    if (metrics.horizontalAdvance(text) <= width) {
        return text;
    }
    // The time, the score and what became of the replay say the most; the GUID's two ends tell it apart.
    const QString inParentheses = "(" + guid + ")";
    // An empty GUID skips the search, since "()" would not mark a GUID.
    if (const auto at = guid.isEmpty() ? -1 : text.lastIndexOf(inParentheses); at >= 0) {
        const QString head = text.left(at + 1);
        const QString tail = text.mid(at + 1 + guid.size());
        // `head` ends with the opening parenthesis and `tail` starts with the closing one. With a
        // width of 300, a head of 150 and a tail of 70 pixels, the GUID gets 80.
        const int room = width - metrics.horizontalAdvance(head) - metrics.horizontalAdvance(tail);
        // The GUID must have room for at least the ellipsis; below that the whole line is elided
        // from the right.
        if (room >= metrics.horizontalAdvance(QStringLiteral("…"))) {
            return head + metrics.elidedText(guid, Qt::ElideMiddle, room) + tail;
        }
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

QRect MatchMarkDelegate::MarkRow(const QWidget* view, const QRect& row)
{
    const auto* itemView = qobject_cast<const QAbstractItemView*>(view);
    if (itemView == nullptr) {
        return row;
    }
    // Fixed to the viewport, so that a row wider than the view never takes its marks out of sight.
    const QRect port = itemView->viewport()->rect();
    // A row from 0 to 599 in a viewport from 0 to 399 gives 0 to 399, so the marks end at the
    // visible edge. A left edge scrolled to -50 is moved to 0.
    QRect inView = row;
    inView.setLeft(std::max(row.left(), port.left()));
    inView.setRight(port.right());
    return inView;
}

// Places mark `at` of `count`, counted from the left but measured from the right edge. For a row
// at 0,0 of 400 x 20 pixels with three marks the side is 18: the first starts at 400 - 4 - 54 - 6
// = 336 and the last at 400 - 4 - 18 = 378, both at y = 1.
QRect MatchMarkDelegate::MarkRect(const QRect& row, int at, int count)
{
    const int side = std::clamp(row.height() - 2, 8, kMarkMaxSide);
    const int fromRight = count - at; // marks from this one to the last, this one included
    // QRect::right() is the last pixel inside the rectangle, so 1 is added to get the edge itself.
    const int left = row.right() + 1 - kMarkMargin - fromRight * side - (fromRight - 1) * kMarkGap;
    return {left, row.top() + (row.height() - side) / 2, side, side};
}

void MatchMarkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QStringList states = index.data(MatchHistoryModel::MarkStatesRole).toStringList();
    const int count = static_cast<int>(states.size());
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    const QRect markRow = MarkRow(widget, option.rect);
    // The row's background across its whole width, then the text left of the marks, elided to its room.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
    if (count > 0) {
        // Only the text's rectangle shrinks; the background was drawn before this so that it also
        // lies under the marks.
        opt.rect.setRight(MarkRect(markRow, 0, count).left() - kMarkGap);
    }
    // The style keeps this margin on each side of the text it draws.
    const int textMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const int textWidth = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).width() - 2 * textMargin;
    // The text is shortened here so that it already fits when the style draws it; otherwise the
    // style would elide it its own way and could cut off the upload summary. The width is kept
    // from going negative in a very narrow row.
    opt.text = ElidedMatchLine(
        opt.text, index.data(MatchHistoryModel::GuidRole).toString(), QFontMetrics(opt.font), std::max(0, textWidth));
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    // The view uses the same painter for the next rows, so pen, brush, font and render hint are
    // put back at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QFont font = option.font;
    font.setBold(true);
    for (int at = 0; at < count; ++at) {
        const QRect box = MarkRect(markRow, at, count);
        const QString& state = states[at];
        if (const QIcon icon = themeIcon(state); !icon.isNull()) {
            icon.paint(painter, box);
            continue;
        }
        // A disc in the state's colour with its sign; an empty ring for a storage that never had it.
        const QColor color = signColor(state, option.palette);
        // Half a pixel is taken off each side so that the smoothed edge of the circle stays within
        // the mark's box.
        const QRectF disc = QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5);
        if (state.isEmpty()) {
            painter->setPen(QPen(color, 1.2));
            painter->setBrush(Qt::NoBrush);
            painter->drawEllipse(disc.adjusted(2, 2, -2, -2));
            continue;
        }
        painter->setPen(Qt::NoPen);
        painter->setBrush(color);
        painter->drawEllipse(disc);
        // Two thirds of the box: 18 pixels give a 12 pixel sign, and the smallest box of 8 would
        // give 5, which is raised to 7.
        font.setPixelSize(std::max(7, box.height() * 2 / 3));
        painter->setFont(font);
        painter->setPen(Qt::white);
        painter->drawText(box, Qt::AlignCenter, MarkSign(state));
    }
    painter->restore();
}

QSize MatchMarkDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // A row takes the view's width and elides its text to it: asking for the whole line's width would make
    // the list scroll sideways. The marks' column is the least a row needs.
    const auto count = index.data(MatchHistoryModel::MarkStatesRole).toStringList().size();
    // Three marks ask for 4 + 3 * 21 = 67 pixels.
    size.setWidth(kMarkMargin + static_cast<int>(count) * (kMarkMaxSide + kMarkGap));
    if (count > 0) {
        // MarkRect takes 2 pixels off the row's height, so 20 is the least that lets the marks
        // reach their full 18.
        size.setHeight(std::max(size.height(), kMarkMaxSide + 2));
    }
    return size;
}

// Shows the tip of the mark under the pointer, or else the row's own. The rectangles are computed
// just as in paint, so a tip belongs to the mark seen there; the gaps between marks count as the
// row.
bool MatchMarkDelegate::helpEvent(QHelpEvent* event,
                                  QAbstractItemView* view,
                                  const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    if (event != nullptr && event->type() == QEvent::ToolTip && index.isValid()) {
        const QStringList tips = index.data(MatchHistoryModel::MarkToolTipsRole).toStringList();
        const int count = static_cast<int>(tips.size());
        const QRect markRow = MarkRow(view, option.rect);
        for (int at = 0; at < count; ++at) {
            if (MarkRect(markRow, at, count).contains(event->pos())) {
                QToolTip::showText(event->globalPos(), tips[at], view);
                return true;
            }
        }
        // The row's own tooltip leads with its whole line, which the row may show elided.
        const QString line = index.data(Qt::DisplayRole).toString();
        const QString tip = index.data(Qt::ToolTipRole).toString();
        // A row without marks has an empty tip, so only its line is shown, without a trailing line
        // break.
        QToolTip::showText(event->globalPos(), tip.isEmpty() ? line : line + '\n' + tip, view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// --- View ---

void MatchListView::contextMenuEvent(QContextMenuEvent* event)
{
    // A request from the keyboard has no useful pointer position, so the menu is asked for at the
    // current row instead.
    if (event->reason() != QContextMenuEvent::Mouse) {
        event->accept();
        requestMenuOfCurrent();
        return;
    }
    // Forwarded from the viewport, in its coordinates.
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid()) {
        // Over empty space the event is left unhandled, so a parent widget may still act on it.
        event->ignore();
        return;
    }
    event->accept();
    emit menuRequested(index, event->globalPos());
}

void MatchListView::keyPressEvent(QKeyEvent* event)
{
    // The modifiers must match exactly; Ctrl with the menu key, for example, goes on to QListView.
    const bool isMenuKey = event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier;
    const bool isShiftF10 = event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier;
    if (isMenuKey || isShiftF10) {
        event->accept();
        requestMenuOfCurrent();
        return;
    }
    QListView::keyPressEvent(event);
}

void MatchListView::requestMenuOfCurrent()
{
    const QModelIndex index = currentIndex();
    if (!index.isValid()) {
        return;
    }
    // Scrolling comes first because visualRect depends on the scroll position: for a current row
    // out of sight, the menu would otherwise open outside the list.
    scrollTo(index);
    emit menuRequested(index, viewport()->mapToGlobal(visualRect(index).bottomLeft()));
}

// Replaces the rows without losing the user's place. `view` must be showing `model`, since the
// view's current row is used as an index into the model's records.
void ShowMatches(QListView& view, MatchHistoryModel& model, std::vector<MatchRecord> records)
{
    const QModelIndex current = view.currentIndex();
    // Copied before SetRecords, because a reset clears the view's current index and replaces the
    // record it came from.
    const std::string currentGuid = current.isValid() ? model.Record(current.row()).guid : std::string();
    const int scroll = view.verticalScrollBar() != nullptr ? view.verticalScrollBar()->value() : 0;
    if (!model.SetRecords(std::move(records)) || currentGuid.empty()) {
        return; // rows changed in place: the view kept everything by itself
    }
    // Other matches came: keep the user's row where it is still listed.
    if (const int row = model.RowOf(currentGuid); row >= 0) {
        view.setCurrentIndex(model.index(row));
        // Set after the current index, since choosing a row can itself scroll the view to it. If
        // the match is no longer listed, the view stays as the reset left it.
        view.verticalScrollBar()->setValue(scroll);
    }
}

// --- Menu ---

QMenu* NewMatchMenu(const MatchRecord& record, QWidget* parent, MatchMenuActions actions)
{
    // Adds an entry to open or show the replay for each mark, then the copy entry and the retry.
    // Entries that cannot work stay visible but disabled, with the reason as their tooltip.
    auto* menu = new QMenu(parent);
    menu->setObjectName("matchMenu");
    // The menu deletes itself once closed, so a caller must not keep the pointer. The handlers
    // below hold copies of links, folders and callbacks and do not depend on `record` living as
    // long as the menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // QMenu shows no tooltips by default, and the reasons for disabled entries are given there.
    menu->setToolTipsVisible(true);
    const auto setUp = [](QAction* action, bool enabled, const QString& tip) {
        action->setEnabled(enabled);
        action->setToolTip(tip);
    };

    // The storage's name is added to "Show in folder" only when there are several folder storages
    // to tell apart.
    const auto folders =
        std::count_if(record.marks.begin(), record.marks.end(), [](const StorageMark& mark) { return mark.isFolder; });
    std::vector<StorageMark> webMarks;
    for (const StorageMark& mark : record.marks) {
        const QString name = fromStd(mark.storage);
        if (mark.isFolder) {
            QAction* show = menu->addAction(folders > 1 ? QObject::tr("Show in folder (%1)").arg(name)
                                                        : QObject::tr("Show in folder"));
            // A replay moved to the trash is not stored, so its folder is not offered even though
            // it is known.
            const bool can = mark.IsStored() && !mark.folder.empty();
            setUp(show, can, can ? fromStd(mark.folder) : whyNot(mark));
            QObject::connect(show, &QAction::triggered, menu, [open = actions.openFolder, folder = mark.folder] {
                if (open) {
                    open(folder);
                }
            });
            continue;
        }
        webMarks.push_back(mark);
        QAction* open = menu->addAction(QObject::tr("Open in %1").arg(name));
        // The link alone decides, not the state: a replay found only in the cache is stored but
        // has no link, so its entry is disabled.
        const bool can = isWebLink(mark.link);
        setUp(open, can, can ? fromStd(mark.link) : whyNot(mark));
        QObject::connect(open, &QAction::triggered, menu, [openLink = actions.openLink, link = mark.link] {
            if (openLink) {
                openLink(link);
            }
        });
    }

    // `into` may be the submenu, but the handler is tied to the outer menu, which also owns the
    // submenu.
    const auto addCopy = [&](QMenu* into, const QString& text, const StorageMark& mark) {
        QAction* copy = into->addAction(text);
        const bool can = isWebLink(mark.link);
        setUp(copy, can, can ? fromStd(mark.link) : whyNot(mark));
        QObject::connect(copy, &QAction::triggered, menu, [copyText = actions.copy, link = mark.link] {
            if (copyText) {
                copyText(fromStd(link));
            }
        });
    };
    // One web storage gets a direct entry, several get a submenu with one entry each, and none
    // leaves a disabled entry, so "Copy link" is present in every menu.
    if (webMarks.size() == 1) {
        addCopy(menu, QObject::tr("Copy link"), webMarks.front());
    } else if (webMarks.size() > 1) {
        QMenu* copyMenu = menu->addMenu(QObject::tr("Copy link"));
        copyMenu->setToolTipsVisible(true);
        for (const StorageMark& mark : webMarks) {
            addCopy(copyMenu, fromStd(mark.storage), mark);
        }
        // When no storage gave a web link the submenu as a whole is disabled, so the reason shows
        // without opening it.
        const bool any =
            std::any_of(webMarks.begin(), webMarks.end(), [](const StorageMark& mark) { return isWebLink(mark.link); });
        setUp(copyMenu->menuAction(), any, any ? QString() : QObject::tr("No web storage gave a link for this replay"));
    } else {
        setUp(menu->addAction(QObject::tr("Copy link")), false, QObject::tr("No web storage is switched on"));
    }

    menu->addSeparator();
    QStringList retryable;
    for (const StorageMark& mark : record.marks) {
        // Waiting and processing replays are still under way, so they do not enable the retry.
        if (mark.state == upload::ReplayState::Failed || mark.state == upload::ReplayState::Refused) {
            retryable << fromStd(mark.storage);
        }
    }
    QAction* retry = menu->addAction(QObject::tr("Retry"));
    setUp(retry,
          !retryable.isEmpty(),
          retryable.isEmpty() ? QObject::tr("Only a replay that failed or was refused can be sent again")
                              : QObject::tr("Send this replay again to %1").arg(retryable.join(", ")));
    // The callback takes no storage: the entry stands for the whole replay, and the names in its
    // tooltip are only information for the user.
    QObject::connect(retry, &QAction::triggered, menu, [again = actions.retry] {
        if (again) {
            again();
        }
    });
    return menu;
}

} // namespace orbisend::ui
