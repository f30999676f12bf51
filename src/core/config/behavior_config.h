#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/config/record_members.h"
#include "core/config/setting.h"

namespace orbisend::config {

// One boolean behaviour setting, by its place among the boolean members of BehaviorConfig.
enum class BehaviorSettingType : int
{
    AutoUpload = 0,
    ExitInTray = 1,
    AutoStart = 2,
    StartInTray = 3,
    UploadOnLaunch = 4,
    NoUploadOnline = 5,
    UploadOnRLClose = 6,
    UploadOlderFirst = 7,
    RankNotices = 8,
};

// How the behaviour popup presents one boolean setting.
struct BehaviorSettingVisualDependancy
{
    std::string Name;
    std::vector<BehaviorSettingType> Children; // offered only while this one is ticked
    int Position = 0;                          // place in the popup, from 0
};

// Built once, on first use; never changes.
const std::map<BehaviorSettingType, BehaviorSettingVisualDependancy>& BehaviorSettingDependencies();

// The behaviour switches and selections. Members in the order of behavior.json.
struct BehaviorConfig
{
    Setting<bool> AutoUpload;
    Setting<bool> ExitInTray;
    Setting<bool> AutoStart;
    Setting<bool> StartInTray;
    Setting<bool> UploadOnLaunch;
    Setting<bool> NoUploadOnline;
    Setting<bool> UploadOnRLClose;
    Setting<bool> UploadOlderFirst;
    // A notice when a newly fetched ranked match moves a player to another tier or division.
    Setting<bool> RankNotices;
    Setting<std::int64_t> SelectedAccountId;
    Setting<std::int64_t> SelectedStorageId; // position in the storage list, -1 for none

    // The defaults, each setting saving through `onSet`.
    explicit BehaviorConfig(const std::function<void()>& onSet = {});
    BehaviorConfig(const BehaviorConfig&) = default;
    BehaviorConfig& operator=(const BehaviorConfig&) = delete;

    // Each BehaviorSettingType 0 to 8 to its setting in this object.
    std::map<BehaviorSettingType, Setting<bool>*> GetBoolSettingsMap();

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("AutoUpload", "auto_upload", self.AutoUpload);
        v("ExitInTray", "exit_in_tray", self.ExitInTray);
        v("AutoStart", "auto_start", self.AutoStart);
        v("StartInTray", "start_in_tray", self.StartInTray);
        v("UploadOnLaunch", "upload_on_launch", self.UploadOnLaunch);
        v("NoUploadOnline", "no_upload_online", self.NoUploadOnline);
        v("UploadOnRLClose", "upload_on_rl_close", self.UploadOnRLClose);
        v("UploadOlderFirst", "upload_older_first", self.UploadOlderFirst);
        v("RankNotices", "rank_notices", self.RankNotices);
        v("SelectedAccountId", "selected_account_id", self.SelectedAccountId);
        v("SelectedStorageId", "selected_storage_id", self.SelectedStorageId);
    }
};

} // namespace orbisend::config
