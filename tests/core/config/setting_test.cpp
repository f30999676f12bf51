/*
 * Checks the holder that keeps one setting's value and the behavior config built from such
 * holders. Set stores the value, then runs the save hook given at construction, then the change
 * hook given through Bind; Store and copying bypass both. The config tests tie the default values,
 * the map from type to member and the table of labels, children and positions to one another.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/behavior_config.h"
#include "core/config/setting.h"

namespace orbisend::config {
namespace {

TEST(SettingTest, SetStoresThenRunsSaveHookThenChangeHookEvenForTheSameValue)
{
    std::vector<std::string> calls;
    Setting<bool> setting(true, [&] { calls.push_back("save"); });
    setting.Bind([&](const bool& v) { calls.push_back(v ? "change:true" : "change:false"); });

    // The value is already true, yet both hooks run: Set does not compare with the old value, so a
    // caller that wants no save for an unchanged value has to check first.
    setting.Set(true);
    setting.Set(false);

    EXPECT_EQ(calls, (std::vector<std::string>{"save", "change:true", "save", "change:false"}));
    EXPECT_FALSE(setting.Get());
}

TEST(SettingTest, HooksSeeTheNewValueAlreadyStored)
{
    Setting<std::int64_t>* self = nullptr;
    std::int64_t seenBySave = -1;
    // The hook needs the setting it is passed to, so it goes through a pointer that is filled in
    // before the first Set. A save hook writes out the current value, so running it before the
    // store would save the old one, here 0.
    Setting<std::int64_t> setting(0, [&] { seenBySave = self->Get(); });
    self = &setting;
    setting.Set(42);
    EXPECT_EQ(seenBySave, 42);
}

TEST(SettingTest, BindReplacesThePreviousChangeHook)
{
    int first = 0;
    int second = 0;
    Setting<bool> setting(false);
    setting.Bind([&](const bool&) { ++first; });
    setting.Bind([&](const bool&) { ++second; });
    setting.Set(true);
    // Two Sets bring second to 2 while first stays 0, so hooks are replaced and not chained.
    setting.Set(true);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 2);
}

TEST(SettingTest, StoreAndCopiesRunNoHook)
{
    int saves = 0;
    Setting<bool> setting(false, [&] { ++saves; });
    setting.Bind([&](const bool&) { ++saves; });
    setting.Store(true);
    Setting<bool> copy(setting);
    // The copy takes the value but neither hook, so its Set leaves the shared counter at 0. It
    // also has its own value: the source stays true.
    copy.Set(false);
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(setting.Get());
    EXPECT_FALSE(copy.Get());
}

TEST(BehaviorConfigTest, DefaultsAndBoolSettingsMapFollowTheBooleanMembers)
{
    BehaviorConfig behavior;
    auto map = behavior.GetBoolSettingsMap();
    ASSERT_EQ(map.size(), 9U);
    const struct
    {
        BehaviorSettingType type;
        Setting<bool>* setting;
        bool defaultValue;
    } rows[] = {
        {BehaviorSettingType::AutoUpload, &behavior.AutoUpload, true},
        {BehaviorSettingType::ExitInTray, &behavior.ExitInTray, true},
        {BehaviorSettingType::AutoStart, &behavior.AutoStart, false},
        {BehaviorSettingType::StartInTray, &behavior.StartInTray, false},
        {BehaviorSettingType::UploadOnLaunch, &behavior.UploadOnLaunch, false},
        {BehaviorSettingType::NoUploadOnline, &behavior.NoUploadOnline, true},
        {BehaviorSettingType::UploadOnRLClose, &behavior.UploadOnRLClose, true},
        {BehaviorSettingType::UploadOlderFirst, &behavior.UploadOlderFirst, false},
        {BehaviorSettingType::RankNotices, &behavior.RankNotices, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        // This compares addresses, not values. The map points at the members of this behavior
        // object, so a change through the map reaches the member, and the pointers are valid only
        // while the object lives.
        EXPECT_EQ(map.at(row.type), row.setting);
        EXPECT_EQ(row.setting->Get(), row.defaultValue);
    }
    EXPECT_EQ(behavior.SelectedAccountId.Get(), 0);
    EXPECT_EQ(behavior.SelectedStorageId.Get(), 0);
}

TEST(BehaviorConfigTest, DependenciesGiveLabelsChildrenAndPositions)
{
    const auto& deps = BehaviorSettingDependencies();
    ASSERT_EQ(deps.size(), 9U);
    EXPECT_EQ(deps.at(BehaviorSettingType::ExitInTray).Name, "Exit in System Tray");
    EXPECT_EQ(deps.at(BehaviorSettingType::ExitInTray).Children,
              std::vector<BehaviorSettingType>{BehaviorSettingType::StartInTray});
    EXPECT_EQ(deps.at(BehaviorSettingType::ExitInTray).Position, 5);
    EXPECT_EQ(deps.at(BehaviorSettingType::NoUploadOnline).Name, "No Upload if player is online");
    std::vector<int> positions;
    for (const auto& [type, dep] : deps) {
        if (type != BehaviorSettingType::ExitInTray) {
            EXPECT_TRUE(dep.Children.empty()) << dep.Name;
        }
        positions.push_back(dep.Position);
    }
    // Once sorted, the positions must be exactly 0 to 8. Two entries sharing a position, or a gap,
    // would break the sequence, whatever order the table is walked in.
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

} // namespace
} // namespace orbisend::config
