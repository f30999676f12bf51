/*
 * Checks how the behaviour settings popup turns ticks into stored settings. The fixture stores the
 * starting values, hooks every setting and then opens the popup over them; its `sets` list records
 * each Set that follows. Tests compare the ticks with that list, because a click changes just the
 * popup and the settings change on "Save".
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>

#include "ui/behavior_settings.h"
#include "ui/popup.h"
#include "ui_fixture.h"

namespace orbisend::ui {
namespace {

using testing::Screenshot;
using testing::UiWorld;

// In display order, since the tests compare whole lists.
const QStringList kAllLabels = {
    "Auto Upload Replays",
    "Upload Replays on launch",
    "Upload when RL is closed",
    "No Upload if player is online",
    "Start with system",
    "Exit in System Tray",
    "Start in Tray",
    "Upload older replay first",
    "Notify rank changes",
};

class BehaviorSettingsTest : public ::testing::Test
{
protected:
    // Loads the behaviour settings, then builds the window (and so the popup) over them, counting every
    // Set through the change hooks.
    BehaviorSettingPopup& Popup(const std::map<config::BehaviorSettingType, bool>& values = {})
    {
        // Runs for the first call only: later calls, such as those from Click, ignore `values` and
        // keep the state. Settings missing from `values` are stored as false. Each hook is bound
        // after its Store, so the starting values are not counted in `sets`.
        if (!built) {
            for (auto [type, setting] : ui.config->BehaviorConfig.GetBoolSettingsMap()) {
                const auto it = values.find(type);
                setting->Store(it != values.end() && it->second);
                setting->Bind([this, type = type](const bool& value) { sets.emplace_back(type, value); });
            }
            built = true;
        }
        return *ui.Gui().BehaviorPopup();
    }

    // A failed ASSERT leaves only this function, and the calling test goes on. isVisibleTo asks
    // about the box within its group, so an option hidden with its parent is refused.
    void Click(const QString& label)
    {
        QCheckBox* box = Popup().OptionCheckGroup()->Box(label);
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->isVisibleTo(Popup().OptionCheckGroup()));
        box->click();
    }

    UiWorld ui;
    bool built = false;
    std::vector<std::pair<config::BehaviorSettingType, bool>> sets;
};

// Unticking the parent hides the child and drops its tick. Ticking the parent again brings the
// child back unticked, although its stored value is still true.
TEST_F(BehaviorSettingsTest, StartInTrayIsOfferedOnlyWhileExitInTrayIsTicked)
{
    using T = config::BehaviorSettingType;
    auto& popup = Popup({{T::ExitInTray, true}, {T::StartInTray, true}, {T::AutoUpload, true}});
    popup.Show();
    Screenshot(popup.Frame(), "popup_behavior");
    EXPECT_EQ(popup.OptionCheckGroup()->Options(), kAllLabels);
    EXPECT_EQ(popup.OptionCheckGroup()->Selected(),
              QStringList({"Auto Upload Replays", "Exit in System Tray", "Start in Tray"}));

    Click("Exit in System Tray");
    QStringList withoutChild = kAllLabels;
    withoutChild.removeAll("Start in Tray");
    EXPECT_EQ(popup.OptionCheckGroup()->Options(), withoutChild);
    EXPECT_EQ(popup.OptionCheckGroup()->Selected(), QStringList({"Auto Upload Replays"}));

    Click("Exit in System Tray");
    EXPECT_EQ(popup.OptionCheckGroup()->Options(), kAllLabels); // back in its own place
    EXPECT_EQ(popup.OptionCheckGroup()->Selected(), QStringList({"Auto Upload Replays", "Exit in System Tray"}));
    EXPECT_TRUE(sets.empty()); // nothing is stored before "Save"
}

// The popup is never shown here, so the child must already be hidden when the popup is built.
// "Save" then sets StartInTray from true to false and leaves ExitInTray alone, as it was false
// already.
TEST_F(BehaviorSettingsTest, AChildOfAnUntickedParentIsHiddenAtOnceAndSavedOff)
{
    using T = config::BehaviorSettingType;
    auto& popup = Popup({{T::ExitInTray, false}, {T::StartInTray, true}});
    EXPECT_FALSE(popup.OptionCheckGroup()->Options().contains("Start in Tray"));
    EXPECT_TRUE(sets.empty());
    popup.SaveButton()->click();
    EXPECT_EQ(sets, (std::vector<std::pair<T, bool>>{{T::StartInTray, false}}));
    EXPECT_FALSE(ui.config->BehaviorConfig.StartInTray.Get());
}

TEST_F(BehaviorSettingsTest, SaveSetsOnlyTheChangedSettings)
{
    using T = config::BehaviorSettingType;
    auto& popup = Popup({{T::AutoUpload, true}, {T::UploadOlderFirst, false}});
    popup.Show();

    // No change: no setting is set and no settings file is written.
    std::filesystem::remove(ui.config->Files().BehaviorSettingsFile);
    popup.SaveButton()->click();
    testing::ProcessPending();
    EXPECT_TRUE(sets.empty());
    EXPECT_FALSE(std::filesystem::exists(ui.config->Files().BehaviorSettingsFile));
    EXPECT_FALSE(popup.Frame()->isVisible());

    // Two changes: two Sets, each with its hook; the file is written.
    popup.Show();
    Click("Auto Upload Replays");
    Click("Upload older replay first");
    popup.SaveButton()->click();
    // Sorted because the order in which "Save" goes through the settings does not matter here.
    std::sort(sets.begin(), sets.end());
    EXPECT_EQ(sets, (std::vector<std::pair<T, bool>>{{T::AutoUpload, false}, {T::UploadOlderFirst, true}}));
    // The hooks have reported the new values; this checks that the settings hold them too.
    EXPECT_FALSE(ui.config->BehaviorConfig.AutoUpload.Get());
    EXPECT_TRUE(ui.config->BehaviorConfig.UploadOlderFirst.Get());
    EXPECT_TRUE(std::filesystem::exists(ui.config->Files().BehaviorSettingsFile));
}

// Hiding the popup neither saves nor resets it: the changed tick is still there on reopening,
// while `sets` stays empty.
TEST_F(BehaviorSettingsTest, ClosingKeepsTheUnsavedTicksForTheNextOpening)
{
    auto& popup = Popup();
    popup.Show();
    // Read from the box, so the test checks that the tick flipped, whatever it was at first.
    const bool before = popup.OptionCheckGroup()->Box("Upload when RL is closed")->isChecked();
    Click("Upload when RL is closed");
    popup.Frame()->Hide();
    testing::ProcessPending();
    popup.Show();
    EXPECT_EQ(popup.OptionCheckGroup()->Box("Upload when RL is closed")->isChecked(), !before);
    EXPECT_TRUE(sets.empty());
}

} // namespace
} // namespace orbisend::ui
