/*
 * Builds the built-in storages and turns stored JSON into the list of storages the program reads.
 * Bytes are parsed and passed to the JSON overload of DecodeStorageList, which decodes the plain
 * array, merges the built-in storages into it and freezes each record behind a shared pointer to
 * const. The caller's list is replaced only as the last step, so a failure on the way leaves it as
 * it was. FindStorage and TakesPlaylist then answer questions about the finished records.
 */
#include "core/config/storage_config.h"

#include "core/common/json_util.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/common/logger.h"

namespace orbisend::config {

namespace {

// Members not set here keep the struct's defaults, so a built-in storage starts with match data on
// and no playlist limit.
StorageConfig predefined(
    std::string name, bool sendReplay, std::string replayPath, std::string url, bool isPrimary, StorageConfigType type)
{
    StorageConfig s;
    s.Name = std::move(name);
    s.SendReplay = sendReplay;
    s.ReplayPath = std::move(replayPath);
    s.TemplateName = std::string(kDefaultTemplateName);
    s.URL = std::move(url);
    s.IsPrimary = isPrimary;
    s.IsPredefined = true;
    s.StorageType = type;
    s.PingPath = "/";
    return s;
}

std::string serviceURL(const std::string& host, std::string_view path)
{
    // Without this check ServiceBaseURL would turn an empty host into "https:", and the path would
    // be glued onto that.
    if (host.empty()) {
        return {};
    }
    return ServiceBaseURL(host) + std::string(path);
}

// The members that make a stored storage the built-in one, whatever the file says about them.
void adoptPredefinedKind(StorageConfig& stored, const StorageConfig& builtIn)
{
    stored.IsPrimary = builtIn.IsPrimary;
    stored.IsPredefined = builtIn.IsPredefined;
    stored.StorageType = builtIn.StorageType;
}

bool addLocalhost()
{
    const char* v = std::getenv("ADD_LOCALHOST");
    // Only the exact text "true" counts; "1" or "TRUE" leaves Localhost out.
    return v != nullptr && std::strcmp(v, "true") == 0;
}

} // namespace

PredefinedStorages MakePredefinedStorages(const std::string& homeFolder, const ServiceSettings& services)
{
    PredefinedStorages p{
        .Zandor = predefined(
            "Zandor", true, "/upload", serviceURL(services.ZandorServiceHost, "/zandor/api"), true, StorageTypeWebsite),
        .Ballchasing = predefined("Ballchasing",
                                  false,
                                  "/v2/upload",
                                  serviceURL(services.BallchasingServiceHost, "/api"),
                                  false,
                                  StorageTypeWebsite),
        .FileSystem = predefined("FileSystem", false, homeFolder, "", false, StorageTypeFileSystem),
        .Localhost = predefined("Localhost", true, "/upload", "http://localhost:3000", true, StorageTypeWebsite),
    };
    // The other built-in storages leave URIParams absent, which is written as null rather than {}.
    p.Ballchasing.URIParams = std::map<std::string, std::string>{{"visibility", "public"}};
    p.Ballchasing.NeedToken = true;
    p.Ballchasing.SendPing = true;
    return p;
}

std::string LimitStorageName(std::string name)
{
    if (name.size() <= kMaxStorageNameBytes) {
        return name;
    }
    // Index 200 is the first byte to be cut. If a three-byte character fills bytes 199 to 201,
    // name[200] is a continuation byte, so end steps back to 199 and the whole character goes.
    std::size_t end = kMaxStorageNameBytes;
    // Never end inside a character: back off over continuation bytes (10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    name.resize(end);
    return name;
}

Result<std::vector<StorageConfig>> DecodePlainStorageArray(const nlohmann::json& value)
{
    if (!value.is_null() && !value.is_array()) {
        return Fail("cannot decode JSON " + std::string(value.type_name()) + " as an array");
    }
    std::vector<StorageConfig> out;
    if (value.is_null()) {
        return out;
    }
    for (const auto& element : value) {
        // A null element has nothing to offer; keeping it would only give later readers a null to trip on.
        if (element.is_null()) {
            continue;
        }
        StorageConfig s;
        // One element that does not decode fails the whole array; the storages decoded before it
        // are dropped.
        if (auto st = DecodeValue(element, s); !st) {
            return Fail(st.error());
        }
        // Written before names were limited: such a storage could never record what it stored.
        if (s.Name.size() > kMaxStorageNameBytes) {
            s.Name = LimitStorageName(std::move(s.Name));
            log::Warn("Storage name too long, shortened", {{"Storage", s.Name}});
        }
        out.push_back(std::move(s));
    }
    return out;
}

Status DecodeStorageList(const nlohmann::json* value, const PredefinedStorages& predefined, StorageList& list)
{
    FuncDebug();
    std::vector<StorageConfig> decoded;
    if (value != nullptr) {
        auto plain = DecodePlainStorageArray(*value);
        if (!plain) {
            return Fail(plain.error());
        }
        decoded = std::move(*plain);
    }

    std::vector<StorageConfig> merged;
    // Room for the four built-in storages on top of the decoded ones.
    merged.reserve(decoded.size() + 4);
    merged.push_back(predefined.Zandor);
    for (auto& s : decoded) {
        merged.push_back(std::move(s));
    }
    // Looks for the first storage with the built-in's exact name. If found, only its kind is reset
    // and the stored URL, token and other choices stay; otherwise a fresh copy goes to the end.
    auto mergeBuiltIn = [&merged](const StorageConfig& builtIn) {
        for (auto& s : merged) {
            if (s.Name == builtIn.Name) {
                adoptPredefinedKind(s, builtIn);
                return;
            }
        }
        merged.push_back(builtIn);
    };
    mergeBuiltIn(predefined.Ballchasing);
    mergeBuiltIn(predefined.FileSystem);
    // Unlike the storages merged above, a stored Localhost is left entirely as it is, kind
    // included.
    if (addLocalhost()) {
        const bool present = std::any_of(
            merged.begin(), merged.end(), [&](const StorageConfig& s) { return s.Name == predefined.Localhost.Name; });
        if (!present) {
            merged.push_back(predefined.Localhost);
        }
    }

    StorageList result;
    result.reserve(merged.size());
    for (auto& s : merged) {
        result.push_back(std::make_shared<const StorageConfig>(std::move(s)));
    }
    list = std::move(result);
    return {};
}

Status DecodeStorageList(std::string_view bytes, const PredefinedStorages& predefined, StorageList& list)
{
    // Zero bytes are not valid JSON, so they must skip the parser; the null pointer yields just
    // the built-in storages.
    if (bytes.empty()) {
        return DecodeStorageList(nullptr, predefined, list);
    }
    auto value = DecodeJSON(bytes);
    if (!value) {
        return Fail(value.error());
    }
    return DecodeStorageList(&*value, predefined, list);
}

bool TakesPlaylist(const StorageConfig& storage, std::int64_t playlist)
{
    // An absent list takes every playlist, while a present but empty one takes none. With {10,
    // 11}, 11 is taken and 13 is not.
    return !storage.Playlists
           || std::find(storage.Playlists->begin(), storage.Playlists->end(), playlist) != storage.Playlists->end();
}

StoragePtr FindStorage(const StorageList& list, std::string_view name)
{
    for (const auto& s : list) {
        if (s && s->Name == name) {
            // The returned pointer shares ownership, so the record outlives the list it was found
            // in.
            return s;
        }
    }
    return nullptr;
}

} // namespace orbisend::config
