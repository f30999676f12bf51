/*
 * Checks how the application configuration is loaded from, saved to and carried over into real
 * files inside a temporary folder. A test seeds files with WriteFile or legacy values in
 * MemoryPreferences, builds a configuration through the fixture, then compares both the settings
 * in memory and the bytes or JSON on disk. Loading twice in one test stands for a restart: the
 * folder is shared, while the configuration object is new. The table-driven tests for legacy
 * values and broken files give every row its own folder instead, so one row's files cannot affect
 * the next. The last test needs no files and checks the playlist filter on a bare storage.
 */
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "core/config/app_config.h"
#include "support/test_support.h"

namespace orbisend::config {
namespace {

namespace fs = std::filesystem;
using orbisend::testing::LogCapture;
using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;
using testing::editStorage;
using testing::MemoryPreferences;
using testing::ReadFile;
using testing::readJSON;
using testing::storageNames;
using testing::testOptions;
using testing::WriteFile;

// Holds the folder, environment and preferences shared by the loads within one test. Members are
// initialised in declaration order, so dir has to stay above files, whose paths are computed from
// it.
class AppConfigTest : public ::testing::Test
{
protected:
    TempDir dir;
    // The default storage lists are compared name by name below, so ADD_LOCALHOST from the
    // tester's own environment is kept out for as long as the fixture lives.
    ScopedEnv noLocalhost{"ADD_LOCALHOST", std::nullopt};
    // These are the paths the configuration itself uses: loaded() calls testOptions again with the
    // same dir and so arrives at the same files.
    shell::FixedPaths files = testOptions(dir).Paths;
    MemoryPreferences preferences;

    // Loads a new configuration over the fixture's folder. Without a result pointer a failed load
    // fails the test, yet the configuration is still returned; with one, the status goes to the
    // caller and nothing is asserted. The preferences are shared between calls, so a legacy value
    // removed by the first load is no longer there for the second.
    std::unique_ptr<AppConfig> loaded(Status* result = nullptr)
    {
        auto config = NewAppConfig(testOptions(dir));
        Status st = config->Load(preferences);
        if (result != nullptr) {
            *result = st;
        } else {
            EXPECT_TRUE(st) << st.error().Text();
        }
        return config;
    }

    // Lists the names in the settings folder. A folder that does not exist gives an empty list,
    // because the error code form of directory_iterator then yields an end iterator instead of
    // throwing.
    std::vector<std::string> settingsFolderEntries() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(files.SettingsFolder, ec)) {
            names.push_back(e.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted before tests compare them with a
        // fixed list. The dot sorts before letters, which puts .secrets.json first.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Returns a marker text for a storage that is not found, so that a missing storage cannot pass
    // for one with an empty token.
    static std::string token(const AppConfig& config, std::string_view storage)
    {
        auto s = FindStorage(config.StorageSettings.Get(), storage);
        return s ? s->Token : "<no storage>";
    }
};

std::string golden(const char* name) { return ReadFile(std::string(ORBISEND_TEST_DATA_DIR) + "/" + name); }

// Returns the lines of text that contain needle, without their newline. For "a\nb" the first pass
// has start 0 and end 1 and cuts "a"; the second has start 2 and no further newline, and substr
// clamps the length to give "b".
std::vector<std::string> lines(const std::string& text, std::string_view needle)
{
    std::vector<std::string> out;
    for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) {
            out.push_back(line);
        }
        // The last line may have no newline. Without this break, npos + 1 would wrap to 0 and the
        // loop would start over from the beginning for ever.
        if (end == std::string::npos) {
            break;
        }
    }
    return out;
}

// Loading an empty folder must leave it empty; the defaults live in memory until Save writes all
// four files.
TEST_F(AppConfigTest, FirstStartWritesNothingUntilTheFirstSave)
{
    auto config = loaded();
    EXPECT_TRUE(settingsFolderEntries().empty());
    EXPECT_EQ(storageNames(config->StorageSettings.Get()),
              (std::vector<std::string>{"Zandor", "Ballchasing", "FileSystem"}));

    ASSERT_TRUE(config->Save());
    EXPECT_EQ(settingsFolderEntries(),
              (std::vector<std::string>{".secrets.json", "account.json", "behavior.json", "storage.json"}));
    // Three storages are configured but only two are written: Zandor is the primary one and is
    // left off the storage file.
    const auto storages = readJSON(files.StorageSettingsFile);
    ASSERT_EQ(storages.size(), 2U);
    EXPECT_EQ(storages[0]["name"], "Ballchasing");
    EXPECT_EQ(storages[1]["name"], "FileSystem");
    EXPECT_EQ(readJSON(files.AccountSettingsFile),
              nlohmann::json::parse(R"({"0": {"player": {"player_name": "Player", "auth": {"profile_id": 0}}}})"));
    // Empty tokens are written too, and Zandor has an entry here although the storage file does
    // not list it.
    EXPECT_EQ(readJSON(files.SecretSettingsFile), nlohmann::json::parse(R"({
        "StorageSettings.[name=Ballchasing].token": "",
        "StorageSettings.[name=FileSystem].token": "",
        "StorageSettings.[name=Zandor].token": ""})"));
}

// Compares raw bytes rather than parsed JSON, so a change in key order, indentation or number
// format fails here even when the content is equal. A deliberate change of a default means
// updating the golden files as well.
TEST_F(AppConfigTest, DefaultPublicFilesMatchTheGoldenBytes)
{
    auto config = loaded();
    ASSERT_TRUE(config->Save());
    EXPECT_EQ(ReadFile(files.BehaviorSettingsFile), golden("config_default_behavior.json"));
    EXPECT_EQ(ReadFile(files.StorageSettingsFile), golden("config_default_storage.json"));
}

TEST_F(AppConfigTest, FilesArePrivateToTheUser)
{
    auto config = loaded();
    ASSERT_TRUE(config->Save());
    // The mode also carries the file type, so the checks below mask it with 0777 to compare
    // permission bits alone. The stat calls are asserted first, because after a failed call st
    // would not describe the path being checked.
    struct stat st
    {
    };
    ASSERT_EQ(::stat(files.SettingsFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    for (const auto& path :
         {files.BehaviorSettingsFile, files.StorageSettingsFile, files.AccountSettingsFile, files.SecretSettingsFile}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600U);
    }
}

TEST_F(AppConfigTest, TokenIsStoredOnlyInTheSecretFile)
{
    auto config = loaded();
    editStorage(*config, "Ballchasing", [](StorageConfig& s) { s.Token = "tok<&>123"; });
    ASSERT_TRUE(config->Save());

    const std::string storageText = ReadFile(files.StorageSettingsFile);
    EXPECT_EQ(storageText.find("\"token\""), std::string::npos);
    // The digits are not affected by escaping, so this finds the token in the public file whether
    // it was written plainly or with escapes.
    EXPECT_EQ(storageText.find("123"), std::string::npos);
    EXPECT_NE(ReadFile(files.SecretSettingsFile)
                  .find(R"("StorageSettings.[name=Ballchasing].token": "tok\u003c\u0026\u003e123")"),
              std::string::npos);
    // Saving takes tokens out of what it writes; the configuration in memory must still have its
    // own afterwards.
    EXPECT_EQ(token(*config, "Ballchasing"), "tok<&>123");

    auto reloaded = loaded();
    EXPECT_EQ(token(*reloaded, "Ballchasing"), "tok<&>123");
}

// A change hook may rely on the files already holding the new value. The hook reads them itself,
// and because the flag starts out false, the test also fails if the hook does not run at all.
TEST_F(AppConfigTest, SetSavesEveryFileBeforeTheChangeHookRuns)
{
    auto config = loaded();
    bool savedBeforeHook = false;
    config->BehaviorConfig.AutoUpload.Bind([&](const bool& v) {
        savedBeforeHook =
            !v && readJSON(files.BehaviorSettingsFile)["auto_upload"] == false && fs::exists(files.SecretSettingsFile);
    });
    // The switch is on by default, so setting false is a real change.
    config->BehaviorConfig.AutoUpload.Set(false);
    EXPECT_TRUE(savedBeforeHook);
}

TEST_F(AppConfigTest, PartialBehaviorFileKeepsTheOtherDefaults)
{
    // One known key, one unknown key and the rest absent: the unknown one must not make the load
    // fail, and the absent ones keep their defaults.
    WriteFile(files.BehaviorSettingsFile, R"({"auto_upload": false, "unknown_key": 1})");
    auto config = loaded();
    const auto& b = config->BehaviorConfig;
    EXPECT_FALSE(b.AutoUpload.Get());
    EXPECT_TRUE(b.ExitInTray.Get());
    EXPECT_FALSE(b.AutoStart.Get());
    EXPECT_TRUE(b.NoUploadOnline.Get());
    EXPECT_TRUE(b.UploadOnRLClose.Get());
    EXPECT_EQ(b.SelectedStorageId.Get(), 0);
}

// The primary storage comes first, then the stored ones in file order, then the predefined ones
// the file did not mention. Accounts are not merged like this: a file with account 7 gives just
// that account, with no default account 0 beside it.
TEST_F(AppConfigTest, StoredStoragesAndAccountsAreLoadedWithThePredefinedOnesMergedIn)
{
    WriteFile(files.StorageSettingsFile, R"([{"name": "Mine", "url": "https://mine.example", "send_replay": true}])");
    WriteFile(files.AccountSettingsFile, R"({"7": {"player": {"player_name": "Seven", "auth": {"profile_id": 7}},
                                               "is_unused": true}})");
    auto config = loaded();
    EXPECT_EQ(storageNames(config->StorageSettings.Get()),
              (std::vector<std::string>{"Zandor", "Mine", "Ballchasing", "FileSystem"}));
    const auto accounts = config->AccountSettings.Get();
    ASSERT_EQ(accounts.size(), 1U);
    EXPECT_EQ(accounts.at(7)->AccountName(), "Seven (ID: 7)");
    EXPECT_TRUE(accounts.at(7)->IsUnused);
}

// A storage entry without send_match_data reads as on, while an explicit false stays off.
// Ballchasing is already in the file, so its stored URL is kept and only FileSystem is added,
// which makes three entries on saving.
TEST_F(AppConfigTest, StorageFileFromBeforeTheMatchDataSwitchReadsAsOnAndIsWrittenBackWithIt)
{
    WriteFile(files.StorageSettingsFile,
              R"([{"name": "Ballchasing", "send_replay": true, "url": "https://mirror.example/api"},
                  {"name": "Mine", "url": "https://mine.example", "send_match_data": false}])");
    auto config = loaded();
    EXPECT_TRUE(FindStorage(config->StorageSettings.Get(), "Ballchasing")->SendMatchData);
    EXPECT_FALSE(FindStorage(config->StorageSettings.Get(), "Mine")->SendMatchData);

    ASSERT_TRUE(config->Save());
    const auto stored = readJSON(files.StorageSettingsFile);
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_EQ(stored[0]["name"], "Ballchasing");
    EXPECT_EQ(stored[0]["send_match_data"], true);
    EXPECT_EQ(stored[0]["url"], "https://mirror.example/api");
    EXPECT_EQ(stored[1]["name"], "Mine");
    EXPECT_EQ(stored[1]["send_match_data"], false);
    // Index 1 in memory is index 0 in the file, because Zandor leads the list in memory and is not
    // written.
    EXPECT_EQ(loaded()->StorageSettings.Get()[1]->SendMatchData, true) << "read back as written";
}

// The switch is on by default, so a legacy false is a real change: it is taken over, removed from
// the preferences and saved without the test calling Save.
TEST_F(AppConfigTest, LegacySwitchIsImportedRemovedAndSavedOnce)
{
    preferences.values["orbisend_exitInTray"] = false;
    LogCapture capture;
    auto config = loaded();
    EXPECT_FALSE(config->BehaviorConfig.ExitInTray.Get());
    EXPECT_TRUE(preferences.values.empty());
    EXPECT_EQ(readJSON(files.BehaviorSettingsFile)["exit_in_tray"], false);
    const auto saves = lines(capture.Text(), "msg=\"Saving JSON File\"");
    // Only the log lines that name behavior.json are counted, since one save writes several files
    // and logs more than one line.
    EXPECT_EQ(std::count_if(saves.begin(),
                            saves.end(),
                            [](const std::string& l) { return l.find("behavior.json") != std::string::npos; }),
              1)
        << capture.Text();
}

// Importing counts as loading, not as a change by the user, so a bound hook must stay quiet even
// though the value goes from false to true. The hook has to be bound before Load, which is why
// loaded() cannot be used here.
TEST_F(AppConfigTest, LegacyImportDoesNotRunChangeHooks)
{
    auto config = NewAppConfig(testOptions(dir));
    int hookRuns = 0;
    config->BehaviorConfig.AutoStart.Bind([&](const bool&) { ++hookRuns; });
    preferences.values["orbisend_autoStart"] = true;
    ASSERT_TRUE(config->Load(preferences));
    EXPECT_TRUE(config->BehaviorConfig.AutoStart.Get());
    EXPECT_EQ(hookRuns, 0);
}

// Legacy keys are removed even when their value is unusable or equal to the current one; otherwise
// they would be looked at again on each start. The missing behavior file shows that no save took
// place.
TEST_F(AppConfigTest, LegacyValuesThatChangeNothingAreRemovedWithoutSaving)
{
    // The undecodable row is valid JSON whose name is a number, whereas the malformed row does not
    // parse at all. The last row holds the text "true" where a bool is expected, so the preference
    // store answers with its fallback and AutoStart stays off.
    const struct
    {
        const char* name;
        const char* key;
        std::variant<bool, std::string> value;
    } rows[] = {
        {"empty storage list", "orbisend_websiteSettings", std::string("[]")},
        {"empty storage text", "orbisend_websiteSettings", std::string("")},
        {"undecodable storage text", "orbisend_websiteSettings", std::string("[{\"name\": 5}]")},
        {"malformed storage text", "orbisend_websiteSettings", std::string("[{")},
        {"primary predefined storage is not taken",
         "orbisend_websiteSettings",
         std::string(R"([{"name": "Zandor", "is_predefined": true, "is_primary": true, "url": "x"}])")},
        {"switch equal to the current value", "orbisend_autoUpload", true},
        {"switch of the wrong type", "orbisend_autoStart", std::string("true")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir rowDir;
        MemoryPreferences prefs;
        prefs.values[row.key] = row.value;
        auto config = NewAppConfig(testOptions(rowDir));
        ASSERT_TRUE(config->Load(prefs));
        EXPECT_TRUE(prefs.values.empty());
        EXPECT_FALSE(fs::exists(testOptions(rowDir).Paths.BehaviorSettingsFile));
        EXPECT_EQ(storageNames(config->StorageSettings.Get()),
                  (std::vector<std::string>{"Zandor", "Ballchasing", "FileSystem"}));
        // The legacy entry for the primary storage carried the URL "x"; seeing the built-in URL
        // shows that nothing of it was taken.
        EXPECT_EQ(FindStorage(config->StorageSettings.Get(), "Zandor")->URL, "https://zandor.example/zandor/api");
        EXPECT_FALSE(config->BehaviorConfig.AutoStart.Get());
    }
}

// A predefined storage that is not primary takes over its existing place, so Ballchasing stays at
// index 1, and an unknown one goes to the end at index 3. The file then holds three of the four,
// without Zandor.
TEST_F(AppConfigTest, LegacyStoragesAppendCustomOnesAndReplacePredefinedOnesInPlace)
{
    preferences.values["orbisend_websiteSettings"] = std::string(R"([
        {"name": "Custom", "url": "https://custom.example", "send_replay": true},
        {"name": "Ballchasing", "is_predefined": true, "is_primary": false, "url": "https://legacy.example/api",
         "token": "legacy-token", "need_token": true}])");
    auto config = loaded();
    const auto list = config->StorageSettings.Get();
    EXPECT_EQ(storageNames(list), (std::vector<std::string>{"Zandor", "Ballchasing", "FileSystem", "Custom"}));
    EXPECT_EQ(list[1]->URL, "https://legacy.example/api");
    EXPECT_EQ(list[1]->Token, "legacy-token");
    EXPECT_EQ(list[3]->URL, "https://custom.example");
    EXPECT_TRUE(preferences.values.empty());

    // The import saved, and the token went to the secret file only.
    EXPECT_EQ(readJSON(files.StorageSettingsFile).size(), 3U);
    EXPECT_EQ(ReadFile(files.StorageSettingsFile).find("legacy-token"), std::string::npos);
    EXPECT_EQ(readJSON(files.SecretSettingsFile)["StorageSettings.[name=Ballchasing].token"], "legacy-token");
}

// The name is part of the key in the secret file exactly as it stands. Trimming or encoding it
// would make tokens already stored under the old key impossible to find.
TEST_F(AppConfigTest, SecretPathKeepsSpacesInStorageNames)
{
    WriteFile(files.StorageSettingsFile, R"([{"name": "My Server"}])");
    auto config = loaded();
    editStorage(*config, "My Server", [](StorageConfig& s) { s.Token = "abc"; });
    ASSERT_TRUE(config->Save());
    EXPECT_EQ(readJSON(files.SecretSettingsFile)["StorageSettings.[name=My Server].token"], "abc");
}

// The secret path is built from the name alone, so two storages called Dup write to the same key.
// The later one in the list wins, "first" is lost, and after the next load both have "second".
TEST_F(AppConfigTest, StoragesWithTheSameNameShareOneSecret)
{
    WriteFile(files.StorageSettingsFile, R"([{"name": "Dup", "url": "one"}, {"name": "Dup", "url": "two"}])");
    auto config = loaded();
    // The helper editStorage picks storages by name and would change both alike, so this tells
    // them apart by URL. The list holds pointers to const records, hence a changed copy replaces
    // the pointer instead of the record being edited.
    config->StorageSettings.Update([](StorageList& list) {
        for (auto& s : list) {
            if (s->Name == "Dup") {
                StorageConfig copy = *s;
                copy.Token = copy.URL == "one" ? "first" : "second";
                s = std::make_shared<const StorageConfig>(copy);
            }
        }
    });
    ASSERT_TRUE(config->Save());
    EXPECT_EQ(readJSON(files.SecretSettingsFile)["StorageSettings.[name=Dup].token"], "second");

    auto reloaded = loaded();
    std::vector<std::string> tokens;
    for (const auto& s : reloaded->StorageSettings.Get()) {
        if (s->Name == "Dup") {
            tokens.push_back(s->Token);
        }
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"second", "second"}));
}

// Loading alone does the move, as the test does not call Save. The new token is merged into the
// existing secrets, so the entry for Other survives although no storage of that name is
// configured.
TEST_F(AppConfigTest, TokenLeftInAnOldStorageFileMovesToTheSecretFile)
{
    WriteFile(files.StorageSettingsFile, R"([{"name": "Ballchasing", "token": "old-token"}])");
    WriteFile(files.SecretSettingsFile, R"({"StorageSettings.[name=Other].token": "kept"})");
    auto config = loaded();
    EXPECT_EQ(token(*config, "Ballchasing"), "old-token");
    const auto secrets = readJSON(files.SecretSettingsFile);
    EXPECT_EQ(secrets["StorageSettings.[name=Ballchasing].token"], "old-token");
    EXPECT_EQ(secrets["StorageSettings.[name=Other].token"], "kept");
    EXPECT_EQ(ReadFile(files.StorageSettingsFile).find("\"token\""), std::string::npos);
    EXPECT_TRUE(fs::exists(files.BehaviorSettingsFile)); // the public files were rewritten together
}

// What decides is whether the secret file has an entry, not whether the entry has content: an
// empty token there beats "public-token". The public value is still removed from the storage file.
TEST_F(AppConfigTest, SecretFileValueWinsOverOneLeftInThePublicFile)
{
    WriteFile(files.StorageSettingsFile, R"([{"name": "Ballchasing", "token": "public-token"}])");
    WriteFile(files.SecretSettingsFile, R"({"StorageSettings.[name=Ballchasing].token": ""})");
    auto config = loaded();
    EXPECT_EQ(token(*config, "Ballchasing"), "");
    EXPECT_EQ(ReadFile(files.StorageSettingsFile).find("\"token\""), std::string::npos);
    EXPECT_EQ(readJSON(files.SecretSettingsFile)["StorageSettings.[name=Ballchasing].token"], "");
}

// Starts from four good files, overwrites one per row with bytes that cannot be loaded, and checks
// that the damage stays within that file. Load reports failure, yet the configuration remains
// usable and can be saved.
TEST_F(AppConfigTest, BrokenFileIsKeptAsideAndTheOtherFilesStillLoad)
{
    // The good values differ from the defaults on purpose: auto_upload is false instead of true,
    // the storage is not a predefined one and the account is 7 instead of 0. That lets the checks
    // below tell a loaded file from one replaced by defaults.
    const std::string goodBehavior = R"({"auto_upload": false})";
    const std::string goodStorage = R"([{"name": "Mine"}])";
    const std::string goodAccount = R"({"7": {"player": {"player_name": "Seven", "auth": {"profile_id": 7}}}})";
    const std::string goodSecrets = R"({"StorageSettings.[name=Mine].token": "mine-token"})";
    // The brackets balance, so the rows built from this are well-formed JSON and differ from the
    // malformed ones by their extreme depth.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct
    {
        const char* name;
        // A pointer to member, because the actual path is different for each row's folder;
        // paths.*row.file resolves it once that folder exists.
        std::string shell::FixedPaths::*file;
        std::string bytes;
    } rows[] = {
        {"behavior overflowing number", &shell::FixedPaths::BehaviorSettingsFile, R"({"selected_account_id": 1e999})"},
        {"behavior nested too deep", &shell::FixedPaths::BehaviorSettingsFile, R"({"auto_upload": )" + deep + "}"},
        {"storage overflowing number", &shell::FixedPaths::StorageSettingsFile, R"([{"name": "Mine", "x": -1e999}])"},
        {"storage malformed", &shell::FixedPaths::StorageSettingsFile, R"([{"name": "Mine",)"},
        {"account nested too deep", &shell::FixedPaths::AccountSettingsFile, R"({"7": )" + deep + "}"},
        {"secrets nested too deep",
         &shell::FixedPaths::SecretSettingsFile,
         R"({"StorageSettings.[name=Mine].token": )" + deep + "}"},
        {"secrets truncated in the token",
         &shell::FixedPaths::SecretSettingsFile,
         R"({"StorageSettings.[name=Mine].token": "mine-tok)"},
        {"secrets with a typo after the token",
         &shell::FixedPaths::SecretSettingsFile,
         R"({"StorageSettings.[name=Mine].token": "mine-token" "x": 1})"},
        {"behavior malformed", &shell::FixedPaths::BehaviorSettingsFile, "{\"auto_upload\": fal"},
        {"behavior empty", &shell::FixedPaths::BehaviorSettingsFile, ""},
        {"behavior wrong type",
         &shell::FixedPaths::BehaviorSettingsFile,
         R"({"auto_upload": false, "auto_start": "x"})"},
        {"storage wrong shape", &shell::FixedPaths::StorageSettingsFile, R"({"name": "Mine"})"},
        {"account wrong type", &shell::FixedPaths::AccountSettingsFile, R"({"7": {"player": {"player_name": 7}}})"},
        {"secrets malformed", &shell::FixedPaths::SecretSettingsFile, "{\"StorageSettings"},
        {"secret of the wrong type",
         &shell::FixedPaths::SecretSettingsFile,
         R"({"StorageSettings.[name=Mine].token": 5})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir rowDir;
        const shell::FixedPaths paths = testOptions(rowDir).Paths;
        WriteFile(paths.BehaviorSettingsFile, goodBehavior);
        WriteFile(paths.StorageSettingsFile, goodStorage);
        WriteFile(paths.AccountSettingsFile, goodAccount);
        WriteFile(paths.SecretSettingsFile, goodSecrets);
        const std::string broken = paths.*row.file;
        WriteFile(broken, row.bytes);

        // Capturing has to begin before Load, which is the call that logs the error.
        LogCapture capture;
        auto config = NewAppConfig(testOptions(rowDir));
        MemoryPreferences prefs;
        EXPECT_FALSE(config->Load(prefs));
        EXPECT_TRUE(capture.Contains("level=ERROR msg=\"Failed to load settings:\"")) << capture.Text();
        // Parse errors name the place, never the text around it: that may be a token.
        EXPECT_FALSE(capture.Contains("mine-tok")) << capture.Text();
        EXPECT_FALSE(capture.Contains("1e999")) << capture.Text();

        // The unreadable bytes are kept under a new name in the same folder.
        std::vector<fs::path> asides;
        for (const auto& e : fs::directory_iterator(paths.SettingsFolder)) {
            // The kept file has the original name followed by .broken- and a suffix, so it is
            // found by its prefix.
            if (e.path().filename().string().starts_with(fs::path(broken).filename().string() + ".broken-")) {
                asides.push_back(e.path());
            }
        }
        // Exactly one copy is expected, also when the secret file is itself the broken one.
        ASSERT_EQ(asides.size(), 1U);
        EXPECT_EQ(ReadFile(asides[0].string()), row.bytes);
        // The added 23 characters are the 8 of ".broken-" and a suffix of 15.
        EXPECT_EQ(asides[0].filename().string().size(), fs::path(broken).filename().string().size() + 23);

        // That file's settings are defaults; every other file loaded.
        const bool behaviorBroken = broken == paths.BehaviorSettingsFile;
        const bool storageBroken = broken == paths.StorageSettingsFile;
        const bool accountBroken = broken == paths.AccountSettingsFile;
        const bool secretsBroken = broken == paths.SecretSettingsFile;
        // The good file says false and the default is true, so the value is true exactly when this
        // file was the broken one.
        EXPECT_EQ(config->BehaviorConfig.AutoUpload.Get(), behaviorBroken);
        EXPECT_EQ(FindStorage(config->StorageSettings.Get(), "Mine") != nullptr, !storageBroken);
        EXPECT_EQ(config->AccountSettings.Get().contains(7), !accountBroken);
        // Account 0 appears only as the default for an unreadable account file.
        EXPECT_EQ(config->AccountSettings.Get().contains(0), accountBroken);
        // With the storage file broken there is no storage Mine to ask for its token; the check on
        // the secret file further down covers that row.
        if (!storageBroken) {
            EXPECT_EQ(token(*config, "Mine"), secretsBroken ? "" : "mine-token");
        }

        // Saving afterwards writes fresh files and leaves the kept bytes alone.
        ASSERT_TRUE(config->Save());
        EXPECT_EQ(ReadFile(asides[0].string()), row.bytes);
        // A token lives only in the secret file: losing its storage with a broken public file must not
        // lose the token too, also not across a later start.
        if (!secretsBroken) {
            // When the storage file was the broken one, no configured storage has this token any
            // more, so Save must carry over entries it does not recognise. The fallback "" turns a
            // missing entry into a failed comparison rather than an exception.
            EXPECT_EQ(readJSON(paths.SecretSettingsFile).value("StorageSettings.[name=Mine].token", ""), "mine-token");
            // The secrets as they were also go aside, next to the broken file, for good.
            std::vector<fs::path> secretCopies;
            for (const auto& e : fs::directory_iterator(paths.SettingsFolder)) {
                if (e.path().filename().string().starts_with(".secrets.json.broken-")) {
                    secretCopies.push_back(e.path());
                }
            }
            ASSERT_EQ(secretCopies.size(), 1U);
            EXPECT_EQ(ReadFile(secretCopies[0].string()), goodSecrets);
            // Masking with perms::all leaves the nine permission bits, so the copy must be
            // readable and writable by its owner and by nobody else.
            EXPECT_EQ(fs::status(secretCopies[0]).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

// A leftover is recognised by its name: a dot, the name of the target file, ".tmp-" and six
// letters or digits. For .secrets.json this gives two leading dots. The clean-up at load covers
// the settings folder, the tokens folder and the folder of the upload caches.
TEST_F(AppConfigTest, StartRemovesTheLeftoversOfInterruptedWritesOnly)
{
    WriteFile(files.SecretSettingsFile, R"({"StorageSettings.[name=Ballchasing].token": "current"})");
    const std::vector<std::string> leftovers = {
        files.SettingsFolder + "/..secrets.json.tmp-a1B2c3",
        files.SettingsFolder + "/.behavior.json.tmp-XyZ123",
        files.TokensFolder + "/.token_profile_0_egs.tmp-000000",
        fs::path(files.UploadedFile).parent_path().string() + "/..uploaded_Ballchasing.tmp-Q9w8E7", // a cache's
    };
    // The first three miss the pattern in one point each, which guards against widening it until
    // it removes files that belong to somebody else. The last two are ordinary files.
    const std::vector<std::string> kept = {
        files.SettingsFolder + "/.secrets.json.tmp-abc",     // too short to be ours
        files.SettingsFolder + "/.behavior.json.tmp-abc12!", // not letters and digits
        files.SettingsFolder + "/behavior.json.tmp-abc123",  // not hidden
        files.SettingsFolder + "/notes.txt",
        files.TokensFolder + "/token_profile_0_egs",
    };
    for (const std::string& path : leftovers) {
        // Every leftover carries an outdated token, so the final check would notice if a load read
        // one of them instead of the real secret file.
        WriteFile(path, R"({"StorageSettings.[name=Ballchasing].token": "old-token"})");
    }
    for (const std::string& path : kept) {
        WriteFile(path, "keep");
    }

    auto config = loaded();

    for (const std::string& path : leftovers) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const std::string& path : kept) {
        EXPECT_EQ(ReadFile(path), "keep") << path;
    }
    EXPECT_EQ(token(*config, "Ballchasing"), "current");
}

TEST_F(AppConfigTest, LoadLogsTheWholeConfigurationWithoutSecrets)
{
    WriteFile(files.SecretSettingsFile, R"({"StorageSettings.[name=Ballchasing].token": "very-secret"})");
    // The message is logged at debug level, so the capture has to be opened at that level to see
    // it.
    LogCapture capture(log::Level::Debug);
    auto config = loaded();
    // Shows that the secret really was in memory; without this, not finding it in the log would
    // prove nothing.
    ASSERT_EQ(token(*config, "Ballchasing"), "very-secret");

    const auto found = lines(capture.Text(), "msg=\"Application configuration loaded\"");
    ASSERT_EQ(found.size(), 1U) << capture.Text();
    const std::string& line = found[0];
    EXPECT_NE(line.find("level=DEBUG"), std::string::npos);
    // The configuration is JSON inside a quoted log value, so its quotes appear in the log as \"
    // and the searched texts must contain the backslash.
    for (const char* part : {"config=",
                             "BehaviorConfig",
                             "AccountSettings",
                             "\\\"name\\\":\\\"Zandor\\\"",
                             "\\\"name\\\":\\\"Ballchasing\\\"",
                             "\\\"name\\\":\\\"FileSystem\\\""}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    // Uses the same escaped form as above, since an unescaped "token" would not match even if the
    // member were there. The next check searches the whole log, not just this line.
    EXPECT_EQ(line.find("\\\"token\\\""), std::string::npos) << line;
    EXPECT_EQ(capture.Text().find("very-secret"), std::string::npos);
}

// An absent playlist choice means all playlists and an empty one means none, so the two must stay
// distinct in the file: no key for the first, [] for the second.
TEST_F(AppConfigTest, PlaylistChoiceAndKeepRuleSurviveASaveAndALoad)
{
    const struct
    {
        const char* name;
        std::optional<std::vector<int>> playlists;
        std::optional<StorageKeep> keep;
        nlohmann::json playlistsJSON; // null: absent from the file
        nlohmann::json keepJSON;
    } rows[] = {
        {"all and keep all", std::nullopt, std::nullopt, nullptr, nullptr},
        {"ranked, newest 200",
         std::vector<int>{11, 13},
         StorageKeep{.Newest = 200, .Days = 0},
         nlohmann::json::array({11, 13}),
         {{"newest", 200}}},
        {"none chosen, last 90 days",
         std::vector<int>{},
         StorageKeep{.Newest = 0, .Days = 90},
         nlohmann::json::array(),
         {{"days", 90}}},
    };
    // The rows share the fixture's folder, so each starts from what the previous one saved. That
    // is why both members are assigned in every row, even when the value is nullopt.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            auto config = loaded();
            editStorage(*config, "FileSystem", [&](StorageConfig& s) {
                s.Playlists = row.playlists;
                s.Keep = row.keep;
            });
            ASSERT_TRUE(config->Save());
        }
        nlohmann::json stored;
        for (const auto& element : readJSON(files.StorageSettingsFile)) {
            if (element["name"] == "FileSystem") {
                stored = element;
            }
        }
        // A default-constructed json is null, which lets an absent key be compared with the null
        // in the table.
        EXPECT_EQ(stored.contains("playlists") ? stored["playlists"] : nlohmann::json(), row.playlistsJSON);
        // A limit of zero is left out: Newest 200 with Days 0 is written as newest alone, and
        // reading fills in the 0 again for the comparison below.
        EXPECT_EQ(stored.contains("keep") ? stored["keep"] : nlohmann::json(), row.keepJSON);
        auto again = loaded();
        const auto storage = FindStorage(again->StorageSettings.Get(), "FileSystem");
        ASSERT_NE(storage, nullptr);
        EXPECT_EQ(storage->Playlists, row.playlists);
        EXPECT_EQ(storage->Keep, row.keep);
    }
}

// Without a choice even an unknown id such as 12345 is taken. Once a list is set, an id has to be
// in it, and 0 or a negative id gets no special treatment. An empty list takes nothing.
TEST(TakesPlaylistTest, AllWhenAbsentElseOnlyTheChosen)
{
    StorageConfig storage;
    EXPECT_TRUE(TakesPlaylist(storage, 11));
    EXPECT_TRUE(TakesPlaylist(storage, 12345));
    storage.Playlists = std::vector<int>{10, 11, 13};
    EXPECT_TRUE(TakesPlaylist(storage, 13));
    EXPECT_FALSE(TakesPlaylist(storage, 0));
    EXPECT_FALSE(TakesPlaylist(storage, -1337));
    storage.Playlists = std::vector<int>{};
    EXPECT_FALSE(TakesPlaylist(storage, 11));
}

} // namespace
} // namespace orbisend::config
