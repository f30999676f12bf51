/*
 * Builds message boxes that open without blocking, on a common setup made by newBox. Confirm ties
 * the answer to a callback, while Inform and Warn just wait to be dismissed. A returned box
 * deletes itself on closing, so a caller must not use a kept pointer after that.
 */
#include "ui/dialogs.h"

#include <QMessageBox>
#include <QPushButton>

namespace orbisend::ui {

namespace {

QMessageBox* newBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& message)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    return box;
}

} // namespace

QMessageBox* Confirm(
    QWidget* parent, const QString& title, const QString& message, const QString& act, std::function<void()> onConfirm)
{
    QMessageBox* box = newBox(parent, QMessageBox::Question, title, message);
    box->setObjectName("confirmDialog");
    QPushButton* actButton = box->addButton(act, QMessageBox::AcceptRole);
    actButton->setObjectName("confirmButton");
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName("cancelButton");
    // Pressing Enter straight away cancels rather than carrying out the act.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::finished, box, [box, actButton, onConfirm = std::move(onConfirm)](int) {
        // The pressed button is compared instead of the result code, which has no standard meaning
        // for a button added with its own text. An empty callback is skipped.
        if (box->clickedButton() == actButton && onConfirm) {
            onConfirm();
        }
    });
    box->open();
    return box;
}

QMessageBox* Inform(QWidget* parent, const QString& title, const QString& message)
{
    QMessageBox* box = newBox(parent, QMessageBox::Information, title, message);
    box->setObjectName("infoDialog");
    box->addButton(QMessageBox::Ok)->setObjectName("okButton");
    box->open();
    return box;
}

QMessageBox* Warn(QWidget* parent, const QString& title, const QString& message)
{
    QMessageBox* box = newBox(parent, QMessageBox::Warning, title, message);
    box->setObjectName("warningDialog");
    box->addButton(QMessageBox::Ok)->setObjectName("okButton");
    box->open();
    return box;
}

} // namespace orbisend::ui
