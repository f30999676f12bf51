#include <cstdlib>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "ui/account_settings.h"
#include "ui/behavior_settings.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/storage_settings.h"
#include "ui/update_popup.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

using testing::ProcessPending;
using testing::ProcessUntil;
using testing::Screenshot;
using testing::UiWorld;

QRect GlobalRect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

std::string Text(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x"
           + std::to_string(r.height());
}

std::string Text(QSize s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }

const char* const kPopups[] = {"accounts", "storage", "behavior", "update"};

class PopupTest : public ::testing::Test
{
protected:
    // Opens one of the program's popups over the main window and gives its frame.
    ui::Popup* Open(const std::string& which)
    {
        GUI& gui = ui.Gui();
        if (which == "accounts") {
            gui.AccountPopup()->Show();
            return gui.AccountPopup()->Frame();
        }
        if (which == "storage") {
            gui.StoragePopup()->Show();
            return gui.StoragePopup()->Frame();
        }
        if (which == "behavior") {
            gui.BehaviorPopup()->Show();
            return gui.BehaviorPopup()->Frame();
        }
        if (update == nullptr) {
            ui::Popup* frame = NewPopup("New Update!", &ui.Window(), *ui.config, ui.manager.get());
            update = new UpdatePopup(
                frame, "v1.4.0", [](std::stop_token) { return Status{}; }, {}, ui.options.uiQueue);
        }
        update->Show();
        return update->Frame();
    }

    // The window's content area on the screen.
    QRect Inside() { return GlobalRect(&ui.Window()); }

    // The popup covers the window, its panel lies inside it, centred, at the size the popup asks for
    // when the window has room for it, and its content is never squeezed below its own minimum: where the
    // panel is too small the content scrolls.
    void ExpectLaidOverTheWindow(ui::Popup* frame)
    {
        const QRect inside = Inside();
        const QRect panel = GlobalRect(frame->Panel());
        EXPECT_EQ(GlobalRect(frame), inside) << "the cover " << Text(GlobalRect(frame));
        EXPECT_TRUE(inside.contains(panel)) << "panel " << Text(panel) << " window " << Text(inside);
        const QPoint offCentre = panel.center() - inside.center();
        EXPECT_LE(offCentre.manhattanLength(), 2) << "panel " << Text(panel) << " window " << Text(inside);
        const QSize room = inside.size().shrunkBy(
            QMargins(ui::Popup::kMargin, ui::Popup::kMargin, ui::Popup::kMargin, ui::Popup::kMargin));
        if (!frame->PanelSize().isEmpty() && room.expandedTo(frame->PanelSize()) == room) {
            EXPECT_EQ(panel.size(), frame->PanelSize()) << "room " << Text(room);
        }
        QWidget* content = frame->Content();
        ASSERT_NE(content, nullptr);
        const QSize least = content->minimumSizeHint();
        EXPECT_GE(content->width(), least.width());
        EXPECT_GE(content->height(), least.height());
        const QWidget* viewport = frame->ScrollArea()->viewport();
        if (least.width() > viewport->width()) {
            EXPECT_TRUE(frame->ScrollArea()->horizontalScrollBar()->isVisible());
        }
        if (least.height() > viewport->height()) {
            EXPECT_TRUE(frame->ScrollArea()->verticalScrollBar()->isVisible());
        }
    }

    UiWorld ui;
    UpdatePopup* update = nullptr;
};

// Wherever the window stands on the screen and whatever its size, every popup lies inside the window
// with its title row and close button: nothing of it is off the window or off the screen.
TEST_F(PopupTest, EachPopupLiesInsideTheWindowWhereverTheWindowStands)
{
    ui.AddAccount(0, "Alice");
    ui.AddAccount(1, "Bob");
    MainWindow& window = ui.Window();
    const QRect screen = window.screen()->availableGeometry();
    struct Place
    {
        const char* name;
        QSize size;
        // Where the window's frame goes, given the frame's size.
        std::function<QPoint(QSize frame)> topLeft;
        // Screenshots of each popup there, when asked for.
        const char* picture;
    } places[] = {
        {"450 x 400 at the screen's top-left corner",
         QSize(450, 400),
         [&](QSize) { return screen.topLeft(); },
         "top_left"},
        {"450 x 400 at the screen's bottom-right corner",
         QSize(450, 400),
         [&](QSize frame) { return screen.bottomRight() - QPoint(frame.width() - 1, frame.height() - 1); },
         nullptr},
        {"smallest, at the top-left corner",
         MainWindow::kMinimumSize,
         [&](QSize) { return screen.topLeft(); },
         "smallest"},
        {"large", QSize(700, 560), [&](QSize) { return screen.topLeft(); }, "large"},
    };
    for (const Place& place : places) {
        window.resize(place.size);
        ProcessPending();
        window.move(place.topLeft(window.frameGeometry().size()));
        ProcessPending();
        ASSERT_EQ(window.size(), place.size) << place.name;
        EXPECT_TRUE(screen.contains(window.frameGeometry()))
            << place.name << ": window " << Text(window.frameGeometry()) << " screen " << Text(screen);
        const QRect inside = Inside();
        for (const std::string which : kPopups) {
            SCOPED_TRACE(std::string(place.name) + ", " + which);
            ui::Popup* frame = Open(which);
            ProcessPending();
            auto* panel = frame->findChild<QFrame*>("popupFrame");
            auto* close = frame->findChild<QAbstractButton*>("popupClose");
            ASSERT_NE(panel, nullptr);
            ASSERT_NE(close, nullptr);
            EXPECT_TRUE(panel->isVisible());
            EXPECT_TRUE(inside.contains(GlobalRect(panel)))
                << "popup " << Text(GlobalRect(panel)) << " window " << Text(inside);
            EXPECT_TRUE(inside.contains(GlobalRect(close))) << "close button " << Text(GlobalRect(close));
            EXPECT_TRUE(screen.contains(GlobalRect(panel))) << "popup " << Text(GlobalRect(panel));
            ExpectLaidOverTheWindow(frame);
            if (place.picture != nullptr) {
                Screenshot(&window, QString::fromStdString("popup_" + which + "_" + place.picture));
            }
            frame->Hide();
            ProcessPending();
        }
    }
}

// An open popup follows the window as the user resizes it.
TEST_F(PopupTest, AnOpenPopupFollowsTheWindowsSize)
{
    ui.AddAccount(0, "Alice");
    MainWindow& window = ui.Window();
    ui::Popup* frame = Open("accounts");
    const QSize sizes[] = {QSize(700, 560), MainWindow::kMinimumSize, QSize(450, 400), QSize(520, 460)};
    for (const QSize size : sizes) {
        SCOPED_TRACE(Text(size));
        window.resize(size);
        ProcessPending();
        ASSERT_EQ(window.size(), size);
        ExpectLaidOverTheWindow(frame);
    }
    // At 450 x 400 the account popup (350 x 450) takes the window's height less the margins.
    window.resize(450, 400);
    ProcessPending();
    EXPECT_EQ(frame->Panel()->size(), QSize(350, 400 - 2 * ui::Popup::kMargin));
}

// The settings popups cost nothing until the user first asks for one; then the same one comes back on
// every later press, with what the user left in it.
TEST_F(PopupTest, SettingsPopupsAreBuiltAtTheirFirstPressThenReused)
{
    MainWindow& window = ui.Window();
    const GUI::Widgets& w = ui.Gui().Parts();
    ASSERT_TRUE(window.findChildren<ui::Popup*>().isEmpty()) << "a popup was built before any press";

    std::vector<ui::Popup*> opened;
    for (QToolButton* button : {w.accountButton, w.storageButton, w.settingsButton}) {
        button->click();
        ProcessPending();
        ui::Popup* open = nullptr;
        for (ui::Popup* popup : window.findChildren<ui::Popup*>()) {
            if (popup->IsOpen()) {
                EXPECT_EQ(open, nullptr) << "two popups open at once";
                open = popup;
            }
        }
        ASSERT_NE(open, nullptr) << button->objectName().toStdString() << " opened nothing";
        open->Hide();
        ProcessPending();
        opened.push_back(open);
    }
    EXPECT_EQ(window.findChildren<ui::Popup*>().size(), 3);

    w.storageButton->click();
    ProcessPending();
    EXPECT_TRUE(opened[1]->IsOpen()) << "the second press reuses the popup built by the first";
    EXPECT_EQ(window.findChildren<ui::Popup*>().size(), 3);
}

// While a popup is open, clicks meant for the window's content land on the cover, Tab and Backtab go
// round the popup's own widgets, focus given to the content comes back, and Escape closes the popup
// and gives the focus back to where it was.
TEST_F(PopupTest, WhileAPopupIsOpenTheWindowBelowTakesNoInput)
{
    ui.AddAccount(0, "Alice");
    MainWindow& window = ui.Window();
    window.activateWindow();
    ProcessUntil("the window to become active", [&] { return window.isActiveWindow(); });
    const GUI::Widgets& w = ui.Gui().Parts();
    ui::Popup* storage = ui.Gui().StoragePopup()->Frame();
    const QPoint storageButton = w.storageButton->mapTo(&window, w.storageButton->rect().center());

    // Without a popup a click there opens the storage popup.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, storageButton);
    ProcessPending();
    ASSERT_TRUE(storage->IsOpen()) << "the click did not reach the button";
    storage->Hide();
    ProcessPending();

    w.tokenEntry->setFocus();
    ProcessPending();
    ASSERT_EQ(window.focusWidget(), w.tokenEntry);
    ui::Popup* accounts = Open("accounts");
    ProcessPending();
    EXPECT_TRUE(accounts->isAncestorOf(window.focusWidget()));

    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, storageButton);
    ProcessPending();
    EXPECT_FALSE(storage->IsOpen());
    EXPECT_TRUE(accounts->isVisible());

    std::set<QWidget*> visited;
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(window.focusWidget(), i % 4 == 3 ? Qt::Key_Backtab : Qt::Key_Tab);
        ProcessPending();
        ASSERT_TRUE(accounts->isAncestorOf(window.focusWidget()))
            << "press " << i << " took the focus to " << window.focusWidget()->objectName().toStdString();
        visited.insert(window.focusWidget());
    }
    EXPECT_GE(visited.size(), 2u) << "Tab moves among the popup's widgets";

    w.tokenEntry->setFocus();
    ProcessPending();
    EXPECT_TRUE(accounts->isAncestorOf(window.focusWidget()));

    QTest::keyClick(window.focusWidget(), Qt::Key_Escape);
    ProcessPending();
    EXPECT_FALSE(accounts->IsOpen());
    EXPECT_EQ(window.focusWidget(), w.tokenEntry);
}

// Without a theme icon the figure is drawn at the size asked for, in the palette's ink of the moment: an
// icon made before a palette change (a switch to a dark theme) paints in the new ink.
TEST(RoleIconTest, ADrawnIconPaintsInThePalettesInkOfTheMoment)
{
    const QIcon close = RoleIcon(IconRole::Close);
    if (!close.name().isEmpty()) {
        GTEST_SKIP() << "the desktop theme has its own icon: nothing is drawn";
    }
    const auto hasInk = [](const QImage& drawn, const QColor& ink) {
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor c = drawn.pixelColor(x, y);
                if (c.alpha() == 255 && c.rgb() == ink.rgb()) {
                    return true;
                }
            }
        }
        return false;
    };
    const QPalette before = QApplication::palette();
    QPalette inked = before;
    inked.setColor(QPalette::Active, QPalette::ButtonText, Qt::red);
    inked.setColor(QPalette::Disabled, QPalette::ButtonText, Qt::green);
    QApplication::setPalette(inked);
    const QImage red = close.pixmap(QSize(24, 24), 1.0).toImage();
    const QImage green = close.pixmap(QSize(24, 24), 1.0, QIcon::Disabled).toImage();
    inked.setColor(QPalette::Active, QPalette::ButtonText, Qt::blue);
    QApplication::setPalette(inked);
    const QImage blue = close.pixmap(QSize(48, 48), 1.0).toImage();
    QApplication::setPalette(before);

    EXPECT_EQ(red.size(), QSize(24, 24));
    EXPECT_EQ(blue.size(), QSize(48, 48));
    EXPECT_TRUE(hasInk(red, Qt::red));
    EXPECT_TRUE(hasInk(green, Qt::green)) << "a disabled button draws in the disabled ink";
    EXPECT_FALSE(hasInk(green, Qt::red));
    EXPECT_TRUE(hasInk(blue, Qt::blue)) << "the same icon follows the new palette";
    EXPECT_FALSE(hasInk(blue, Qt::red));
}

} // namespace
} // namespace orbisend::ui
