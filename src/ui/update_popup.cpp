/*
 * Builds the texts and the widget of the popup that tells of a newer version. Whether an update
 * action was given decides its shape: with one it offers "Update now", without one it only
 * informs. A press goes from onUpdate to a background task, and the Status comes back through the
 * UI queue to a callback that lifts the busy state, hides the frame and then reports.
 */
#include "ui/update_popup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/common/logger.h"
#include "ui/dialogs.h"
#include "ui/look.h"
#include "ui/popup.h"
#include "ui/tasks.h"

namespace orbisend::ui {

// Strips one leading "v" or "V" and adds its own, so "V1.4.0" and "1.4.0" both give "(v1.4.0)".
// The double space comes from the two literals, and the tests compare the exact text.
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

namespace {

QString bareVersion(const QString& version)
{
    QString bare = version;
    if (bare.startsWith('v') || bare.startsWith('V')) {
        bare.remove(0, 1);
    }
    return bare;
}

} // namespace

QString OfferMessage(const QString& version)
{
    return QObject::tr("Orbisend %1 is available. Update it with your package manager.").arg(bareVersion(version));
}

QString DownloadMessage(const QString& version, const QString& link)
{
    // The service's answer is outside input: only a web address becomes a link, and every text is escaped.
    const QUrl url(link);
    const bool web = url.isValid() && (url.scheme() == "https" || url.scheme() == "http") && !url.host().isEmpty();
    const QString name = bareVersion(version).toHtmlEscaped();
    if (!web) {
        return QObject::tr("Orbisend %1 is available: download the new bundle.").arg(name);
    }
    // Percent-encoding comes first, then HTML escaping, so an "&" in a query becomes "&amp;" in
    // both the attribute and the visible text.
    const QString shown = url.toString(QUrl::FullyEncoded).toHtmlEscaped();
    // The two-argument arg fills both places in one pass; with chained calls a "%2" inside the
    // version would be taken for a placeholder.
    return QObject::tr("Orbisend %1 is available: download the new bundle from %2")
        .arg(name, "<a href=\"" + shown + "\">" + shown + "</a>");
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
    // Without an action btnUpdate stays null, which setBusy checks for.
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

// Defaulted here because unique_ptr needs the full TaskRunner type to delete it. `tasks` is
// declared last and so destroyed first, while the other members still exist.
UpdatePopup::~UpdatePopup() = default;

void UpdatePopup::Show() { popup->Show(); }

void UpdatePopup::OfferDownload(const QString& version, const QString& link)
{
    message->setTextFormat(Qt::RichText);
    message->setText(DownloadMessage(version, link));
    message->setTextInteractionFlags(Qt::TextBrowserInteraction);
    message->setOpenExternalLinks(true);
}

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
    // Calling an empty std::function would throw.
    if (!update) {
        popup->Hide();
        return;
    }
    setBusy(true);
    // The task gets its own copy of the action; only the callback touches `this`, which is also
    // the context that guards it.
    tasks->Start(
        this,
        [action = update](std::stop_token stop) { return action(stop); },
        [this](Status installed) {
            // Restores the buttons even after a failure, so a later Show finds the popup usable.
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
