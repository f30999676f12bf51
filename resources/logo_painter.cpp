// Paints the application icon for the desktop's icon theme: the build runs it for each theme size, so the
// picture lives in the repository as code rather than as binaries.
//
//     orbisend_logo_painter <size> <output.png>

#include <cstdio>
#include <cstdlib>

#include <QImage>
#include <QPainter>
#include <QString>

#include "ui/logo.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <size> <output.png>\n", argv[0]);
        return 2;
    }
    const int side = std::atoi(argv[1]);
    if (side < 8 || side > 4096) {
        std::fprintf(stderr, "size out of range: %s\n", argv[1]);
        return 2;
    }
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        orbisend::ui::PaintLogo(painter, side);
    }
    if (!image.convertToFormat(QImage::Format_ARGB32).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
