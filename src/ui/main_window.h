#pragma once

#include <QMainWindow>

namespace orbisend::ui {

// The program's main window. For now it only carries the title and the start-up size.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
};

} // namespace orbisend::ui
