#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QFrame;
class QLabel;
class QPalette;
class QWidget;

// The program's look in one place: icons by role, button emphasis, the banner and the error colour.
namespace orbisend::ui {

enum class IconRole
{
    Account,
    Storage,
    Settings,
    Copy,
    Close,
    Add,
    Confirm,
    Delete,
    Save,
};

// The desktop theme's icon for the role, or a drawn one when the theme has none, so that an icon-only
// button is never blank.
QIcon RoleIcon(IconRole role);

// The desktop theme's icon of the first of `names` it has, or a null icon. Without a desktop theme Qt
// names "hicolor", the fallback theme that holds application icons and no action or status icons: no
// name is looked up then, since reading its large index only to find none cost every start milliseconds.
QIcon DesktopThemeIcon(const QStringList& names);

// The program's logo (PaintLogo), drawn at whatever size is asked for: nothing is kept between requests, so
// the window and tray icons cost no memory while the program idles. Offers the usual sizes, 16 to 128.
// With `paintAhead` (a start that shows the window at once), the offered sizes are painted on a thread
// from now on and kept (about 100 KiB): making the window asks for each of them twice, and painting
// them there was a fifth of the work before the window could show.
QIcon LogoIcon(bool paintAhead = false);

enum class Emphasis
{
    Normal,
    Low,     // flat, for icon buttons in title rows
    Primary, // the one action a view is about
    Warning,
    Danger,
};

// Applies the emphasis to a push or tool button; the disabled state stays visibly disabled.
void SetEmphasis(QAbstractButton* button, Emphasis emphasis);

// The colour for error texts in the given palette, readable on light and dark themes.
QColor ErrorColor(const QPalette& palette);

// A label that shows its text exactly as given (never as rich text), for names, versions and errors
// that come from outside the program.
QLabel* PlainLabel(const QString& text = {}, QWidget* parent = nullptr);
void SetBold(QWidget* widget);
void SetTextColor(QLabel* label, const QColor& color);

QFrame* HorizontalSeparator(QWidget* parent = nullptr);

// The warning banner: an opaque orange rectangle across the row with a centred label on top. The label
// is reachable as the banner's child named "bannerText". Hidden when created.
QWidget* Banner(const QString& text, QWidget* parent = nullptr);
inline constexpr QColor kBannerColor{200, 100, 0, 255};

} // namespace orbisend::ui
