#include "ui/logo.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

// A stylised sports car, red at the back and blue at the front, crossed by a white curved stroke, on a
// transparent background. The build also paints the icon theme's files with it.

namespace orbisend::ui {

namespace {

// The body in a 100 x 100 box, the nose pointing right.
QPainterPath carBody()
{
    QPainterPath body;
    body.moveTo(6, 62);
    body.cubicTo(5, 55, 8, 50, 16, 48);   // rear deck
    body.lineTo(30, 45);
    body.cubicTo(38, 34, 48, 29, 60, 30); // roof line
    body.cubicTo(68, 31, 74, 37, 80, 43); // windscreen
    body.cubicTo(88, 45, 95, 48, 96, 55); // bonnet and nose
    body.lineTo(96, 62);
    body.cubicTo(96, 65, 94, 66, 91, 66);
    body.lineTo(86, 66); // front wheel arch
    body.cubicTo(85, 57, 71, 57, 70, 66);
    body.lineTo(32, 66); // rear wheel arch
    body.cubicTo(31, 57, 17, 57, 16, 66);
    body.lineTo(10, 66);
    body.cubicTo(7, 66, 6, 64, 6, 62);
    body.closeSubpath();
    return body;
}

QPainterPath windows()
{
    QPainterPath glass;
    glass.moveTo(35, 45);
    glass.cubicTo(41, 37, 49, 33, 58, 33);
    glass.lineTo(58, 45);
    glass.closeSubpath();
    glass.moveTo(61, 33);
    glass.cubicTo(67, 34, 72, 39, 76, 44);
    glass.lineTo(61, 45);
    glass.closeSubpath();
    return glass;
}

} // namespace

void PaintLogo(QPainter& p, double side)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 100.0, side / 100.0);

    // From red at the back (left) to blue at the front (right).
    QLinearGradient paint(6, 0, 96, 0);
    paint.setColorAt(0.0, QColor(220, 30, 45));
    paint.setColorAt(0.5, QColor(140, 40, 170));
    paint.setColorAt(1.0, QColor(20, 110, 235));
    p.setPen(Qt::NoPen);
    p.setBrush(paint);
    p.drawPath(carBody());

    // The windows are cut out of the body.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawPath(windows());
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    // Wheels in the same gradient, with transparent hubs.
    for (const double x : {24.0, 78.0}) {
        p.setBrush(paint);
        p.drawEllipse(QPointF(x, 67), 7.5, 7.5);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(QPointF(x, 67), 3.0, 3.0);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    // The white stroke sweeping across the car, like the path of a flying ball.
    QPainterPath swoosh;
    swoosh.moveTo(4, 80);
    swoosh.cubicTo(30, 88, 62, 70, 96, 22);
    QPen pen(Qt::white, 4.5, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(swoosh);
    p.restore();
}

} // namespace orbisend::ui
