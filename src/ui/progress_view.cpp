/*
 * Draws rating lines for ranked playlists and shows them below text summaries in a view that fills
 * itself on demand. Records come from the view's source function, are grouped by
 * SummarisePlaylists, turned into one label per playlist, and then moved into the plot. The plot
 * keeps no pixel positions: painting, hit testing and PointOf each ask frame() for the current
 * ranges and pass values through Map, so they agree after a resize or new data. A click travels
 * back as a match id, from the plot's signal through the view's signal of the same name.
 */
#include "ui/progress_view.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QDateTime>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include "core/upload/file_name.h"
#include "ui/look.h"

namespace orbisend::ui {

namespace {

// Smaller than the hit radius below, so a point can be picked without hitting its disc exactly.
constexpr double kPointRadius = 3.5;
// How near the pointer must be to a point to hover or click it.
constexpr double kHitRadius = 8;
constexpr std::int64_t kDay = 86400;
// Below this the dates and MMR lines no longer leave room for the lines.
constexpr int kPlotMinimumHeight = 160;

// The time is given in the computer's local time zone, not UTC.
QString localTime(std::int64_t seconds, const char* format)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QString::fromLatin1(format));
}

// Only positive numbers need a sign added: 14 gives "+14", 0 gives "0", and -5 already carries its
// minus.
QString signedNumber(int value) { return (value > 0 ? "+" : "") + QString::number(value); }

QString resultText(upload::MatchResult result)
{
    switch (result) {
    case upload::MatchResult::Win:
        return ProgressPlot::tr("Win");
    case upload::MatchResult::Loss:
        return ProgressPlot::tr("Loss");
    case upload::MatchResult::None:
        break;
    }
    // Reached for None and also for a value outside the enumeration, so the text is never empty.
    return ProgressPlot::tr("No result");
}

// Round steps for an axis spanning `span` in about `count` steps: 1, 2 or 5 times a power of ten.
int niceStep(int span, int count)
{
    // At least 1, so the logarithm is never negative and the step never falls below 1. A span of
    // 130 in 4 steps gives 32.5.
    const double raw = std::max(1.0, static_cast<double>(span) / count);
    // The power of ten at or below the raw step: 10 for 32.5. The loop then tries 10 and 20, which
    // are too small, and returns 50.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * power >= raw) {
            return static_cast<int>(factor * power);
        }
    }
    return static_cast<int>(10 * power);
}

} // namespace

ProgressPlot::ProgressPlot(QWidget* parent)
    : QWidget(parent)
{
    setObjectName("progressPlot");
    // Without tracking, Qt sends move events only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QColor ProgressPlot::ColorOf(std::size_t index)
{
    // These values have no alpha byte; QColor built from a QRgb ignores alpha, so the colours are
    // opaque.
    static constexpr std::array<QRgb, 7> kColors = {
        0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd, 0x8c564b, 0x17becf};
    // Colours repeat after the seventh playlist: index 7 gets the colour of index 0.
    return QColor(kColors[index % kColors.size()]);
}

QString ProgressPlot::MatchText(const upload::MatchRecord& record)
{
    // One arg() call fills all the places at once, so a percent sign inside a value is not taken
    // for another placeholder.
    return tr("%1, %2 %3 - %4, MMR %5 → %6")
        .arg(localTime(record.playedAt, "yyyy-MM-dd hh:mm"),
             resultText(record.result),
             QString::number(record.team0Score),
             QString::number(record.team1Score),
             QString::number(upload::Mmr(record.skills.PrevMu)),
             QString::number(upload::Mmr(record.skills.Mu)));
}

// Replaces all the data, so record pointers obtained from matchAt before this call are no longer
// valid. The hover text described an old record and goes too.
void ProgressPlot::SetPlaylists(std::vector<upload::PlaylistSummary> shown)
{
    playlists = std::move(shown);
    hoverText.clear();
    update();
}

// Needs t1 > t0 and y1 > y0, which frame() arranges; equal ends would divide by zero. Pixel y
// grows downwards, so a higher MMR is subtracted from the bottom: y0 lands on the bottom edge and
// y1 on the top edge.
QPointF ProgressPlot::Frame::Map(std::int64_t t, int mmr) const
{
    const double x = area.left() + area.width() * static_cast<double>(t - t0) / static_cast<double>(t1 - t0);
    const double y = area.bottom() - area.height() * (mmr - y0) / static_cast<double>(y1 - y0);
    return {x, y};
}

// Works out the ranges anew on each call from the records, the font and the widget's size. Without
// any match the ranges still have a width, because the minimum spans below apply to zeros as well.
ProgressPlot::Frame ProgressPlot::frame() const
{
    Frame f{};
    bool any = false;
    int low = 0, high = 0;
    for (const upload::PlaylistSummary& p : playlists) {
        for (const upload::MatchRecord& r : p.ratedMatches) {
            const int mmr = upload::Mmr(r.skills.Mu);
            // The first match sets both ends; starting from zero would stretch the axes back to
            // 1970 and down to MMR 0.
            if (!any) {
                f.t0 = f.t1 = r.playedAt;
                low = high = mmr;
                any = true;
            }
            f.t0 = std::min(f.t0, r.playedAt);
            f.t1 = std::max(f.t1, r.playedAt);
            low = std::min(low, mmr);
            high = std::max(high, mmr);
        }
    }
    if (f.t1 - f.t0 < kDay) { // a single day (or match) still gets a readable width
        f.t0 -= kDay / 2;
        f.t1 = f.t0 + kDay;
    }
    // The span counts as at least 20, so the step is at least 5 and a nearly flat rating is not
    // blown up to the full height.
    f.step = niceStep(std::max(high - low, 20), 4);
    // Integer division rounds to multiples of the step after half a step of room is added. For 998
    // to 1012 the step is 5: the lower end is 996 / 5 * 5 = 995, the upper (1014 / 5 + 1) * 5 =
    // 1015.
    f.y0 = (low - f.step / 2) / f.step * f.step;
    f.y1 = ((high + f.step / 2) / f.step + 1) * f.step;
    const QFontMetrics metrics = fontMetrics();
    const double left = metrics.horizontalAdvance(QString::number(f.y1)) + 8;
    // A line of legend above the plot.
    const double top = metrics.height() * 1.5;
    // The same one and a half text heights stay free below for the dates; the 10 pixels at the
    // right keep the last points off the widget's edge.
    f.area = QRectF(left, top, width() - left - 10, height() - top - metrics.height() * 1.5);
    return f;
}

void ProgressPlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Frame f = frame();
    // With so little room left nothing is drawn at all, not even the legend.
    if (f.area.width() < 20 || f.area.height() < 20) {
        return;
    }
    const QColor text = palette().color(QPalette::Text);
    QColor grid = text;
    grid.setAlpha(40);
    const QFontMetrics metrics = fontMetrics();

    // MMR lines and labels.
    for (int y = f.y0; y <= f.y1; y += f.step) {
        const QPointF at = f.Map(f.t0, y);
        painter.setPen(grid);
        painter.drawLine(QPointF(f.area.left(), at.y()), QPointF(f.area.right(), at.y()));
        painter.setPen(text);
        painter.drawText(QRectF(0, at.y() - metrics.height() / 2.0, f.area.left() - 4, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(y));
    }
    // Dates under the plot: as many as fit, with the time of day where they are less than a day apart.
    const int dateWidth = metrics.horizontalAdvance("0000-00-00 00") + 16;
    // At least two, for the start and the end, which also keeps the divisions by dates - 1 below
    // valid. A plot 350 wide with dates 100 wide gets three.
    const int dates = std::max(2, static_cast<int>(f.area.width()) / dateWidth);
    // Two days over three dates are 86400 seconds apart and show the date alone; over four dates
    // they are 57600 apart and need the time.
    const char* dateFormat = (f.t1 - f.t0) / (dates - 1) >= kDay ? "yyyy-MM-dd" : "MM-dd hh:mm";
    for (int i = 0; i < dates; ++i) {
        const std::int64_t t = f.t0 + (f.t1 - f.t0) * i / (dates - 1);
        const QPointF at = f.Map(t, f.y0);
        painter.setPen(grid);
        painter.drawLine(QPointF(at.x(), f.area.top()), QPointF(at.x(), f.area.bottom()));
        painter.setPen(text);
        // The first date starts at its line and the last one ends there, so neither sticks out of
        // the plot; those between are centred.
        const Qt::Alignment align = i == 0 ? Qt::AlignLeft : i == dates - 1 ? Qt::AlignRight : Qt::AlignHCenter;
        const double x = i == 0 ? at.x() : i == dates - 1 ? at.x() - dateWidth : at.x() - dateWidth / 2.0;
        painter.drawText(QRectF(x, f.area.bottom() + 2, dateWidth, metrics.height()),
                         align | Qt::AlignTop,
                         localTime(t, dateFormat));
    }

    // The legend: each playlist's name after a stroke of its colour.
    double x = f.area.left();
    for (std::size_t i = 0; i < playlists.size(); ++i) {
        const QString name = QString::fromStdString(upload::playlistName(playlists[i].playlist));
        const double middle = metrics.height() / 2.0;
        painter.setPen(QPen(ColorOf(i), 3));
        painter.drawLine(QPointF(x, middle), QPointF(x + 14, middle));
        painter.setPen(text);
        painter.drawText(QPointF(x + 18, metrics.ascent()), name);
        x += 18 + metrics.horizontalAdvance(name) + 14;
    }

    for (std::size_t i = 0; i < playlists.size(); ++i) {
        const QColor color = ColorOf(i);
        QPainterPath line;
        for (const upload::MatchRecord& r : playlists[i].ratedMatches) {
            const QPointF at = f.Map(r.playedAt, upload::Mmr(r.skills.Mu));
            // The first match only sets the start. A playlist with a single match therefore has no
            // line, just its point.
            if (line.elementCount() == 0) {
                line.moveTo(at);
            } else {
                line.lineTo(at);
            }
        }
        painter.setPen(QPen(color, 2));
        // drawPath also fills with the current brush, which after the first round is the previous
        // playlist's colour; without this the area under a line would be filled.
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(line);
        // Points are drawn after the line so that they lie on top of it.
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        for (const upload::MatchRecord& r : playlists[i].ratedMatches) {
            painter.drawEllipse(f.Map(r.playedAt, upload::Mmr(r.skills.Mu)), kPointRadius, kPointRadius);
        }
    }
}

const upload::MatchRecord* ProgressPlot::matchAt(const QPoint& pos) const
{
    const Frame f = frame();
    const upload::MatchRecord* nearest = nullptr;
    // Distances stay squared, which saves the root: a point 5 and 6 pixels away gives 61 and is
    // within 64, one 6 and 6 away gives 72 and is not.
    double best = kHitRadius * kHitRadius;
    for (const upload::PlaylistSummary& p : playlists) {
        for (const upload::MatchRecord& r : p.ratedMatches) {
            const QPointF d = f.Map(r.playedAt, upload::Mmr(r.skills.Mu)) - QPointF(pos);
            const double distance = d.x() * d.x() + d.y() * d.y();
            // Of two points equally near, the later one wins, which is also the one painted on
            // top.
            if (distance <= best) {
                best = distance;
                nearest = &r;
            }
        }
    }
    return nearest;
}

// Only rated matches are searched, so a match without a valid rating gives nothing even if its
// playlist is shown.
std::optional<QPoint> ProgressPlot::PointOf(const QString& matchGuid) const
{
    const Frame f = frame();
    for (const upload::PlaylistSummary& p : playlists) {
        for (const upload::MatchRecord& r : p.ratedMatches) {
            if (QString::fromStdString(r.matchGuid) == matchGuid) {
                return f.Map(r.playedAt, upload::Mmr(r.skills.Mu)).toPoint();
            }
        }
    }
    return std::nullopt;
}

void ProgressPlot::mouseMoveEvent(QMouseEvent* event)
{
    const upload::MatchRecord* r = matchAt(event->position().toPoint());
    hoverText = r != nullptr ? MatchText(*r) : QString();
    if (hoverText.isEmpty()) {
        QToolTip::hideText();
    } else {
        QToolTip::showText(event->globalPosition().toPoint(), hoverText, this);
    }
    setCursor(r != nullptr ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ProgressPlot::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        // Other buttons get Qt's default handling, which lets the press go on to the parent
        // widget.
        QWidget::mousePressEvent(event);
        return;
    }
    if (const upload::MatchRecord* r = matchAt(event->position().toPoint())) {
        emit matchActivated(QString::fromStdString(r->matchGuid));
    }
}

void ProgressPlot::leaveEvent(QEvent* event)
{
    hoverText.clear();
    QWidget::leaveEvent(event);
}

// Builds no child widgets; build() does that at the first showing. The source may be an empty
// function, in which case showing and refreshing read nothing.
ProgressView::ProgressView(std::function<std::vector<upload::MatchRecord>()> records, QWidget* parent)
    : QWidget(parent)
    , source(std::move(records))
{
    setObjectName("progressView");
}

void ProgressView::build()
{
    // The plot pointer doubles as the mark that everything is built, so repeated calls add no
    // second layout.
    if (plot != nullptr) {
        return;
    }
    // In a window too small for the summaries and a readable plot, the view scrolls instead of squeezing them.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("progressScroll");
    // Lets the content follow the viewport's width, which the word wrap of the summaries relies on
    // as there is no horizontal scroll bar.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    empty = PlainLabel(tr("No ranked match yet"), content);
    empty->setObjectName("progressEmpty");
    summaries = new QVBoxLayout;
    summaries->setSpacing(2);
    plot = new ProgressPlot(content);
    plot->setMinimumHeight(kPlotMinimumHeight);
    connect(plot, &ProgressPlot::matchActivated, this, &ProgressView::matchActivated);
    layout->addWidget(empty);
    layout->addLayout(summaries);
    // The stretch gives all spare height to the plot rather than to the labels.
    layout->addWidget(plot, 1);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

void ProgressView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (source) {
        ShowRecords(source(), upload::UnixNow());
    }
}

void ProgressView::Refresh()
{
    // A hidden view skips the work, since showEvent reads the source anyway.
    if (plot != nullptr && isVisible() && source) {
        ShowRecords(source(), upload::UnixNow());
    }
}

QString ProgressView::SummaryText(const upload::PlaylistSummary& p)
{
    const QString name = QString::fromStdString(upload::playlistName(p.playlist));
    // An unrated playlist still gets its line with the figures for both periods; only rank and MMR
    // are replaced.
    const QString rank =
        p.rated
            ? tr("%1, %2 MMR").arg(QString::fromStdString(upload::RankName(p.tier, p.division)), QString::number(p.mmr))
            : tr("no rating yet");
    // Only 1 takes the singular: "1 match", but "0 matches" and "2 matches".
    const auto counted = [](int n, const QString& one, const QString& more) {
        return QString::number(n) + " " + (n == 1 ? one : more);
    };
    const auto period = [&](const QString& days, int change, int matches, int wins, int losses) {
        return tr("%1: %2 (%3, %4, %5)")
            .arg(days,
                 signedNumber(change),
                 counted(matches, tr("match"), tr("matches")),
                 counted(wins, tr("win"), tr("wins")),
                 counted(losses, tr("loss"), tr("losses")));
    };
    return tr("%1: %2").arg(name, rank) + "\n" + period(tr("7 days"), p.change7d, p.matches7d, p.wins7d, p.losses7d)
           + " · " + period(tr("30 days"), p.change30d, p.matches30d, p.wins30d, p.losses30d);
}

void ProgressView::ShowRecords(const std::vector<upload::MatchRecord>& records, std::int64_t now)
{
    build();
    std::vector<upload::PlaylistSummary> playlists = upload::SummarisePlaylists(records, now);
    // Deleting a label also takes it out of the layout. The list must be emptied right after, as
    // it holds plain pointers.
    for (QLabel* label : summaryLabels) {
        delete label;
    }
    summaryLabels.clear();
    for (std::size_t i = 0; i < playlists.size(); ++i) {
        auto* label = PlainLabel(SummaryText(playlists[i]), content);
        label->setWordWrap(true);
        summaries->addWidget(label);
        summaryLabels.push_back(label);
    }
    empty->setVisible(playlists.empty());
    plot->setVisible(!playlists.empty());
    // Moved last, because the labels and both visibility checks above still read the playlists.
    plot->SetPlaylists(std::move(playlists));
}

QStringList ProgressView::SummaryLines() const
{
    QStringList lines;
    // isHidden() tells whether the label itself was hidden, so the lines are right even while the
    // whole view is off screen. The pointer is null until build() has run.
    if (empty != nullptr && !empty->isHidden()) {
        lines << empty->text();
    }
    for (const QLabel* label : summaryLabels) {
        lines << label->text();
    }
    return lines;
}

} // namespace orbisend::ui
