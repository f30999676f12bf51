#pragma once

class QPainter;

namespace orbisend::ui {

// Paints the application's logo into the `side` x `side` square at the painter's origin. The windows and
// hubs are cut out of what is already there, so the device should be transparent (a fresh image).
void PaintLogo(QPainter& painter, double side);

} // namespace orbisend::ui
