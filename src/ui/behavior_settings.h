#pragma once

#include <map>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/config/behavior_config.h"

class QCheckBox;
class QPushButton;

namespace orbisend::ui {

class Popup;

// A vertical group of labelled check boxes whose offered options can change. Options keep the order of
// the full list they were created with; an option that is not offered is hidden and unticked.
class CheckGroup final : public QWidget
{
    Q_OBJECT

public:
    explicit CheckGroup(const QStringList& allOptions, QWidget* parent = nullptr);

    QStringList Options() const;
    void SetOptions(const QStringList& options);
    void RemoveOption(const QString& option);
    QStringList Selected() const;
    void SetSelected(const QStringList& ticked);
    QCheckBox* Box(const QString& option) const;

signals:
    // A box was ticked or unticked by the user; the new ticked set.
    void Changed(const QStringList& ticked);

private:
    std::vector<std::pair<QString, QCheckBox*>> boxes; // every option, in display order
    bool isUpdating = false;
};

// The eight on/off behaviour settings as check boxes, in the order and with the labels of the settings'
// visual-dependency table; a box whose parent is unticked is not offered. "Save" stores only what
// changed (each through the setting's Set, so its hook runs) and hides the popup; closing keeps the
// ticks unsaved for the next opening.
class BehaviorSettingPopup final : public QWidget
{
    Q_OBJECT

public:
    explicit BehaviorSettingPopup(Popup* popup);

    void Show();
    ui::Popup* Frame() const { return popup; }
    CheckGroup* OptionCheckGroup() const { return optionCheckGroup; }
    QPushButton* SaveButton() const { return btnSave; }

private:
    void reload(const QStringList& ticked);
    void onCheckGroupChange(const QStringList& ticked);
    void onSave();

    ui::Popup* popup;
    CheckGroup* optionCheckGroup = nullptr;
    std::map<QString, config::BehaviorSettingType> optionNameMapping;
    QStringList offeredLabels;
    QPushButton* btnSave = nullptr;
};

BehaviorSettingPopup* NewBehaviorSettingPopup(Popup* popup);

} // namespace orbisend::ui
