#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/config/record_members.h"
#include "core/config/service_settings.h"
#include "core/config/storage_keep.h"

namespace orbisend::config {

enum StorageConfigType : int
{
    StorageTypeWebsite = 0,
    StorageTypeFileSystem = 1,
};

inline constexpr std::string_view kDefaultTemplateName = "{YEAR}-{MONTH}-{DAY}.{HOUR}.{MIN} {PLAYER} {MODE} {WINLOSS}";

// The longest storage name, in bytes. The name becomes part of a file name (the storage's upload cache,
// ".uploaded_<name>", and its temporary twin while it is saved), which the file system limits to 255.
inline constexpr std::size_t kMaxStorageNameBytes = 200;

// `name` cut to kMaxStorageNameBytes at a character boundary.
std::string LimitStorageName(std::string name);

// Ballchasing: the groups uploads are sorted into, built from each match under one root group.
struct StorageGroups
{
    std::string Root{"Orbisend"};
    // In order, each one of kGroupLevels.
    std::vector<std::string> Levels{};

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("Root", "root", self.Root);
        v("Levels", "levels", self.Levels);
    }

    bool operator==(const StorageGroups&) const = default;
};

// The levels a group path is built from: the player's name, the playlist's name, the month ("2026-12").
inline constexpr std::string_view kGroupLevelPlayer = "player";
inline constexpr std::string_view kGroupLevelPlaylist = "playlist";
inline constexpr std::string_view kGroupLevelMonth = "month";

// One storage. Members in the order of storage.json.
struct StorageConfig
{
    std::string Name{};
    bool SendReplay = false;
    std::string ReplayPath{};
    std::string TemplateName{};
    std::string URL{};
    bool IsPrimary = false;
    bool IsPredefined = false;
    StorageConfigType StorageType = StorageTypeWebsite;
    // Absent and empty are kept apart because they are written differently (null and {}).
    std::optional<std::map<std::string, std::string>> URIParams{};
    bool NeedToken = false;
    std::string Token{};
    bool SendPing = false;
    std::string PingPath{};
    // Ballchasing only: each upload also carries the replay's match record, from which the service shows
    // every player's rating before and after the match. On unless the user switched it off, so files
    // written before the switch existed read as on.
    bool SendMatchData = true;
    // The playlists (numbers of the playlist table) whose replays the storage takes; absent: all of them.
    std::optional<std::vector<int>> Playlists{};
    // A folder storage's limit on the replays it wrote; absent: it keeps them all.
    std::optional<StorageKeep> Keep{};

    // Ballchasing only: uploads are sorted into groups built from each match; absent: off.
    std::optional<StorageGroups> Groups{};

    template <class Self, class V> static void ListMembers(Self& self, V&& v)
    {
        v("Name", "name", self.Name, kSecretId);
        v("SendReplay", "send_replay", self.SendReplay);
        v("ReplayPath", "replay_path", self.ReplayPath);
        v("TemplateName", "template_file", self.TemplateName);
        v("URL", "url", self.URL);
        v("IsPrimary", "is_primary", self.IsPrimary);
        v("IsPredefined", "is_predefined", self.IsPredefined);
        v("StorageType", "storage_type", self.StorageType);
        v("URIParams", "uri_params", self.URIParams);
        v("NeedToken", "need_token", self.NeedToken);
        v("Token", "token", self.Token, kSecret | kOmitEmpty);
        v("SendPing", "send_ping", self.SendPing);
        v("PingPath", "ping_path", self.PingPath);
        v("SendMatchData", "send_match_data", self.SendMatchData);
        v("Playlists", "playlists", self.Playlists, kOmitEmpty);
        v("Keep", "keep", self.Keep, kOmitEmpty);
        v("Groups", "groups", self.Groups, kOmitEmpty);
    }

    bool operator==(const StorageConfig&) const = default;
};

// Whether the storage takes replays of `playlist`.
bool TakesPlaylist(const StorageConfig& storage, std::int64_t playlist);

// The storage list holds shared, read-only records. Readers keep the snapshot they took with Get() for
// as long as they like; a change builds an edited copy and puts it in the record's place
// (StorageSettings.Update), so nobody ever reads a record while it is being written.
using StoragePtr = std::shared_ptr<const StorageConfig>;
using StorageList = std::vector<StoragePtr>;

// The built-in storages. Each configuration gets its own copies of these at creation.
struct PredefinedStorages
{
    StorageConfig Zandor;
    StorageConfig Ballchasing;
    StorageConfig FileSystem;
    StorageConfig Localhost;
};

// `homeFolder` is the FileSystem storage's folder; the two web storages take their addresses from the
// service hosts. An empty host leaves the URL empty, so the upload fails naming the missing setting
// instead of posting to "https:///...".
PredefinedStorages MakePredefinedStorages(const std::string& homeFolder, const ServiceSettings& services);

// The storage-list decoder: the decoded storages with the predefined ones merged in ("Zandor" first,
// "Ballchasing" and "FileSystem" appended when absent or fixed up when present, "Localhost" with
// ADD_LOCALHOST=true). `value` null stands for empty input. On error `list` is left unchanged.
[[nodiscard]] Status
DecodeStorageList(const nlohmann::json* value, const PredefinedStorages& predefined, StorageList& list);
// The same from bytes; zero bytes count as an empty array.
[[nodiscard]] Status DecodeStorageList(std::string_view bytes, const PredefinedStorages& predefined, StorageList& list);

// A JSON array of storages decoded as it stands, without merging (the legacy preference text).
[[nodiscard]] Result<std::vector<StorageConfig>> DecodePlainStorageArray(const nlohmann::json& value);

// The first storage named exactly `name`, or null.
StoragePtr FindStorage(const StorageList& list, std::string_view name);

} // namespace orbisend::config
