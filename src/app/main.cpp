#include <cstdio>
#include <filesystem>

#include "app/qt_platform.h"
#include "app/qt_preference_store.h"
#include "core/config/app_config.h"
#include "core/common/logger.h"
#include "core/config/service_settings.h"
#include "core/shell/instance_lock.h"
#include "core/shell/paths.h"
#include "ui/main_window.h"

#include <QApplication>

namespace {
constexpr const char* kVersion = "1.3.0";
}

int main(int argc, char* argv[])
{
    using namespace orbisend;

    shell::InitPaths();
    const shell::FixedPaths& paths = shell::Paths();

    // The lock comes before the log: a second instance must not truncate the running one's log file.
    shell::InstanceLock lock;
    auto held = lock.TryAcquire(paths.LockFile);
    if (!held) {
        std::fprintf(stderr, "fatal: %s\n", held.error().Text().c_str());
        return 1;
    }
    if (!*held) {
        return 0;
    }

    log::SetLogger(paths.LogFile);
    log::Info("Starting Orbisend");
    FuncDebug();

    config::SetServices(config::ResolveServiceSettings(
        (std::filesystem::path(paths.SettingsFolder) / "services.json").string(), config::ProcessEnv()));

    app::InstallQtMessageBridge();
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName("orbisend");
    QApplication::setApplicationVersion(kVersion);
    QApplication::setDesktopFileName("com.tarvik.orbisend");
    SetProcessUiQueue(app::QtUiQueue());

    // The settings exist before any window; each file loads on its own and logs its own failures.
    auto settings = config::NewAppConfig();
    app::QtPreferenceStore preferences;
    (void)settings->Load(preferences);

    ui::MainWindow window;
    window.show();
    const int rc = QApplication::exec();
    lock.Release();
    return rc;
}
