/*
 * Edits on/off settings as check boxes and writes them back only on save. CheckGroup holds one box
 * per label and hides those not on offer; the popup decides from the dependency table which to
 * offer. A user's tick emits Changed, and reload then offers the full list again, restores the
 * ticks and takes away the children of unticked parents. The configuration stays untouched until
 * onSave compares the ticks with the stored values.
 */
#include "ui/behavior_settings.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/common/logger.h"
#include "core/config/app_config.h"
#include "ui/look.h"
#include "ui/popup.h"

namespace orbisend::ui {

CheckGroup::CheckGroup(const QStringList& allOptions, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (const QString& option : allOptions) {
        auto* box = new QCheckBox(option, this);
        layout->addWidget(box);
        boxes.emplace_back(option, box);
        // The flag keeps changes made from code silent. Without it, each setChecked inside
        // SetOptions or SetSelected would emit Changed halfway through and send the popup back
        // into reload.
        connect(box, &QCheckBox::toggled, this, [this] {
            if (!isUpdating) {
                emit Changed(Selected());
            }
        });
    }
}

QStringList CheckGroup::Options() const
{
    QStringList options;
    for (const auto& [option, box] : boxes) {
        // isHidden tells whether this box itself was hidden, not whether it is on screen, so the
        // answer is also right while the popup is closed.
        if (!box->isHidden()) {
            options << option;
        }
    }
    return options;
}

void CheckGroup::SetOptions(const QStringList& options)
{
    isUpdating = true;
    for (const auto& [option, box] : boxes) {
        const bool isOffered = options.contains(option);
        if (!isOffered) {
            // Unticked before hiding, so that an option offered again later does not come back
            // with an old tick.
            box->setChecked(false);
        }
        box->setHidden(!isOffered);
    }
    isUpdating = false;
}

void CheckGroup::RemoveOption(const QString& option)
{
    // A label without a box is ignored.
    if (QCheckBox* box = Box(option)) {
        isUpdating = true;
        box->setChecked(false);
        box->hide();
        isUpdating = false;
    }
}

QStringList CheckGroup::Selected() const
{
    QStringList ticked;
    for (const auto& [option, box] : boxes) {
        if (!box->isHidden() && box->isChecked()) {
            ticked << option;
        }
    }
    return ticked;
}

void CheckGroup::SetSelected(const QStringList& ticked)
{
    isUpdating = true;
    for (const auto& [option, box] : boxes) {
        // A hidden box stays unticked even if its label is in the list, so options must be offered
        // before their ticks are set.
        box->setChecked(!box->isHidden() && ticked.contains(option));
    }
    isUpdating = false;
}

QCheckBox* CheckGroup::Box(const QString& option) const
{
    for (const auto& [name, box] : boxes) {
        if (name == option) {
            return box;
        }
    }
    return nullptr;
}

BehaviorSettingPopup::BehaviorSettingPopup(ui::Popup* framePopup)
    : popup(framePopup)
{
    FuncDebug();
    setObjectName("behaviorSettings");
    const auto& table = config::BehaviorSettingDependencies();

    // Offered labels in Position order; a position held by no entry is skipped.
    for (int position = 0; position < static_cast<int>(table.size()); ++position) {
        // Of two entries sharing a position the first in table order wins, and a position at or
        // past the table's size is not reached.
        for (const auto& [type, entry] : table) {
            if (entry.Position == position) {
                offeredLabels << QString::fromStdString(entry.Name);
                break;
            }
        }
    }
    optionCheckGroup = new CheckGroup(offeredLabels, this);
    connect(optionCheckGroup, &CheckGroup::Changed, this, &BehaviorSettingPopup::reload);

    auto settings = popup->AppConfig().BehaviorConfig.GetBoolSettingsMap();
    QStringList ticked;
    for (const auto& [type, entry] : table) {
        const QString name = QString::fromStdString(entry.Name);
        // Maps the shown label back to its setting; two entries with the same label would share
        // one slot, the later one winning.
        optionNameMapping[name] = type;
        if (auto it = settings.find(type); it != settings.end() && it->second->Get()) {
            ticked << name;
        }
    }
    optionCheckGroup->SetSelected(ticked);
    // SetSelected emits nothing, so the dependencies are applied by hand here. A child stored as
    // on under a parent stored as off therefore starts hidden and unticked, and saving stores it
    // as off.
    onCheckGroupChange(ticked);

    btnSave = new QPushButton(tr("Save"), this);
    btnSave->setObjectName("saveButton");
    SetEmphasis(btnSave, Emphasis::Primary);
    connect(btnSave, &QPushButton::clicked, this, &BehaviorSettingPopup::onSave);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(optionCheckGroup);
    layout->addStretch(1);
    layout->addWidget(btnSave);

    popup->SetContent(this);
    popup->FitToContent();
}

void BehaviorSettingPopup::Show()
{
    FuncDebug();
    popup->FitToContent();
    popup->Show();
}

void BehaviorSettingPopup::reload(const QStringList& ticked)
{
    // The full list comes back first, because SetSelected drops ticks of hidden boxes and a newly
    // ticked parent has to bring its children back.
    optionCheckGroup->SetOptions(offeredLabels);
    optionCheckGroup->SetSelected(ticked);
    onCheckGroupChange(ticked);
}

void BehaviorSettingPopup::onCheckGroupChange(const QStringList& ticked)
{
    const auto& table = config::BehaviorSettingDependencies();
    // Taken before the loop removes anything, so a label hidden on the way still has its own
    // children looked at.
    const QStringList options = optionCheckGroup->Options();
    for (const QString& label : options) {
        auto type = optionNameMapping.find(label);
        if (type == optionNameMapping.end()) {
            continue;
        }
        auto entry = table.find(type->second);
        if (entry == table.end()) {
            continue;
        }
        for (config::BehaviorSettingType child : entry->second.Children) {
            auto childEntry = table.find(child);
            if (childEntry == table.end()) {
                continue;
            }
            const QString childName = QString::fromStdString(childEntry->second.Name);
            if (!ticked.contains(label) && optionCheckGroup->Options().contains(childName)) {
                optionCheckGroup->RemoveOption(childName);
            }
        }
    }
    // Boxes may have appeared or gone, so the frame is sized again.
    popup->FitToContent();
}

void BehaviorSettingPopup::onSave()
{
    FuncDebug();
    const QStringList ticked = optionCheckGroup->Selected();
    for (auto [type, setting] : popup->AppConfig().BehaviorConfig.GetBoolSettingsMap()) {
        QString label;
        for (const auto& [name, mapped] : optionNameMapping) {
            if (mapped == type) {
                label = name;
            }
        }
        // A setting without an entry in the dependency table has no box, and its value is left
        // alone.
        if (label.isEmpty()) {
            continue;
        }
        // Only a changed value is set: Set writes every settings file and runs the setting's hook.
        const bool wanted = ticked.contains(label);
        if (setting->Get() != wanted) {
            setting->Set(wanted);
        }
    }
    popup->Hide();
}

BehaviorSettingPopup* NewBehaviorSettingPopup(Popup* popup) { return new BehaviorSettingPopup(popup); }

} // namespace orbisend::ui
