/*
 * Gives the behaviour settings their starting values and builds two tables over the same
 * BehaviorSettingType keys. One leads to the live settings of an object, the other to the fixed
 * label, children and place of each switch, so a new switch needs an entry in both.
 */
#include "core/config/behavior_config.h"

#include "core/common/logger.h"

namespace orbisend::config {

// Both selections start at 0, which for the storage means the first list entry, as -1 stands for
// none.
BehaviorConfig::BehaviorConfig(const std::function<void()>& onSet)
    : AutoUpload(true, onSet)
    , ExitInTray(true, onSet)
    , AutoStart(false, onSet)
    , StartInTray(false, onSet)
    , UploadOnLaunch(false, onSet)
    , NoUploadOnline(true, onSet)
    , UploadOnRLClose(true, onSet)
    , UploadOlderFirst(false, onSet)
    , RankNotices(true, onSet)
    , SelectedAccountId(0, onSet)
    , SelectedStorageId(0, onSet)
{
}

std::map<BehaviorSettingType, Setting<bool>*> BehaviorConfig::GetBoolSettingsMap()
{
    FuncDebug();
    using T = BehaviorSettingType;
    // The pointers lead into this object, so the map must not be used after the object is gone.
    return {
        {T::AutoUpload, &AutoUpload},
        {T::ExitInTray, &ExitInTray},
        {T::AutoStart, &AutoStart},
        {T::StartInTray, &StartInTray},
        {T::UploadOnLaunch, &UploadOnLaunch},
        {T::NoUploadOnline, &NoUploadOnline},
        {T::UploadOnRLClose, &UploadOnRLClose},
        {T::UploadOlderFirst, &UploadOlderFirst},
        {T::RankNotices, &RankNotices},
    };
}

const std::map<BehaviorSettingType, BehaviorSettingVisualDependancy>& BehaviorSettingDependencies()
{
    using T = BehaviorSettingType;
    // Position is independent of the key: UploadOnLaunch has key 4 but Position 1, so its place is
    // second.
    static const std::map<BehaviorSettingType, BehaviorSettingVisualDependancy> dependencies{
        {T::AutoUpload, {"Auto Upload Replays", {}, 0}},
        {T::ExitInTray, {"Exit in System Tray", {T::StartInTray}, 5}},
        {T::AutoStart, {"Start with system", {}, 4}},
        {T::StartInTray, {"Start in Tray", {}, 6}},
        {T::UploadOnLaunch, {"Upload Replays on launch", {}, 1}},
        {T::NoUploadOnline, {"No Upload if player is online", {}, 3}},
        {T::UploadOnRLClose, {"Upload when RL is closed", {}, 2}},
        {T::UploadOlderFirst, {"Upload older replay first", {}, 7}},
        {T::RankNotices, {"Notify rank changes", {}, 8}},
    };
    return dependencies;
}

} // namespace orbisend::config
