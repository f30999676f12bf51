// The yardstick for the application benchmarks: the least a Qt 6 tray program does, a window of the
// same title and size and a tray icon with a two-item menu, and nothing else.

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QMainWindow window;
    window.setWindowTitle("Orbisend");
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::blue);
    const QIcon icon(pixmap);
    QApplication::setWindowIcon(icon);

    QMenu menu;
    QObject::connect(menu.addAction("Open"), &QAction::triggered, &window, &QWidget::show);
    menu.addSeparator();
    QObject::connect(menu.addAction("Quit"), &QAction::triggered, &app, &QCoreApplication::quit);
    QSystemTrayIcon tray(icon);
    tray.setContextMenu(&menu);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.show();
    }
    window.resize(450, 400);
    window.show();
    return QApplication::exec();
}
