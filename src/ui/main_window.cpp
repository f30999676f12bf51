#include "ui/main_window.h"

#include "core/common/logger.h"

namespace orbisend::ui {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    FuncDebug();
    setWindowTitle("Orbisend");
    resize(450, 400);
}

} // namespace orbisend::ui
