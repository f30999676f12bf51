#pragma once

#include <functional>

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QScrollArea;
class QStackedLayout;
class QToolButton;

namespace orbisend::config {
class AppConfig;
}
namespace orbisend::manager {
class AccountManager;
}

namespace orbisend::ui {

// The frame of every secondary screen, laid over the main window's content rather than opened as a
// window of its own: a child of the main window that covers it (dimming what is below and taking every
// click meant for it) with a panel in the middle, made of a title row (the title in bold and a close
// button) above an exchangeable content area.
//
// A separate top-level window would be placed by the window manager (on Wayland an application cannot
// move one at all) and could stick out of the screen when it is larger than the main window; a child
// always stays inside. The panel takes the size its popup asks for (SetPanelSize) or, without one, the
// size its content asks for, at most the window's size less a margin; content taller or wider than
// that scrolls. It follows the window when the window is resized.
//
// While it is open the window below takes no input: clicks land on the cover, Tab cycles through the
// popup's own widgets only, and focus that moves elsewhere in the window comes back. Escape and the close
// button run `onClosed`, which hides it; closing gives the focus back to where it was.
//
// Shown with Show(), the caller returns at once and queued work keeps running in the one event loop.
// Until the window is shown an open popup is not visible either; it appears with the window.
class Popup final : public QWidget
{
    Q_OBJECT

public:
    Popup(const QString& title,
          QWidget* parentWindow,
          config::AppConfig& appConfig,
          manager::AccountManager* accountManager);

    // Replaces whatever the content area holds by `content`, which the frame then owns.
    void SetContent(QWidget* content);
    QWidget* Content() const;
    // Opens the popup over the window, or brings it forward when already open.
    void Show();
    void Hide();
    // Open (Show called, not hidden since), whether or not the window is on screen.
    bool IsOpen() const { return !isHidden(); }
    // What the close button and Escape do; hiding by default.
    void SetOnClosed(std::function<void()> callback);
    // Lets the close button and Escape act or not (for example while an update installs).
    void SetClosable(bool closable);

    // The panel's size when the window has room for it; an empty size lets the content decide.
    void SetPanelSize(QSize size);
    QSize PanelSize() const { return panelSize; }
    // Lays the panel out again after the content's own size changed.
    void FitToContent();
    // The visible popup itself (title row and content) and the area its content scrolls in.
    QFrame* Panel() const { return panel; }
    QScrollArea* ScrollArea() const { return scroll; }

    QWidget* ParentWindow() const { return parentWindow; }
    config::AppConfig& AppConfig() const { return appConfig; }
    manager::AccountManager* AccountManager() const { return accountManager; }
    QString Title() const;

    // Room left free around the panel inside the window, so that the cover shows it is an overlay.
    static constexpr int kMargin = 8;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void place();
    void focusInside();
    void onFocusChanged(QWidget* now);
    bool isTopmost() const;
    bool takesTabFocus(const QWidget* widget) const;

    QFrame* panel = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* contentArea = nullptr;
    QLabel* titleLabel = nullptr;
    QToolButton* closeButton = nullptr;
    QStackedLayout* content = nullptr;
    QPointer<QWidget> parentWindow;
    // Where the focus was in the window before the popup took it.
    QPointer<QWidget> focusBefore;
    std::function<void()> onClosed;
    config::AppConfig& appConfig;
    manager::AccountManager* accountManager = nullptr;
    QSize panelSize;
    bool isClosable = true;
};

// The frame, not yet shown, owned by the parent window.
Popup* NewPopup(const QString& title,
                QWidget* parentWindow,
                config::AppConfig& appConfig,
                manager::AccountManager* accountManager);

} // namespace orbisend::ui
