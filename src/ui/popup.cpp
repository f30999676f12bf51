#include "ui/popup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/common/logger.h"
#include "ui/look.h"

namespace orbisend::ui {

Popup::Popup(const QString& title,
             QWidget* parentWindowWidget,
             config::AppConfig& config,
             manager::AccountManager* manager)
    : QDialog(parentWindowWidget, Qt::Dialog | Qt::FramelessWindowHint)
    , parentWindow(parentWindowWidget)
    , appConfig(config)
    , accountManager(manager)
{
    FuncDebug();
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setObjectName("popup");
    onClosed = [this] { Hide(); };

    // Without the window manager's frame the popup draws its own edge.
    auto* frame = new QFrame(this);
    frame->setObjectName("popupFrame");
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);

    titleLabel = PlainLabel(title, frame);
    titleLabel->setObjectName("popupTitle");
    titleLabel->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    SetBold(titleLabel);

    closeButton = new QToolButton(frame);
    closeButton->setObjectName("popupClose");
    closeButton->setIcon(RoleIcon(IconRole::Close));
    closeButton->setToolTip(tr("Close"));
    closeButton->setAccessibleName(tr("Close"));
    SetEmphasis(closeButton, Emphasis::Low);
    connect(closeButton, &QToolButton::clicked, this, [this] {
        if (isClosable && onClosed) {
            onClosed();
        }
    });

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(titleLabel);
    titleRow->addStretch(1);
    titleRow->addWidget(closeButton);

    auto* contentArea = new QWidget(frame);
    content = new QStackedLayout(contentArea);
    content->setContentsMargins(0, 0, 0, 0);

    auto* layout = new QVBoxLayout(frame);
    layout->addLayout(titleRow);
    layout->addWidget(HorizontalSeparator(frame));
    layout->addWidget(contentArea, 1);
}

void Popup::SetContent(QWidget* widget)
{
    FuncDebug();
    while (content->count() > 0) {
        QWidget* old = content->widget(0);
        content->removeWidget(old);
        old->deleteLater();
    }
    content->addWidget(widget);
    content->setCurrentWidget(widget);
}

QWidget* Popup::Content() const { return content->currentWidget(); }

QString Popup::Title() const { return titleLabel->text(); }

void Popup::Show()
{
    FuncDebug();
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    if (parentWindow != nullptr) {
        // Laid over the middle of the main window, like an overlay on its canvas.
        const QRect area = parentWindow->frameGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    open();
}

void Popup::Hide()
{
    FuncDebug();
    // done() ends the window-modal state; a plain hide() would do the same, but done() also lets
    // listeners of finished() know.
    QDialog::done(QDialog::Rejected);
}

void Popup::SetOnClosed(std::function<void()> callback) { onClosed = std::move(callback); }

void Popup::SetClosable(bool closable)
{
    isClosable = closable;
    closeButton->setEnabled(closable);
}

void Popup::reject()
{
    // Escape arrives here; it does what the close button does.
    if (isClosable && onClosed) {
        onClosed();
    }
}

Popup* NewPopup(const QString& title,
                QWidget* parentWindow,
                config::AppConfig& appConfig,
                manager::AccountManager* accountManager)
{
    return new Popup(title, parentWindow, appConfig, accountManager);
}

} // namespace orbisend::ui
