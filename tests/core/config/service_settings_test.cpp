/*
 * Checks how service settings are put together from three layers: the build default, a JSON file
 * and environment variables, with the later layer winning for each field. The resolving tests
 * write their own services.json into a temporary directory and pass a fake lookup in place of the
 * process environment. The others cover a file that cannot be parsed, the narrowing of its
 * permissions, and the helpers that give variable names and base URLs.
 */
#include "core/config/service_settings.h"

#include <fstream>
#include <map>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orbisend::config {
namespace {

using orbisend::testing::LogCapture;
using orbisend::testing::TempDir;

// The returned lambda holds its own copy of the map, so it outlives the caller's temporary. A name
// not in the map gives nullopt, which differs from a variable set to an empty text.
EnvLookup fakeEnv(std::map<std::string, std::string> values)
{
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

TEST(ServiceSettingsTest, EnvironmentBeatsFileBeatsBuildDefault)
{
    TempDir dir;
    const std::string file = dir / "services.json";
    std::ofstream(file) << R"({"EosClientId": "from-file", "PsyNetRpcBase": "http://127.0.0.1:9", "Unknown": "x"})";
    ::chmod(file.c_str(), 0600);

    // PsyNetRpcBase is in both layers and must end with port 10 from the environment, not 9 from
    // the file. EpicWebsiteBase is in neither and keeps its default, and the key Unknown does not
    // stop the load.
    const ServiceSettings s = ResolveServiceSettings(
        file, fakeEnv({{"ORBISEND_PSYNET_RPC_BASE", "http://127.0.0.1:10"}, {"ORBISEND_EOS_CLIENT_SECRET", "s"}}));
    EXPECT_EQ(s.EosClientId, "from-file");
    EXPECT_EQ(s.PsyNetRpcBase, "http://127.0.0.1:10");
    EXPECT_EQ(s.EosClientSecret, "s");
    EXPECT_EQ(s.EpicWebsiteBase, BuildDefaultServiceSettings().EpicWebsiteBase);
    EXPECT_EQ(BuildDefaultServiceSettings().EpicAccountServiceHost,
              "account-public-service-prod03.ol.epicgames.com");
    EXPECT_EQ(BuildDefaultServiceSettings().BallchasingServiceHost, "ballchasing.com");
}

TEST(ServiceSettingsTest, BrokenFileIsReportedWithoutItsContentAndSkipped)
{
    const struct
    {
        const char* name;
        // The secret is complete in each row before the text goes wrong, so a loader that kept the
        // fields read so far would fail the EosClientSecret check below.
        std::string bytes;
    } rows[] = {
        {"truncated", R"({"EosClientSecret": "hunter2-secret")"},
        {"missing comma", R"({"EosClientSecret": "hunter2-secret" "PsyNetSigningKey": "hunter2-key"})"},
        {"overflowing number", R"({"EosClientSecret": "hunter2-secret", "Port": 1e999})"},
        {"nested too deep",
         R"({"EosClientSecret": "hunter2-secret", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string file = dir / "services.json";
        std::ofstream(file) << row.bytes;
        LogCapture capture;
        const ServiceSettings s = ResolveServiceSettings(file, fakeEnv({{"ORBISEND_EOS_CLIENT_ID", "env"}}));
        EXPECT_EQ(s.EosClientId, "env");
        EXPECT_EQ(s.EosClientSecret, BuildDefaultServiceSettings().EosClientSecret);
        EXPECT_TRUE(capture.Contains("Failed to load service settings:")) << capture.Text();
        // A parser message may quote the text around the error, so the log is searched for pieces
        // of the file itself.
        EXPECT_FALSE(capture.Contains("hunter2")) << capture.Text();
        EXPECT_FALSE(capture.Contains("1e999")) << capture.Text();
    }
}

TEST(ServiceSettingsTest, FileReadableByOthersIsMadePrivate)
{
    TempDir dir;
    const std::string file = dir / "services.json";
    std::ofstream(file) << R"({"EosClientSecret": "x"})";
    ::chmod(file.c_str(), 0644);
    LogCapture capture;
    EXPECT_EQ(ResolveServiceSettings(file, fakeEnv({})).EosClientSecret, "x");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which went from 0644 to 0600
    // in the same call that read the value.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(ServiceSettingsTest, EnvironmentNamesAndBaseUrls)
{
    EXPECT_EQ(EnvName("PsyNetSigningKey"), "ORBISEND_PSYNET_SIGNING_KEY");
    EXPECT_EQ(EnvName("EpicLauncherClientSecret"), "ORBISEND_EPIC_LAUNCHER_CLIENT_SECRET");
    EXPECT_EQ(EnvName("NotASetting"), "");
    // A bare host, with or without a port, gets https. An address with a scheme keeps it and loses
    // only the trailing slash.
    EXPECT_EQ(ServiceBaseURL("ballchasing.com"), "https://ballchasing.com");
    EXPECT_EQ(ServiceBaseURL("example.com:8443"), "https://example.com:8443");
    EXPECT_EQ(ServiceBaseURL("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
}

} // namespace
} // namespace orbisend::config
