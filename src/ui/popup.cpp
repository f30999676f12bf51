/*
 * Covers the whole of its parent widget with a dark layer and shows one centred panel on it, with
 * a title row above scrollable content, so that the window below takes no input meanwhile. Show
 * remembers the focused widget, places and raises the popup and moves the focus inside; Hide gives
 * that focus back. Parent resizes and content layout requests arrive through the event filter and
 * end in place, which alone sets the geometry. Tab handling and the application's focus signal
 * keep the focus inside the topmost popup. The close button and Escape both go through the
 * onClosed callback.
 */
#include "ui/popup.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/common/logger.h"
#include "ui/look.h"

namespace orbisend::ui {

namespace {

// How dark the cover over the window's content is.
constexpr QColor kCoverColor{0, 0, 0, 96};

// A scroll area that asks for its content's full size, so that a panel sized to its content shows it
// without scroll bars when the window has room.
class ContentScroll final : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

    // QScrollArea caps its own hint, so larger content would get scroll bars even with room to
    // spare; this takes the content's hint, at least its minimum hint, plus the frame on both
    // sides.
    QSize sizeHint() const override
    {
        const QWidget* inner = widget();
        if (inner == nullptr) {
            return QScrollArea::sizeHint();
        }
        const int frame = 2 * frameWidth();
        return inner->sizeHint().expandedTo(inner->minimumSizeHint()) + QSize(frame, frame);
    }
};

} // namespace

Popup::Popup(const QString& title,
             QWidget* parentWindowWidget,
             config::AppConfig& config,
             manager::AccountManager* manager)
    : QWidget(parentWindowWidget)
    , parentWindow(parentWindowWidget)
    , appConfig(config)
    , accountManager(manager)
{
    FuncDebug();
    setObjectName("popup");
    setWindowTitle(title);
    // A child is shown with its parent unless hidden explicitly: the popup opens only through Show.
    hide();
    // Clicks on the cover stop here rather than going on to the window.
    setAttribute(Qt::WA_NoMousePropagation);
    // The default way to close. A callback given to SetOnClosed replaces it, so that callback has
    // to call Hide itself if the popup is to disappear.
    onClosed = [this] { Hide(); };

    panel = new QFrame(this);
    panel->setObjectName("popupFrame");
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setAutoFillBackground(true);
    panel->setBackgroundRole(QPalette::Window);
    panel->setAccessibleName(title);

    titleLabel = PlainLabel(title, panel);
    titleLabel->setObjectName("popupTitle");
    titleLabel->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    SetBold(titleLabel);

    closeButton = new QToolButton(panel);
    closeButton->setObjectName("popupClose");
    closeButton->setIcon(RoleIcon(IconRole::Close));
    closeButton->setToolTip(tr("Close"));
    closeButton->setAccessibleName(tr("Close"));
    SetEmphasis(closeButton, Emphasis::Low);
    // Both members are read at click time, so later calls of SetOnClosed and SetClosable take
    // effect without reconnecting.
    connect(closeButton, &QToolButton::clicked, this, [this] {
        if (isClosable && onClosed) {
            onClosed();
        }
    });

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(titleLabel);
    titleRow->addStretch(1);
    titleRow->addWidget(closeButton);

    // Has no parent yet: setWidget below hands it to the scroll area, which then owns it.
    contentArea = new QWidget;
    contentArea->setObjectName("popupContent");
    content = new QStackedLayout(contentArea);
    content->setContentsMargins(0, 0, 0, 0);
    contentArea->installEventFilter(this);

    scroll = new ContentScroll(panel);
    scroll->setObjectName("popupScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(contentArea);

    auto* layout = new QVBoxLayout(panel);
    // Narrow edges: the panel often takes the window's whole width.
    layout->setContentsMargins(8, 4, 8, 8);
    layout->addLayout(titleRow);
    layout->addWidget(HorizontalSeparator(panel));
    layout->addWidget(scroll, 1);

    if (parentWindow != nullptr) {
        parentWindow->installEventFilter(this);
    }
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { onFocusChanged(now); });
}

// The popup takes over the widget. Earlier content is deleted only once control is back in the
// event loop, so a handler of the old content may call this; passing the widget already shown
// would get it deleted too.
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
    FitToContent();
}

// Null until SetContent has been called.
QWidget* Popup::Content() const { return content->currentWidget(); }

QString Popup::Title() const { return titleLabel->text(); }

void Popup::Show()
{
    FuncDebug();
    if (IsOpen()) {
        raise();
        focusInside();
        return;
    }
    // A focus already inside the popup is not remembered, as there would be nothing outside to
    // return to.
    QWidget* focused = window()->focusWidget();
    focusBefore = focused != nullptr && !isAncestorOf(focused) ? focused : nullptr;
    place();
    show();
    raise();
    focusInside();
}

void Popup::Hide()
{
    FuncDebug();
    // Must be read before hide(), which moves the focus on to another widget. If the focus was
    // elsewhere by then, it is left where it is.
    QWidget* focused = window()->focusWidget();
    const bool hadFocus = focused != nullptr && isAncestorOf(focused);
    hide();
    if (hadFocus && focusBefore != nullptr && focusBefore->isVisible() && focusBefore->isEnabled()) {
        focusBefore->setFocus(Qt::OtherFocusReason);
    }
    focusBefore = nullptr;
}

void Popup::SetOnClosed(std::function<void()> callback) { onClosed = std::move(callback); }

// Blocks the close button and Escape only; Hide called from code still works.
void Popup::SetClosable(bool closable)
{
    isClosable = closable;
    closeButton->setEnabled(closable);
}

// An empty size (width or height not above 0) returns the panel to following its content's size.
void Popup::SetPanelSize(QSize size)
{
    panelSize = size;
    place();
}

void Popup::FitToContent()
{
    // The layouts cache the content's size: let them ask again.
    scroll->updateGeometry();
    place();
}

void Popup::place()
{
    QWidget* host = parentWidget();
    if (host == nullptr) {
        return;
    }
    if (geometry() != host->rect()) {
        setGeometry(host->rect());
    }
    const QRect area = rect().marginsRemoved(QMargins(kMargin, kMargin, kMargin, kMargin));
    const QSize wanted = panelSize.isEmpty() ? panel->sizeHint() : panelSize;
    // In an area 300 wide, a wanted width of 500 becomes 300 and one of 200 stays 200, centred. A
    // host narrower than both margins gives a negative area, which the last step raises to 0.
    QRect placed(QPoint(0, 0), wanted.boundedTo(area.size()).expandedTo(QSize(0, 0)));
    placed.moveCenter(area.center());
    panel->setGeometry(placed);
}

bool Popup::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
        // Meant for the content under the cover, which takes no input while the popup is open.
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

// Only watches: the events still reach their widgets. Layout requests of the content are ignored
// while a fixed panel size is set.
bool Popup::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWindow && event->type() == QEvent::Resize) {
        place();
    } else if (watched == contentArea && event->type() == QEvent::LayoutRequest && panelSize.isEmpty()) {
        FitToContent();
    }
    return QWidget::eventFilter(watched, event);
}

void Popup::paintEvent(QPaintEvent*)
{
    // Without a parent the popup is a window of its own and has nothing to cover.
    if (isWindow()) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), kCoverColor);
}

void Popup::keyPressEvent(QKeyEvent* event)
{
    // Escape is consumed even when closing is barred, so it doesn't travel on to the parent.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (isClosable && onClosed) {
            onClosed();
        }
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Visibility is judged relative to the popup, so this also works before it is shown. The policy is
// tested as a bit: StrongFocus contains TabFocus and passes, ClickFocus doesn't.
bool Popup::takesTabFocus(const QWidget* widget) const
{
    return widget != nullptr && isAncestorOf(widget) && widget->isEnabled() && widget->isVisibleTo(this)
           && (widget->focusPolicy() & Qt::TabFocus) != 0 && widget->focusProxy() == nullptr;
}

bool Popup::focusNextPrevChild(bool next)
{
    if (isHidden()) {
        // Hiding moves the focus on through the window as usual.
        return QWidget::focusNextPrevChild(next);
    }
    // Tab and Backtab go round the popup's own widgets only.
    QWidget* start = window()->focusWidget();
    if (start == nullptr || !isAncestorOf(start)) {
        focusInside();
        return true;
    }
    QWidget* candidate = start;
    // The focus chain is a ring through the whole window, so outside widgets turn up and are
    // skipped: from the popup's last widget, Tab runs through the window's and lands on the
    // popup's first. Back at the start the search ends, and returning true keeps the focus from
    // leaving.
    do {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (takesTabFocus(candidate)) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            if (contentArea->isAncestorOf(candidate)) {
                scroll->ensureWidgetVisible(candidate);
            }
            return true;
        }
    } while (candidate != start && candidate != nullptr);
    return true;
}

void Popup::focusInside()
{
    QWidget* focused = window()->focusWidget();
    if (focused != nullptr && isAncestorOf(focused)) {
        return;
    }
    // The first widget of the content that takes Tab focus, else the first of the popup.
    QWidget* first = nullptr;
    QWidget* firstInContent = nullptr;
    for (QWidget* candidate = panel->nextInFocusChain(); candidate != nullptr && candidate != panel;
         candidate = candidate->nextInFocusChain()) {
        if (!takesTabFocus(candidate)) {
            continue;
        }
        if (first == nullptr) {
            first = candidate;
        }
        if (contentArea->isAncestorOf(candidate)) {
            firstInContent = candidate;
            break;
        }
    }
    // With no candidate at all the popup itself takes the focus, so that Escape still reaches
    // keyPressEvent.
    QWidget* target = firstInContent != nullptr ? firstInContent : first;
    (target != nullptr ? target : this)->setFocus(Qt::OtherFocusReason);
}

// Relies on raise() moving a widget to the end of its parent's child list: the last visible popup
// there is the one on top.
bool Popup::isTopmost() const
{
    const QWidget* host = parentWidget();
    if (host == nullptr) {
        return true;
    }
    const QObjectList& siblings = host->children();
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it) {
        const auto* other = qobject_cast<const Popup*>(*it);
        if (other != nullptr && other->isVisible()) {
            return other == this;
        }
    }
    return false;
}

void Popup::onFocusChanged(QWidget* now)
{
    // Null means that no widget of the application has the focus. Popups below the topmost stay
    // passive, or two open ones would pull the focus back and forth.
    if (now == nullptr || !isVisible() || now == this || isAncestorOf(now) || !isTopmost()) {
        return;
    }
    // Only focus within the window is held back; another window (a question asked from the popup) may
    // take it.
    const QWidget* host = parentWidget();
    if (host != nullptr && (now == host || host->isAncestorOf(now))) {
        focusInside();
    }
}

// The popup starts hidden and belongs to parentWindow; with a null parent the caller has to delete
// it.
Popup* NewPopup(const QString& title,
                QWidget* parentWindow,
                config::AppConfig& appConfig,
                manager::AccountManager* accountManager)
{
    return new Popup(title, parentWindow, appConfig, accountManager);
}

} // namespace orbisend::ui
