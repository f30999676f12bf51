#include "ui/update_popup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/common/logger.h"
#include "ui/dialogs.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/tasks.h"

namespace orbisend::ui {

QString UpdateMessage(const QString& version)
{
    QString part;
    if (!version.isEmpty()) {
        QString bare = version;
        if (bare.startsWith('v') || bare.startsWith('V')) {
            bare.remove(0, 1);
        }
        part = " (v" + bare + ")";
    }
    return "A new update " + part + " is ready to be install";
}

QString OfferMessage(const QString& version)
{
    QString bare = version;
    if (bare.startsWith('v') || bare.startsWith('V')) {
        bare.remove(0, 1);
    }
    return QObject::tr("Orbisend %1 is available. Update it with your package manager.").arg(bare);
}

UpdatePopup::UpdatePopup(ui::Popup* framePopup,
                         const QString& version,
                         UpdateAction updateAction,
                         std::function<void()> installed,
                         UiQueue uiQueue)
    : popup(framePopup)
    , update(std::move(updateAction))
    , onInstalled(std::move(installed))
    , tasks(std::make_unique<TaskRunner>(std::move(uiQueue)))
{
    FuncDebug();
    setObjectName("updatePopup");
    // Without an action, the program may not replace itself: the popup only tells.
    message = PlainLabel(update ? UpdateMessage(version) : OfferMessage(version), this);
    message->setObjectName("updateMessage");
    message->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    message->setWordWrap(true);

    btnLater = new QPushButton(update ? tr("Later") : tr("OK"), this);
    btnLater->setObjectName("laterButton");
    connect(btnLater, &QPushButton::clicked, popup, &Popup::Hide);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnLater);
    if (update) {
        btnUpdate = new QPushButton(RoleIcon(IconRole::Confirm), tr("Update now"), this);
        btnUpdate->setObjectName("updateButton");
        SetEmphasis(btnUpdate, Emphasis::Primary);
        connect(btnUpdate, &QPushButton::clicked, this, &UpdatePopup::onUpdate);
        buttons->addWidget(btnUpdate);
    }
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addStretch(1);
    layout->addLayout(buttons);

    popup->SetContent(this);
    popup->SetPanelSize(QSize(450, 150));
}

UpdatePopup::~UpdatePopup() = default;

void UpdatePopup::Show() { popup->Show(); }

void UpdatePopup::setBusy(bool busy)
{
    btnLater->setEnabled(!busy);
    popup->SetClosable(!busy);
    if (btnUpdate != nullptr) {
        btnUpdate->setEnabled(!busy);
        btnUpdate->setText(busy ? tr("Updating...") : tr("Update now"));
    }
}

void UpdatePopup::onUpdate()
{
    FuncDebug();
    if (!update) {
        popup->Hide();
        return;
    }
    setBusy(true);
    tasks->Start(
        this,
        [action = update](std::stop_token stop) { return action(stop); },
        [this](Status installed) {
            setBusy(false);
            popup->Hide();
            if (installed) {
                if (onInstalled) {
                    onInstalled();
                }
                return;
            }
            Warn(popup->ParentWindow(),
                 tr("Update failed"),
                 tr("The update could not be installed: %1").arg(QString::fromStdString(installed.error().Text())));
        });
}

UpdatePopup*
NewUpdatePopup(Popup* popup, const QString& version, UpdateAction update, std::function<void()> onInstalled)
{
    return new UpdatePopup(popup, version, std::move(update), std::move(onInstalled));
}

} // namespace orbisend::ui
