/*
 * Ties Qt to the program's UI queue and its logger, one function for each.
 */
#include "ui/qt_platform.h"

#include "core/common/logger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

namespace orbisend::ui {

UiQueue QtUiQueue()
{
    return [](std::function<void()> fn) {
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application object there is no event loop to post to, so the function is
        // dropped.
        if (app == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    };
}

void InstallQtMessageBridge()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        log::Default().Log(log::Level::Info, message.toStdString());
    });
}

} // namespace orbisend::ui
