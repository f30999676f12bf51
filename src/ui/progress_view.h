#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QColor>
#include <QPoint>
#include <QString>
#include <QWidget>

#include "core/upload/match_records.h"

class QLabel;
class QVBoxLayout;

namespace orbisend::ui {

// The MMR of one player over time: one line per ranked playlist, a point per match with a valid rating.
// Hovering a point shows that match; clicking it tells `matchActivated`. Drawn with QPainter: Qt Charts
// loaded into the window program costs a session that never opens this view more than a MiB.
class ProgressPlot final : public QWidget
{
    Q_OBJECT

public:
    explicit ProgressPlot(QWidget* parent = nullptr);

    void SetPlaylists(std::vector<upload::PlaylistSummary> playlists);
    // Where the point of one match is drawn (widget coordinates); none when it is not on the plot.
    std::optional<QPoint> PointOf(const QString& matchGuid) const;
    // What hovering shows now ("2026-12-17 21:04, Win 3 - 1, MMR 998 → 1012"); empty away from any point.
    QString HoverText() const { return hoverText; }
    // The colour of a playlist's line: the same in the plot and in the summary beside it.
    static QColor ColorOf(std::size_t index);
    // What hovering shows for one match.
    static QString MatchText(const upload::MatchRecord& record);

    QSize sizeHint() const override { return {360, 200}; }
    QSize minimumSizeHint() const override { return {200, 120}; }

signals:
    void matchActivated(const QString& matchGuid);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The plot's frame inside the widget, and its value ranges.
    struct Frame
    {
        QRectF area;
        std::int64_t t0, t1;
        int y0, y1;
        int step; // between two MMR lines
        QPointF Map(std::int64_t t, int mmr) const;
    };
    Frame frame() const;
    // The match under `pos` (within a few pixels), if any.
    const upload::MatchRecord* matchAt(const QPoint& pos) const;

    std::vector<upload::PlaylistSummary> playlists;
    QString hoverText;
};

// The "Progress" view of the main window: for the selected account's player, the plot and, per ranked
// playlist, the current rank with its MMR and the last 7 and 30 days (change, matches, wins, losses).
// Cheap until first shown: the plot and labels are built then, and the records are read from `source` each
// time it is shown or refreshed while visible.
class ProgressView final : public QWidget
{
    Q_OBJECT

public:
    // `source` gives the selected player's records, oldest first (empty: none, or no player).
    explicit ProgressView(std::function<std::vector<upload::MatchRecord>()> source, QWidget* parent = nullptr);

    // Reads the records again when the view is built and visible; otherwise at its next showing.
    void Refresh();
    // Shows these records as of `now` (Unix seconds); builds the view if needed.
    void ShowRecords(const std::vector<upload::MatchRecord>& records, std::int64_t now);

    // Null until the view was first shown.
    ProgressPlot* Plot() const { return plot; }
    // The summary lines, one per playlist ("No ranked match yet" alone without any).
    QStringList SummaryLines() const;
    // "Ranked Doubles: Champion II, Division I, 1012 MMR\n7 days: +14 (5 matches, 3 wins, 2 losses) · 30 days: ...".
    static QString SummaryText(const upload::PlaylistSummary& playlist);

signals:
    void matchActivated(const QString& matchGuid);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();

    std::function<std::vector<upload::MatchRecord>()> source;
    QWidget* content = nullptr; // inside the scroll area
    QVBoxLayout* summaries = nullptr;
    QLabel* empty = nullptr;
    ProgressPlot* plot = nullptr;
    std::vector<QLabel*> summaryLabels;
};

} // namespace orbisend::ui
