/*
 * Loads the application's settings at start-up, saves them, and keeps secrets apart from the
 * public files. Load reads behavior, storages and accounts, lays the secret file over them,
 * imports old preferences, then moves secrets found in memory into the secret file. Save and the
 * migration work on a copy of the settings and take the secrets out of it before they write the
 * public files. A settings file that fails to load is renamed aside while the load goes on. saveMu
 * keeps saves and the migration apart and guards unmatchedSecrets.
 */
#include "core/config/app_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/common/file_store.h"
#include "core/common/json_util.h"
#include "core/common/logger.h"

namespace orbisend::config {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLegacyStorages = "orbisend_websiteSettings";

// Puts the prefix once in front and a line break between errors, so several failed files fit in
// one Error.
Error joinErrors(std::string_view prefix, const std::vector<Error>& errors)
{
    std::string text(prefix);
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += errors[i].Text();
    }
    return Error(std::move(text));
}

std::string localTimestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The format yields 15 characters for a four-digit year, well within the buffer; asideName
    // uses the result in file names.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

} // namespace

AppConfigData::AppConfigData(const std::function<void()>& onSet)
    : BehaviorConfig(onSet)
    , StorageSettings(StorageList{}, onSet)
    , AccountSettings(AccountMapConfig{}, onSet)
{
}

// The callback has no caller to return an error to, so it logs a failed save. It reads `options`
// through Save, yet the base class that receives it is built before `options`; it must not run
// until construction is over.
AppConfig::AppConfig(AppConfigOptions configOptions)
    : AppConfigData([this] {
        if (auto saved = Save(); !saved) {
            log::Error("Failed to save settings:", {{"err", saved.error()}});
        }
    })
    , options(std::move(configOptions))
    , predefined(MakePredefinedStorages(options.HomeFolder, options.Services))
{
}

std::unique_ptr<AppConfig> NewAppConfig(AppConfigOptions options)
{
    FuncDebug();
    return std::unique_ptr<AppConfig>(new AppConfig(std::move(options)));
}

std::unique_ptr<AppConfig> NewAppConfig()
{
    FuncDebug();
    const char* home = std::getenv("HOME");
    // An empty HOME counts as missing. Either way the process ends here with status 1, as the
    // settings have no folder to live in.
    if (home == nullptr || *home == '\0') {
        log::Error("$HOME is not defined");
        std::fprintf(stderr, "fatal: $HOME is not defined\n");
        std::exit(1);
    }
    return NewAppConfig(AppConfigOptions{
        .Paths = shell::Paths(),
        .HomeFolder = home,
        .Services = Services(),
    });
}

// A broken file does not end the load: its error is logged and collected, and the steps after it
// still run. An error result therefore means that some part failed, not that the configuration is
// unusable, and its text joins the errors of each failed step. The order of the steps matters, as
// later ones read what earlier ones put in memory.
Status AppConfig::Load(PreferenceStore& preferences)
{
    FuncDebug();
    const shell::FixedPaths& files = options.Paths;
    WaitFileBoot({files.BehaviorSettingsFile, files.LogFile}, options.BootWaitPasses, options.BootWaitInterval);
    // Writes killed half-way leave their temporary copies behind, those of .secrets.json holding old
    // tokens. The single-instance lock, taken before the settings load, rules out a writer at work.
    RemoveLeftoverTemporaries(files.SettingsFolder);
    RemoveLeftoverTemporaries(files.TokensFolder);
    RemoveLeftoverTemporaries(std::filesystem::path(files.UploadedFile).parent_path().string());

    std::vector<Error> failures;
    bool publicFileFailed = false;
    auto fileFailed = [&](const std::string& path, const Error& err) {
        log::Error("Failed to load settings:", {{"err", err}, {"Path", path}});
        // Moved away at once, so that a later save writes a new file and does not overwrite the
        // broken one.
        setAside(path);
        failures.push_back(err);
    };

    if (auto st = loadBehavior(); !st) {
        fileFailed(files.BehaviorSettingsFile, st.error());
        publicFileFailed = true;
    }
    if (auto st = loadStorages(); !st) {
        fileFailed(files.StorageSettingsFile, st.error());
        publicFileFailed = true;
    }
    // Reached with an empty list when there was no storage file or it failed to decode; the
    // decoder then supplies the defaults.
    if (StorageSettings.Get().empty()) {
        StorageList defaults;
        (void)DecodeStorageList(nullptr, predefined, defaults); // cannot fail on empty input
        StorageSettings.Store(std::move(defaults));
    }
    if (auto st = loadAccounts(); !st) {
        fileFailed(files.AccountSettingsFile, st.error());
        publicFileFailed = true;
    }
    // The same for accounts: the decoder turns missing input into one new account for profile 0.
    if (AccountSettings.Get().empty()) {
        AccountMapConfig defaults;
        (void)DecodeAccountMap(nullptr, defaults);
        AccountSettings.Store(std::move(defaults));
    }
    // Looked at before the secret file is applied, which may overwrite these values with its own.
    const bool publicFilesHoldSecrets = holdsSecrets();
    if (auto st = loadSecretSettings(); !st) {
        fileFailed(files.SecretSettingsFile, st.error());
    } else if (publicFileFailed) {
        // The tokens of settings lost with a broken public file live only in .secrets.json: saves keep
        // them, and a copy of the secrets as they were goes aside with the broken file for good.
        keepUnmatchedSecrets();
        copyAside(files.SecretSettingsFile);
    }

    importLegacyPreferences(preferences);

    // Comes after the import, so that secrets brought in with old storages are moved as well.
    if (auto st = migrateSecretSettings(publicFilesHoldSecrets); !st) {
        log::Error("Failed to load settings:", {{"err", st.error()}});
        failures.push_back(st.error());
    }

    // Logged through loggableConfig, which takes the secrets out first.
    log::Debug("Application configuration loaded", {{"config", loggableConfig()}});
    if (!failures.empty()) {
        return Fail(joinErrors("", failures));
    }
    return {};
}

Status AppConfig::loadBehavior()
{
    auto value = LoadJSONValue(options.Paths.BehaviorSettingsFile, false);
    if (!value) {
        return Fail(value.error());
    }
    // An empty optional means there was nothing to decode; that is no error, and the defaults
    // stay.
    if (!value->has_value()) {
        return {};
    }
    // Decode a copy first: a file that does not decode must leave every default in place.
    config::BehaviorConfig probe(BehaviorConfig);
    if (auto st = DecodeValue(**value, probe); !st) {
        return st;
    }
    // The same input has just decoded on the copy, so this pass over the live settings is not
    // expected to stop half-way.
    return DecodeValue(**value, BehaviorConfig);
}

Status AppConfig::loadStorages()
{
    auto value = LoadJSONValue(options.Paths.StorageSettingsFile, false);
    if (!value) {
        return Fail(value.error());
    }
    if (!value->has_value()) {
        return {};
    }
    // Decoded into a local list and stored only on success, so a bad file leaves the setting as it
    // was.
    StorageList list;
    if (auto st = DecodeStorageList(&**value, predefined, list); !st) {
        return st;
    }
    StorageSettings.Store(std::move(list));
    return {};
}

Status AppConfig::loadAccounts()
{
    auto value = LoadJSONValue(options.Paths.AccountSettingsFile, false);
    if (!value) {
        return Fail(value.error());
    }
    if (!value->has_value()) {
        return {};
    }
    // As with the storages, the setting changes only once the whole map has decoded.
    AccountMapConfig map;
    if (auto st = DecodeAccountMap(&**value, map); !st) {
        return st;
    }
    AccountSettings.Store(std::move(map));
    return {};
}

// Copies the settings, splits the secrets off the copy, and writes the secret file and then the
// public ones. A failed write does not hold back the others; their errors are collected and
// returned together. The lock covers the copy as well as the writes, so two saves cannot finish in
// the wrong order and leave older values on disk.
Status AppConfig::Save()
{
    FuncDebug();
    std::lock_guard lock(saveMu);
    AppConfigData doc(*this);
    SecretSettings secrets;
    SecretExtraction extraction = extractSecretSettings(doc, secrets);
    if (!extraction.Result) {
        // Writing the public files now could put a secret in them.
        return Fail(Error::Wrap("Failed to save settings: ", extraction.Result.error()));
    }
    // Secrets whose settings failed to load are not in the copy, so without this the rewritten
    // secret file would lose them.
    for (const auto& [path, raw] : unmatchedSecrets) {
        secrets.try_emplace(path, raw); // a setting the user made again under the same path wins
    }
    const Status secretResult = writeSecretSettings(secrets);
    const std::array<Status, 3> publicResults = savePublicSettings(doc);

    std::vector<Error> failed;
    for (const Status& st : publicResults) {
        if (!st) {
            failed.push_back(st.error());
        }
    }
    if (!secretResult) {
        failed.push_back(secretResult.error());
    }
    if (!failed.empty()) {
        return Fail(joinErrors("Failed to save settings: ", failed));
    }
    return {};
}

// `doc` must have been through extractSecretSettings already, because its contents are written as
// they stand. The three files are written in the order listed, each regardless of the others'
// results, and the array holds the results in that same order.
std::array<Status, 3> AppConfig::savePublicSettings(const AppConfigData& doc)
{
    FuncDebug();
    // Primary storages are built in afresh at every load and never stored.
    nlohmann::ordered_json storages = nlohmann::ordered_json::array();
    for (const StoragePtr& s : doc.StorageSettings.secretValue()) {
        if (s && !s->IsPrimary) {
            storages.push_back(EncodeValue(*s));
        }
    }
    const shell::FixedPaths& files = options.Paths;
    return {
        SaveJSONFilePath(files.AccountSettingsFile, EncodeValue(doc.AccountSettings)),
        SaveJSONFilePath(files.StorageSettingsFile, storages),
        SaveJSONFilePath(files.BehaviorSettingsFile, EncodeValue(doc.BehaviorConfig)),
    };
}

// Secrets are extracted from a copy and dropped. If that fails, the text returned is the error and
// not the configuration, so a half-cleaned copy does not reach the log. A JSON exception becomes
// text too, since a log line should not end the load.
std::string AppConfig::loggableConfig() const
{
    FuncDebug();
    AppConfigData doc(*this);
    SecretSettings discarded;
    SecretExtraction extraction = extractSecretSettings(doc, discarded);
    if (!extraction.Result) {
        return "failed to prepare app config for logging: " + extraction.Result.error().Text();
    }
    try {
        return EncodeJSON(EncodeValue(doc));
    } catch (const nlohmann::json::exception& e) {
        return std::string("failed to marshal app config: ") + e.what();
    }
}

// Takes over values from the old preference store once: each key is removed after it is read,
// whether or not its value was used. Storages are matched by name. An unknown name is appended; a
// known one is replaced only when the old entry is predefined and not primary. In the remaining
// cases the entry already in the list wins.
void AppConfig::importLegacyPreferences(PreferenceStore& preferences)
{
    FuncDebug();
    bool changed = false;
    const std::pair<const char*, Setting<bool>*> switches[] = {
        {"orbisend_autoUpload", &BehaviorConfig.AutoUpload},
        {"orbisend_exitInTray", &BehaviorConfig.ExitInTray},
        {"orbisend_autoStart", &BehaviorConfig.AutoStart},
        {"orbisend_startInTray", &BehaviorConfig.StartInTray},
        {"orbisend_uploadOnLaunch", &BehaviorConfig.UploadOnLaunch},
    };
    for (const auto& [key, setting] : switches) {
        const bool current = setting->Get();
        // The current value serves as the fallback, so a missing key compares equal and changes
        // nothing.
        const bool stored = preferences.BoolWithFallback(key, current);
        if (stored != current) {
            setting->Store(stored);
            changed = true;
        }
        preferences.RemoveValue(key);
    }

    const std::string text = preferences.StringWithFallback(kLegacyStorages, "");
    if (!text.empty() && text != "[]") {
        // Starts as a failure, so text that is not valid JSON skips the merge below just like an
        // array that does not decode.
        Result<std::vector<StorageConfig>> legacy = Fail("not decoded");
        if (auto parsed = DecodeJSON(text)) {
            legacy = DecodePlainStorageArray(*parsed);
        }
        if (legacy) {
            StorageSettings.Update([&](StorageList& list) {
                for (StorageConfig& storage : *legacy) {
                    auto found = std::find_if(
                        list.begin(), list.end(), [&](const StoragePtr& s) { return s && s->Name == storage.Name; });
                    // Names added in this loop count too: of two old entries with the same new
                    // name, the second finds the first in the list.
                    if (found == list.end()) {
                        list.push_back(std::make_shared<const StorageConfig>(std::move(storage)));
                        changed = true;
                    } else if (storage.IsPredefined && !storage.IsPrimary) {
                        *found = std::make_shared<const StorageConfig>(std::move(storage));
                        changed = true;
                    }
                }
            });
        }
    }
    preferences.RemoveValue(kLegacyStorages);

    if (changed) {
        // The keys are gone already: a failed save leaves the imported values only in memory until the
        // next successful save, so say so.
        if (auto saved = Save(); !saved) {
            log::Error("Failed to save settings:", {{"err", saved.error()}});
        }
    }
}

// A missing secret file gives an empty set, so callers see an error only when there is something
// they cannot read or decode.
Result<SecretSettings> AppConfig::readSecretSettings() const
{
    auto value = LoadJSONValue(options.Paths.SecretSettingsFile, false);
    if (!value) {
        return Fail(value.error());
    }
    if (!value->has_value()) {
        return SecretSettings{};
    }
    return SecretSettingsFromJSON(**value);
}

Status AppConfig::writeSecretSettings(const SecretSettings& secrets) const
{
    auto json = SecretSettingsToJSON(secrets);
    if (!json) {
        return Fail(json.error());
    }
    return SaveJSONFilePath(options.Paths.SecretSettingsFile, *json);
}

// Lays the values of the secret file over what the public files gave, so the secret file wins
// where both hold a value.
Status AppConfig::loadSecretSettings()
{
    FuncDebug();
    auto secrets = readSecretSettings();
    if (!secrets) {
        return Fail(secrets.error());
    }
    // A value of the wrong type must leave every member unchanged: try the whole file on a copy first.
    AppConfigData probe(*this);
    if (auto st = applySecretSettings(probe, *secrets); !st) {
        return st;
    }
    return applySecretSettings(static_cast<AppConfigData&>(*this), *secrets);
}

// Called when a public file failed to load but the secret file was applied. It lists the secret
// paths the loaded settings have and keeps the file's other non-empty values in unmatchedSecrets.
// If the accounts file was broken, for example, tokens of a profile missing from the default map
// are kept. It is best effort: if reading or extracting fails, it returns without keeping
// anything.
void AppConfig::keepUnmatchedSecrets()
{
    auto inFile = readSecretSettings();
    if (!inFile) {
        return;
    }
    AppConfigData doc(*this);
    SecretSettings loaded;
    if (!extractSecretSettings(doc, loaded).Result) {
        return;
    }
    // Save reads unmatchedSecrets under this lock, so it is filled under the same one.
    std::lock_guard lock(saveMu);
    for (auto& [path, raw] : *inFile) {
        if (!loaded.contains(path) && !isEmptySecretValue(raw)) {
            unmatchedSecrets.emplace(path, std::move(raw));
        }
    }
    if (!unmatchedSecrets.empty()) {
        log::Warn("Keeping secrets of settings that failed to load", {{"count", unmatchedSecrets.size()}});
    }
}

// Tells whether the settings in memory hold a non-empty secret. The answer speaks for the public
// files only while the secret file has not been applied, which is why Load asks before that step.
// A failed extraction counts as no.
bool AppConfig::holdsSecrets() const
{
    AppConfigData doc(*this);
    SecretSettings values;
    if (!extractSecretSettings(doc, values).Result) {
        return false;
    }
    return std::any_of(
        values.begin(), values.end(), [](const auto& entry) { return !isEmptySecretValue(entry.second); });
}

// Merges the secrets in memory into the secret file, then rewrites the public files without them.
// The secret file goes first and its failure ends the method: a stop between the two steps leaves
// a secret in both places rather than in neither. It writes the files itself instead of calling
// Save, which takes the same lock.
Status AppConfig::migrateSecretSettings(bool publicFilesHoldSecrets)
{
    FuncDebug();
    std::lock_guard lock(saveMu);
    AppConfigData doc(*this);
    SecretSettings inMemory;
    SecretExtraction extraction = extractSecretSettings(doc, inMemory);
    if (!extraction.Result) {
        return extraction.Result;
    }
    auto inFile = readSecretSettings();
    if (!inFile) {
        return Fail(inFile.error());
    }

    // A public file that held a secret is cleaned even when the secret file's value won over it.
    bool present = publicFilesHoldSecrets;
    bool fileChanged = false;
    for (const auto& [path, raw] : inMemory) {
        // An empty value is no secret to move, and it must not claim a path in the file.
        if (isEmptySecretValue(raw)) {
            continue;
        }
        present = true;
        // A value already in the secret file wins over one left in a public file.
        if (inFile->emplace(path, raw).second) {
            fileChanged = true;
        }
    }
    // Rewritten only when a path was added; otherwise the file already holds what is needed.
    if (fileChanged) {
        if (auto st = writeSecretSettings(*inFile); !st) {
            return st;
        }
    }
    // A non-empty secret in memory is enough, even one that came from the secret file, so the
    // public files are also rewritten when they held none. With no secret anywhere they are left
    // untouched.
    if (present) {
        std::vector<Error> failed;
        for (const Status& st : savePublicSettings(doc)) {
            if (!st) {
                failed.push_back(st.error());
            }
        }
        if (!failed.empty()) {
            return Fail(joinErrors("failed to clean secret settings from public config: ", failed));
        }
    }
    // The merged set goes back into the live settings, so memory agrees with the secret file,
    // including where its value won.
    return applySecretSettings(static_cast<AppConfigData&>(*this), *inFile);
}

// Adds ".broken-" and the local time to the path. If that name is taken, as after two failures
// within one second, it tries "-1", "-2" and so on. The name is not reserved, only found free.
std::string AppConfig::asideName(const std::string& path) const
{
    std::error_code ec;
    const std::string base = path + ".broken-" + localTimestamp();
    std::string target = base;
    for (int n = 1; fs::exists(target, ec); ++n) {
        target = base + "-" + std::to_string(n);
    }
    return target;
}

// Unlike setAside, leaves the original in place, because the secret file is still in use; the copy
// preserves its contents before later saves change it. Failures are logged and do not affect the
// load.
void AppConfig::copyAside(const std::string& path) const
{
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return;
    }
    const std::string target = asideName(path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Also catches a file that could not be opened, since the failed open leaves the stream in a
    // failed state.
    if (!in) {
        log::Error("Failed to copy settings file aside:", {{"err", SystemError("read " + path, errno)}, {"Path", path}});
        return;
    }
    if (auto saved = SaveFilePath(target, bytes.str()); !saved) {
        log::Error("Failed to copy settings file aside:", {{"err", saved.error()}, {"Path", path}});
        return;
    }
    log::Warn("Settings file copied aside", {{"Path", target}});
}

// Renames the file within its folder, so its contents are kept unchanged and its old path becomes
// free. If the rename fails, the file stays where it was and the error is only logged.
void AppConfig::setAside(const std::string& path) const
{
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return;
    }
    const std::string target = asideName(path);
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        log::Error("Failed to set broken settings file aside:",
                   {{"err", SystemError("rename " + path, errno)}, {"Path", path}});
        return;
    }
    log::Warn("Broken settings file set aside", {{"Path", target}});
}

} // namespace orbisend::config
