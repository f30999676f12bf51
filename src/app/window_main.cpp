#include "app/window_main.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QMessageBox>

#include "app/app.h"
#include "app/qt_preference_store.h"
#include "core/common/ui_queue.h"
#include "ui/qt_platform.h"

namespace orbisend::app {

int RunWindowProgram(WindowStart& start)
{
    ui::InstallQtMessageBridge();
    QApplication qtApp(start.argc, start.argv);
    QApplication::setApplicationName("orbisend");
    QApplication::setApplicationVersion(ORBISEND_VERSION);
    SetProcessUiQueue(ui::QtUiQueue());

    AppOptions options;
    options.core.executable = std::move(*start.executable);
    // Replays are downloaded into the program's own cache, not the shared temporary folder.
    options.core.uploader.tempFolder = start.downloadsFolder;
    for (int i = 0; i < start.argc; ++i) {
        options.arguments.emplace_back(start.argv[i]);
    }
    int status = 0;
    {
        App application(ORBISEND_VERSION, std::move(*start.lock), std::move(options));
        QuitOnTerminationSignals(application);
        status = application.Run();
        if (!application.Shutdown()) {
            // Some background work did not stop in time: it still uses the objects, so none of them may
            // be destroyed under it. The log is written line by line; the process ends here.
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }
    return status;
}

int RunNoticeProgram(int argc, char** argv, const std::string& text)
{
    ui::InstallQtMessageBridge();
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName("orbisend");
    QGuiApplication::setDesktopFileName("com.tarvik.orbisend");
    QMessageBox box(QMessageBox::Information, "Orbisend", QString::fromStdString(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return 0;
}

std::unique_ptr<config::PreferenceStore> NewLegacyPreferences() { return std::make_unique<QtPreferenceStore>(); }

} // namespace orbisend::app

const char* orbisend_window_version() { return ORBISEND_VERSION; }

const char* orbisend_window_build() { return ORBISEND_BUILD_IDENTITY; }

int orbisend_window_notice(int argc, char** argv, const char* text)
{
    return orbisend::app::RunNoticeProgram(argc, argv, text);
}

int orbisend_window_run(orbisend::app::WindowStart* start) { return orbisend::app::RunWindowProgram(*start); }

orbisend::config::PreferenceStore* orbisend_window_legacy_preferences()
{
    return orbisend::app::NewLegacyPreferences().release();
}
