#pragma once

#include <QIcon>

class QPainter;

namespace orbisend::ui {

// Paints the application's logo into the `side` x `side` square at the painter's origin. The windows and
// hubs are cut out of what is already there, so the device should be transparent (a fresh image).
void PaintLogo(QPainter& painter, double side);

// The logo as an icon drawn at whatever size is asked for: nothing is kept between requests, so the window
// and tray icons cost no memory while the program idles. Offers the usual icon sizes, 16 to 256 pixels.
QIcon LogoIcon();

} // namespace orbisend::ui
