#pragma once

class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWidget;

namespace orbisend::ui {

class CollapsibleSection;

// The widgets of the main window's content, for tests and screenshots. The sign-in view fills in the
// rows of the sign-in box, the window the rest.
struct GuiWidgets
{
    QLabel* welcome = nullptr;
    QToolButton* accountButton = nullptr;
    QToolButton* storageButton = nullptr;
    QToolButton* settingsButton = nullptr;
    QWidget* rlDetectedLabel = nullptr;
    QWidget* loginBox = nullptr;
    QWidget* playerBox = nullptr;
    QPushButton* temporaryAuthButton = nullptr;
    QLineEdit* deviceCodeEntry = nullptr;
    QToolButton* copyButton = nullptr;
    QPushButton* authenticateButton = nullptr;
    QPushButton* resetBrowserButton = nullptr;
    QLineEdit* tokenEntry = nullptr;
    QPushButton* connectButton = nullptr;
    QLabel* signInStatus = nullptr;
    QLabel* connectedLabel = nullptr;
    QPushButton* disconnectButton = nullptr;
    QPushButton* clearCacheButton = nullptr;
    QPushButton* uploadButton = nullptr;
    QWidget* rlConnectedWarning = nullptr;
    QLabel* uploadStatus = nullptr;
    QProgressBar* uploadProgress = nullptr;
    QLabel* gameLogLabel = nullptr;
    CollapsibleSection* matchHistory = nullptr;
    QListView* matchHistoryList = nullptr;
};

} // namespace orbisend::ui
