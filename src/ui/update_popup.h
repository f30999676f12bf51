#pragma once

#include <functional>
#include <stop_token>

#include <QString>
#include <QWidget>

#include "core/common/error.h"
#include "core/common/ui_queue.h"

class QLabel;
class QPushButton;

namespace orbisend::ui {

class Popup;
class TaskRunner;

// Installs the update; runs on a background task and may be asked to stop. On success the program is
// about to restart.
using UpdateAction = std::function<Status(std::stop_token)>;

// Offers a newer version: "Later" (and the close button) hide the popup; "Update now" runs the update
// action on a background task with both buttons disabled, then, back on the UI thread, hides the popup
// and runs `onInstalled` (the restart) after a success or shows "Update failed" with the error. Without an
// update action the program may not replace itself: the popup says where the new version comes from and
// has only "OK" (UpdateButton is null).
class UpdatePopup final : public QWidget
{
    Q_OBJECT

public:
    UpdatePopup(Popup* popup,
                const QString& version,
                UpdateAction update,
                std::function<void()> onInstalled,
                UiQueue uiQueue = ProcessUiQueue());
    ~UpdatePopup() override;

    void Show();
    // For the portable bundle, which is updated by unpacking the next one: the message names the version
    // and links to where the new bundle is ("Orbisend 1.4.0 is available: download the new bundle from
    // <link>"); a link that is not an http(s) address is left out.
    void OfferDownload(const QString& version, const QString& link);
    ui::Popup* Frame() const { return popup; }
    QLabel* Message() const { return message; }
    QPushButton* LaterButton() const { return btnLater; }
    QPushButton* UpdateButton() const { return btnUpdate; }

private:
    void onUpdate();
    void setBusy(bool busy);

    ui::Popup* popup;
    UpdateAction update;
    std::function<void()> onInstalled;
    QLabel* message = nullptr;
    QPushButton* btnLater = nullptr;
    QPushButton* btnUpdate = nullptr;
    std::unique_ptr<TaskRunner> tasks;
};

// "A new update  (v1.4.0) is ready to be install": the version with exactly one leading "v"; without a
// version the parenthesis is left out.
QString UpdateMessage(const QString& version);
// "Orbisend 1.4.0 is available. Update it with your package manager."
QString OfferMessage(const QString& version);
// "Orbisend 1.4.0 is available: download the new bundle from <link>", as rich text with the link active.
QString DownloadMessage(const QString& version, const QString& link);

UpdatePopup*
NewUpdatePopup(Popup* popup, const QString& version, UpdateAction update, std::function<void()> onInstalled = {});

} // namespace orbisend::ui
