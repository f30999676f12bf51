/*
 * Runs a saving, an editing and a reading thread against one configuration and counts each time
 * the reader meets an inconsistent state. The saver sets the pace: when its fixed number of saves
 * is through, it raises a flag that ends the other two loops. The threads only count, and the main
 * thread asserts after joining them.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "core/config/app_config.h"
#include "support/test_support.h"

namespace orbisend::config {
namespace {

using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;
using testing::editStorage;
using testing::MemoryPreferences;
using testing::testOptions;
using testing::WriteFile;

// Saving takes the secrets out of what it writes and leaves the primary storages off the storage file.
// Neither may ever show in the configuration that other threads read meanwhile.
TEST(ConfigConcurrencyTest, ReadersNeverSeeAnEmptiedTokenOrAReducedListWhileSaving)
{
    ScopedEnv noLocalhost("ADD_LOCALHOST", std::nullopt);
    TempDir dir;
    const auto options = testOptions(dir);
    WriteFile(options.Paths.StorageSettingsFile, R"([{"name": "Mine"}])");
    // All four storages get a token, the primary one included, so any empty token the reader sees
    // must come from a save in progress.
    WriteFile(options.Paths.SecretSettingsFile, R"({"StorageSettings.[name=Ballchasing].token": "bc-token",
                                                    "StorageSettings.[name=FileSystem].token": "fs-token",
                                                    "StorageSettings.[name=Mine].token": "mine-token",
                                                    "StorageSettings.[name=Zandor].token": "z-token"})");
    auto config = NewAppConfig(options);
    MemoryPreferences preferences;
    ASSERT_TRUE(config->Load(preferences));
    const size_t storageCount = config->StorageSettings.Get().size();
    ASSERT_EQ(storageCount, 4U);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> violations{0};
    std::atomic<int> failedSaves{0};

    std::thread saver([&] {
        for (int i = 0; i < 25; ++i) {
            if (!config->Save()) {
                ++failedSaves;
            }
        }
        done = true;
    });
    // The UI thread edits a storage (copy and replace) and flips a switch, which saves as well.
    std::thread ui([&] {
        // Alternating the value makes each Set after the first a real change.
        for (int i = 0; !done; ++i) {
            editStorage(*config, "Mine", [i](StorageConfig& s) { s.SendReplay = i % 2 == 0; });
            config->BehaviorConfig.UploadOlderFirst.Set(i % 2 == 0);
        }
    });
    std::thread reader([&] {
        while (!done) {
            // All storage checks run on this one local list, not on repeated calls to Get that
            // could straddle an edit.
            const StorageList list = config->StorageSettings.Get();
            bool ok = list.size() == storageCount;
            for (const auto& s : list) {
                ok = ok && s != nullptr && !s->Token.empty();
            }
            // The short circuit on ok matters: list[0] is only touched once the size is known to
            // be four.
            ok = ok && list[0]->Name == "Zandor" && list[0]->IsPrimary;
            ok = ok && config->AccountSettings.Get().size() == 1;
            if (!ok) {
                ++violations;
            }
            ++reads;
        }
    });
    saver.join();
    ui.join();
    reader.join();

    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(failedSaves.load(), 0);
    // No violations would mean nothing if the reader had never completed a pass.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(testing::readJSON(options.Paths.SecretSettingsFile)["StorageSettings.[name=Mine].token"], "mine-token");
    // Four storages without the primary one.
    EXPECT_EQ(testing::readJSON(options.Paths.StorageSettingsFile).size(), 3U);
}

} // namespace
} // namespace orbisend::config
