#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace orbisend::app {

// The program's place in the desktop's system tray: the icon with its menu ("Open", "Quit"), a click that
// opens the window, and the notices after a run. Made only once a tray exists.
class TrayIcon final : public QObject
{
    Q_OBJECT

public:
    // Shows the icon at once. `onOpen` runs for "Open" and a click on the icon, `onQuit` for "Quit".
    TrayIcon(const QIcon& icon, std::function<void()> onOpen, std::function<void()> onQuit, QObject* parent = nullptr);
    ~TrayIcon() override;

    void Hide();
    // Quitting: the menu answers nothing any more.
    void DisableMenu();
    // A notice from the icon, when it is shown and the tray takes notices. Activating the notice runs
    // `onActivated` (the last notice's: the desktop says only that a notice was clicked); a notice without
    // one opens the window.
    void Notify(const QString& title, const QString& message, std::function<void()> onActivated = {});

    QSystemTrayIcon* Icon() const { return icon; }
    QMenu* Menu() const { return menu.get(); }

private:
    std::function<void()> openWindow;
    std::function<void()> lastNoticeAction;
    std::unique_ptr<QMenu> menu;
    QSystemTrayIcon* icon = nullptr; // child of this object
};

} // namespace orbisend::app
