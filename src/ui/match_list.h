#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>

#include "core/config/storage_config.h"
#include "core/psyclient/matches.h"
#include "core/upload/history.h"

class QFontMetrics;
class QMenu;

// The match list of the main window: each match's line of text with one mark per storage that is
// switched on, telling what became of the replay there.
namespace orbisend::ui {

// What one storage did with one match's replay, as the list shows it.
struct StorageMark
{
    std::string storage{};
    bool isFolder = false;
    // None: the replay was never offered to this storage.
    std::optional<upload::ReplayState> state{};
    // In the storage's upload cache but not in the history: stored by a version that kept no history.
    bool fromCache = false;
    std::int64_t attemptedAt = 0; // Unix seconds
    std::string reason{};
    std::string link{};
    // A folder storage: the folder that holds the file (or the storage's folder when the file is unknown).
    std::string folder{};

    bool operator==(const StorageMark&) const = default;
    // The storage holds the replay.
    bool IsStored() const;
};

// One row of the list.
struct MatchRecord
{
    QString text{};
    std::int64_t account = 0;
    std::string guid{};
    std::vector<StorageMark> marks{}; // one per storage switched on, in list order

    bool operator==(const MatchRecord&) const = default;
};

// The marks of one match: for each storage of `storages` (the ones switched on, in list order) its
// history entry among `entries`, or stored when only its upload cache (`cached`, GUIDs by storage name)
// holds the match, or none.
std::vector<StorageMark> MarksOf(const std::string& guid,
                                 const config::StorageList& storages,
                                 const std::vector<upload::HistoryEntry>& entries,
                                 const std::map<std::string, std::set<std::string>>& cached);

// "Ballchasing: failed at 2023-11-14 22:13:20 (401 Unauthorized: invalid API key)".
QString MarkToolTip(const StorageMark& mark);

// What became of a match's replay, as its line ends: "Uploaded" when every storage that takes replays holds
// it, "1 of 3 stored" when some do, nothing when none does. With no storage switched on, the account's own
// list of uploaded matches (`isListedUploaded`) is all there is to go by.
QString UploadedText(const std::vector<StorageMark>& marks, bool isListedUploaded);
// One match line: local start time "YYYY-MM-DD hh:mm:ss", " : ", the score, " (", the GUID, ")", and
// "   (<UploadedText>)" when there is one, from `marks` and whether the GUID is among `uploaded`. The stamp's
// unit (seconds, milliseconds or nanoseconds) is guessed from its size; 0 is the epoch.
QString MatchLine(const psyclient::MatchEntry& entry,
                  const std::vector<StorageMark>& marks,
                  const std::vector<std::string>& uploaded);
// A point in time as local "YYYY-MM-DD hh:mm:ss".
QString LocalTimeText(std::chrono::system_clock::time_point when);

// The GUIDs in the upload cache of each storage switched on, by storage name (what MarksOf calls `cached`).
std::map<std::string, std::set<std::string>> CachedGuids(const config::StorageList& storages,
                                                         std::string_view uploadedFile);
// The row of one match of `account`: its line (MatchLine) and its marks, from the history's entries of the
// match (none without a history) and the caches.
MatchRecord RecordOf(std::int64_t account,
                     const psyclient::MatchEntry& entry,
                     const std::vector<std::string>& uploaded,
                     const config::StorageList& storages,
                     const std::map<std::string, std::set<std::string>>& cached,
                     const upload::UploadHistory* history);

// The match list's model: one record per match, computed when the window's state is refreshed; the view
// asks for the visible rows only. A refresh that finds the same matches in the same order changes the
// rows in place (dataChanged), so the view keeps its selection, scroll position and current row.
class MatchHistoryModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role
    {
        GuidRole = Qt::UserRole + 1,
        // Per storage, in list order: the state names ("stored", ..., empty when never offered).
        MarkStatesRole,
        MarkStoragesRole,
        MarkToolTipsRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Replaces the rows; true when the list was reset (other matches, or another order).
    bool SetRecords(std::vector<MatchRecord> records);
    // Replaces one row and reports only that row as changed.
    void SetRecord(int row, MatchRecord record);
    // The row of a match, or -1.
    int RowOf(const std::string& guid) const;
    const MatchRecord& Record(int row) const { return records[static_cast<size_t>(row)]; }
    QStringList Lines() const;
    // Asked when a row's tooltip is shown: a Retry of the match waits for the busy run, and each storage
    // that does not hold the replay says "queued". Empty: never.
    void SetRetryQueued(std::function<bool(std::int64_t account, const std::string& guid)> query)
    {
        retryQueued = std::move(query);
    }

private:
    std::vector<MatchRecord> records;
    std::function<bool(std::int64_t account, const std::string& guid)> retryQueued;
};

// `text` (a match line) shortened to `width` pixels of `metrics`: the GUID loses its middle and the rest stays
// whole; only when even that does not fit is the line cut at its end.
QString ElidedMatchLine(const QString& text, const QString& guid, const QFontMetrics& metrics, int width);

// Paints a row's text and one mark per storage in a column at the right edge of the view's viewport, which
// never scrolls: the text is elided to the room left of the marks (the tooltip has it whole). A mark is the
// theme's icon for the state, or a coloured sign when the theme has none. Hovering a mark shows what it
// stands for.
class MatchMarkDelegate final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event,
                   QAbstractItemView* view,
                   const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where mark `at` of `count` is drawn in a row occupying `row`.
    static QRect MarkRect(const QRect& row, int at, int count);
    // The part of `row` (in the viewport of `view`, or null) that the marks are placed in: it ends at the
    // viewport's right edge whatever the row's width.
    static QRect MarkRow(const QWidget* view, const QRect& row);
};

// The sign drawn for a state when the theme has no icon for it; empty for never offered.
QString MarkSign(const QString& stateName);

// The list view: a context menu for the row under the pointer, or for the current row when asked for from
// the keyboard (the Menu key, Shift+F10), and the same menu when a row is activated.
class MatchListView final : public QListView
{
    Q_OBJECT

public:
    using QListView::QListView;

signals:
    void menuRequested(const QModelIndex& index, const QPoint& globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The Menu key and Shift+F10, also where the window system makes no context-menu event of them.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void requestMenuOfCurrent();
};

// Puts `records` into `model`, shown by `view`. When other matches came, the user's current row stays
// current, and the list keeps its scroll position, as long as that match is still listed.
void ShowMatches(QListView& view, MatchHistoryModel& model, std::vector<MatchRecord> records);

// What the row menu's actions do.
struct MatchMenuActions
{
    std::function<void(const std::string& url)> openLink{};
    std::function<void(const std::string& folder)> openFolder{};
    std::function<void(const QString& text)> copy{};
    std::function<void()> retry{};
};

// The menu of one row, built when asked for: "Open in <storage>" for each web storage, "Show in folder"
// for each folder storage, "Copy link" and "Retry". Actions that cannot act are disabled and say why in
// their tooltip.
QMenu* NewMatchMenu(const MatchRecord& record, QWidget* parent, MatchMenuActions actions);

} // namespace orbisend::ui
