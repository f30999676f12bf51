// The yardstick for the application benchmarks: the least a Qt 6 tray program does, a window of the
// same title and size and a tray icon with a two-item menu, and nothing else. Built a second time with
// MINIMAL_WITH_CURL, it also makes the one request the program makes before its window (the update
// check) through libcurl, which shows how much of the program's memory that library alone brings; built a
// third time with MINIMAL_WITH_TEXT as well, the window also shows one line of text, which is what the
// fonts and text shaping alone bring.

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#ifdef MINIMAL_WITH_CURL
#include <cstdlib>
#include <string>

#include <curl/curl.h>

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void CheckForUpdate()
{
    const char* host = std::getenv("ORBISEND_UPDATE_SERVICE_HOST");
    if (host == nullptr || *host == '\0') {
        return;
    }
    const std::string url = std::string(host) + "/zandor/api/orbisend";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
}

} // namespace
#endif

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
#ifdef MINIMAL_WITH_CURL
    CheckForUpdate();
#endif
    QApplication::setQuitOnLastWindowClosed(false);
    QMainWindow window;
    window.setWindowTitle("Orbisend");
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::blue);
    const QIcon icon(pixmap);
    QApplication::setWindowIcon(icon);

    QMenu menu;
    QObject::connect(menu.addAction("Open"), &QAction::triggered, &window, &QWidget::show);
    menu.addSeparator();
    QObject::connect(menu.addAction("Quit"), &QAction::triggered, &app, &QCoreApplication::quit);
    QSystemTrayIcon tray(icon);
    tray.setContextMenu(&menu);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.show();
    }
#ifdef MINIMAL_WITH_TEXT
    window.setCentralWidget(new QLabel("Welcome to Orbisend!"));
#endif
    window.resize(450, 400);
    window.show();
    return QApplication::exec();
}
