/*
 * Turns menu entries, clicks on the icon and clicks on a notice into calls of the callbacks handed
 * over at construction, or of the action that came with the latest notice. The handlers hold their
 * own copies of the callbacks, so whatever those refer to must outlive this object. The icon is a
 * Qt child and the menu a separately owned widget, which is why the destructor settles their order
 * by hand.
 */
#include "app/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace orbisend::app {

TrayIcon::TrayIcon(const QIcon& image, std::function<void()> onOpen, std::function<void()> onQuit, QObject* parent)
    : QObject(parent)
    , openWindow(onOpen)
    , menu(std::make_unique<QMenu>())
{
    menu->setTitle("Orbisend");
    QAction* open = menu->addAction("Open");
    open->setObjectName("trayOpen");
    connect(open, &QAction::triggered, this, [onOpen] { onOpen(); });
    menu->addSeparator();
    QAction* quit = menu->addAction("Quit");
    quit->setObjectName("trayQuit");
    connect(quit, &QAction::triggered, this, [onQuit] { onQuit(); });

    icon = new QSystemTrayIcon(image, this);
    icon->setToolTip("Orbisend");
    icon->setContextMenu(menu.get());
    // Other reasons, such as the request for the context menu, are ignored, so a right click
    // doesn't also open the window.
    connect(icon, &QSystemTrayIcon::activated, this, [onOpen](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            onOpen();
        }
    });
    connect(icon, &QSystemTrayIcon::messageClicked, this, [this] {
        if (lastNoticeAction) {
            lastNoticeAction();
        } else {
            openWindow();
        }
    });
    icon->show();
}

TrayIcon::~TrayIcon()
{
    // The icon refers to the menu: it goes first.
    delete icon;
    icon = nullptr;
}

void TrayIcon::Hide() { icon->hide(); }

void TrayIcon::DisableMenu() { menu->setEnabled(false); }

void TrayIcon::Notify(const QString& title, const QString& message, std::function<void()> onActivated)
{
    // A later notice replaces the earlier one on screen, and with it what a click does.
    lastNoticeAction = std::move(onActivated);
    // The action is replaced even when nothing is shown.
    if (icon->isVisible() && QSystemTrayIcon::supportsMessages()) {
        icon->showMessage(title, message, QSystemTrayIcon::Information);
    }
}

} // namespace orbisend::app
