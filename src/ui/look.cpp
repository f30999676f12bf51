#include "ui/look.h"

#include <algorithm>
#include <functional>
#include <future>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QIconEngine>
#include <QImage>
#include <QLabel>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QtMath>

#include "ui/logo.h"

namespace orbisend::ui {

namespace {

constexpr int kIconSize = 64;

// Freedesktop icon names, the first found in the theme wins.
QStringList themeNames(IconRole role)
{
    switch (role) {
    case IconRole::Account:
        return {"avatar-default", "user-identity", "system-users"};
    case IconRole::Storage:
        return {"drive-harddisk", "folder-remote", "network-server"};
    case IconRole::Settings:
        return {"preferences-system", "emblem-system", "configure"};
    case IconRole::Copy:
        return {"edit-copy"};
    case IconRole::Close:
        return {"window-close", "dialog-close"};
    case IconRole::Add:
        return {"list-add", "document-new"};
    case IconRole::Confirm:
        return {"dialog-ok", "object-select", "dialog-ok-apply"};
    case IconRole::Delete:
        return {"edit-delete", "user-trash"};
    case IconRole::Save:
        return {"document-save"};
    }
    return {};
}

void drawGear(QPainter& p)
{
    const QPointF c(32, 32);
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        QPainterPath tooth;
        tooth.addRect(QRectF(-5, -27, 10, 12));
        QTransform t;
        t.translate(c.x(), c.y());
        t.rotateRadians(a);
        teeth = teeth.united(t.map(tooth));
    }
    QPainterPath ring;
    ring.addEllipse(c, 18, 18);
    QPainterPath hole;
    hole.addEllipse(c, 7, 7);
    p.fillPath(teeth.united(ring).subtracted(hole), p.pen().color());
}

// Draws the role's figure into the kIconSize-unit square at the painter's origin.
void drawIcon(QPainter& p, IconRole role, const QColor& ink)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(ink, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (role) {
    case IconRole::Account:
        p.setBrush(ink);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(32, 21), 12, 12);
        p.drawPie(QRectF(10, 36, 44, 44), 0, 180 * 16);
        break;
    case IconRole::Storage:
        p.drawRoundedRect(QRectF(8, 14, 48, 16), 4, 4);
        p.drawRoundedRect(QRectF(8, 36, 48, 16), 4, 4);
        p.setBrush(ink);
        p.drawEllipse(QPointF(46, 22), 2, 2);
        p.drawEllipse(QPointF(46, 44), 2, 2);
        break;
    case IconRole::Settings:
        drawGear(p);
        break;
    case IconRole::Copy:
        p.drawRoundedRect(QRectF(8, 8, 32, 36), 4, 4);
        p.setBrush(QColor(0, 0, 0, 0));
        p.drawRoundedRect(QRectF(24, 22, 32, 36), 4, 4);
        break;
    case IconRole::Close:
        p.drawLine(QPointF(16, 16), QPointF(48, 48));
        p.drawLine(QPointF(48, 16), QPointF(16, 48));
        break;
    case IconRole::Add:
        p.drawLine(QPointF(32, 12), QPointF(32, 52));
        p.drawLine(QPointF(12, 32), QPointF(52, 32));
        break;
    case IconRole::Confirm:
        p.drawPolyline(QPolygonF({QPointF(12, 34), QPointF(26, 48), QPointF(52, 18)}));
        break;
    case IconRole::Delete:
        p.drawLine(QPointF(10, 16), QPointF(54, 16));
        p.drawLine(QPointF(26, 10), QPointF(38, 10));
        p.drawPolyline(QPolygonF({QPointF(16, 20), QPointF(20, 56), QPointF(44, 56), QPointF(48, 20)}));
        p.drawLine(QPointF(27, 28), QPointF(28, 48));
        p.drawLine(QPointF(37, 28), QPointF(36, 48));
        break;
    case IconRole::Save:
        p.drawRoundedRect(QRectF(10, 10, 44, 44), 4, 4);
        p.drawRect(QRectF(20, 10, 24, 14));
        p.drawRect(QRectF(20, 36, 24, 18));
        break;
    }
}

// An icon painted at whatever size is asked for, into the square centred in it; nothing is kept between
// paints but what was painted ahead (LogoIcon). Each paint goes through a transparent pixmap of its own,
// so a figure may cut holes into itself (the logo's windows) without cutting into what lies below.
class PaintedIconEngine : public QIconEngine
{
public:
    // Paints the figure into the side x side square at the painter's origin.
    using Figure = std::function<void(QPainter& painter, double side, QIcon::Mode mode)>;

    PaintedIconEngine(Figure iconFigure, QList<QSize> offeredSizes, std::shared_future<QList<QImage>> paintedAhead = {})
        : figure(std::move(iconFigure))
        , sizes(std::move(offeredSizes))
        , ahead(std::move(paintedAhead))
    {
    }

    // The figure at `size` into a new transparent image; needs no toolkit state, so any thread may call it.
    static QImage Paint(const Figure& figure, const QSize& size, QIcon::Mode mode)
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        const int side = std::min(size.width(), size.height());
        if (side > 0) {
            QPainter painter(&image);
            painter.translate((size.width() - side) / 2.0, (size.height() - side) / 2.0);
            figure(painter, side, mode);
        }
        return image;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap drawn = pixmap(rect.size() * scale, mode, state);
        drawn.setDevicePixelRatio(scale);
        painter->drawPixmap(rect, drawn);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        if (ahead.valid() && mode == QIcon::Normal) {
            for (const QImage& painted : ahead.get()) {
                if (painted.size() == size) {
                    return QPixmap::fromImage(painted);
                }
            }
        }
        return QPixmap::fromImage(Paint(figure, size, mode));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return sizes; }
    QIconEngine* clone() const override { return new PaintedIconEngine(figure, sizes, ahead); }
    QString key() const override { return QStringLiteral("orbisend-painted"); }

private:
    Figure figure;
    QList<QSize> sizes;
    // The offered sizes in the normal mode, painted on a thread; not valid for an icon painted on request.
    std::shared_future<QList<QImage>> ahead;
};

} // namespace

QIcon DesktopThemeIcon(const QStringList& names)
{
    const QString theme = QIcon::themeName();
    if (theme.isEmpty() || theme == QLatin1String("hicolor")) {
        return {};
    }
    for (const QString& name : names) {
        if (QIcon::hasThemeIcon(name)) {
            return QIcon::fromTheme(name);
        }
    }
    return {};
}

QIcon RoleIcon(IconRole role)
{
    if (QIcon themed = DesktopThemeIcon(themeNames(role)); !themed.isNull()) {
        return themed;
    }
    // In the palette's ink of the moment, so buttons follow a palette change (a switch to a dark theme).
    const auto figure = [role](QPainter& painter, double side, QIcon::Mode mode) {
        const QColor ink = QApplication::palette().color(
            mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::ButtonText);
        painter.scale(side / kIconSize, side / kIconSize);
        drawIcon(painter, role, ink);
    };
    return QIcon(new PaintedIconEngine(figure, {}));
}

QIcon LogoIcon(bool paintAhead)
{
    QList<QSize> sizes;
    // The window icon is painted at each of these sizes when the window is made, twice over, before it is
    // shown; 256 alone was three times the pixels of all the others. Docks and switchers that want large
    // icons take the desktop entry's, which the icon theme holds up to 512.
    for (const int side : {16, 24, 32, 48, 64, 128}) {
        sizes.append(QSize(side, side));
    }
    const PaintedIconEngine::Figure logo = [](QPainter& painter, double side, QIcon::Mode) { PaintLogo(painter, side); };
    std::shared_future<QList<QImage>> ahead;
    if (paintAhead) {
        ahead = std::async(std::launch::async, [logo, sizes] {
                    QList<QImage> painted;
                    for (const QSize& size : sizes) {
                        painted.append(PaintedIconEngine::Paint(logo, size, QIcon::Normal));
                    }
                    return painted;
                }).share();
    }
    return QIcon(new PaintedIconEngine(logo, sizes, std::move(ahead)));
}

void SetEmphasis(QAbstractButton* button, Emphasis emphasis)
{
    if (auto* tool = qobject_cast<QToolButton*>(button)) {
        tool->setAutoRaise(emphasis == Emphasis::Low);
    }
    auto* push = qobject_cast<QPushButton*>(button);
    if (emphasis == Emphasis::Low) {
        if (push != nullptr) {
            push->setFlat(true);
        }
        return;
    }
    QColor fill;
    switch (emphasis) {
    case Emphasis::Primary:
        fill = button->palette().color(QPalette::Highlight);
        break;
    case Emphasis::Warning:
        fill = QColor(214, 137, 16);
        break;
    case Emphasis::Danger:
        fill = QColor(192, 57, 43);
        break;
    case Emphasis::Normal:
    case Emphasis::Low:
        return;
    }
    button->setProperty("emphasis", static_cast<int>(emphasis));
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: 1px solid %2;"
                                         " border-radius: 4px; padding: 4px 10px; }"
                                         "QPushButton:hover { background-color: %3; }"
                                         "QPushButton:disabled { background-color: %4; color: %5; border-color: %4; }")
                              .arg(fill.name(),
                                   fill.darker(120).name(),
                                   fill.lighter(112).name(),
                                   button->palette().color(QPalette::Disabled, QPalette::Button).name(),
                                   button->palette().color(QPalette::Disabled, QPalette::ButtonText).name()));
}

QColor ErrorColor(const QPalette& palette)
{
    // A red that keeps its contrast: darker on light backgrounds, lighter on dark ones.
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(255, 105, 97) : QColor(200, 30, 30);
}

QLabel* PlainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void SetBold(QWidget* widget)
{
    QFont font = widget->font();
    font.setBold(true);
    widget->setFont(font);
}

void SetTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QFrame* HorizontalSeparator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QWidget* Banner(const QString& text, QWidget* parent)
{
    auto* banner = new QWidget(parent);
    auto* stack = new QStackedLayout(banner);
    stack->setStackingMode(QStackedLayout::StackAll);

    auto* rectangle = new QFrame(banner);
    rectangle->setAutoFillBackground(true);
    QPalette palette = rectangle->palette();
    palette.setColor(QPalette::Window, kBannerColor);
    rectangle->setPalette(palette);

    auto* label = PlainLabel(text, banner);
    label->setObjectName("bannerText");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setContentsMargins(6, 4, 6, 4);
    SetTextColor(label, Qt::white);
    SetBold(label);

    // The label is on top: StackAll shows every page, the current one raised.
    stack->addWidget(rectangle);
    stack->addWidget(label);
    stack->setCurrentWidget(label);
    // As tall as its text, never stretched by spare room in the view.
    banner->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    banner->hide();
    return banner;
}

} // namespace orbisend::ui
