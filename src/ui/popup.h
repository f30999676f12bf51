#pragma once

#include <functional>

#include <QDialog>
#include <QPointer>
#include <QString>

class QLabel;
class QStackedLayout;
class QToolButton;

namespace orbisend::config {
class AppConfig;
}
namespace orbisend::manager {
class AccountManager;
}

namespace orbisend::ui {

// The frame of every secondary screen: a window-modal dialog over the main window with a title row (the
// title in bold and a close button) above an exchangeable content area. It is shown with open(), never
// exec(), so the caller returns at once and queued work keeps running in the one event loop; Escape and
// the close button run `onClosed`, which hides it. The frame sets no size: each popup built on it does.
class Popup final : public QDialog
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
    // Opens the frame over the main window (window-modal) or brings it forward when already open.
    void Show();
    void Hide();
    // What the close button and Escape do; hiding by default.
    void SetOnClosed(std::function<void()> callback);
    // Lets the close button and Escape act or not (for example while an update installs).
    void SetClosable(bool closable);

    QWidget* ParentWindow() const { return parentWindow; }
    config::AppConfig& AppConfig() const { return appConfig; }
    manager::AccountManager* AccountManager() const { return accountManager; }
    QString Title() const;

protected:
    void reject() override;

private:
    QLabel* titleLabel = nullptr;
    QToolButton* closeButton = nullptr;
    QStackedLayout* content = nullptr;
    QPointer<QWidget> parentWindow;
    std::function<void()> onClosed;
    config::AppConfig& appConfig;
    manager::AccountManager* accountManager = nullptr;
    bool isClosable = true;
};

// The frame, not yet shown, owned by the parent window.
Popup* NewPopup(const QString& title,
                QWidget* parentWindow,
                config::AppConfig& appConfig,
                manager::AccountManager* accountManager);

} // namespace orbisend::ui
