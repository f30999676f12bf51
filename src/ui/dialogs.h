#pragma once

#include <functional>

#include <QString>

class QMessageBox;
class QWidget;

// Small window-modal dialogs over a window, opened with open(): the caller carries on at once and the
// answer arrives through the callback, so no nested event loop runs queued work mid-question. Each dialog
// deletes itself when closed. Texts are shown as typed (never as rich text).
namespace orbisend::ui {

// A question whose confirming button names the act ("Delete", "Disconnect"); "Cancel" is the default
// and the escape button. `onConfirm` runs only when the act's button is pressed.
QMessageBox* Confirm(
    QWidget* parent, const QString& title, const QString& message, const QString& act, std::function<void()> onConfirm);

// An information with a single "OK".
QMessageBox* Inform(QWidget* parent, const QString& title, const QString& message);

// A failure the user should know about, with a single "OK".
QMessageBox* Warn(QWidget* parent, const QString& title, const QString& message);

} // namespace orbisend::ui
