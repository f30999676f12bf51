/*
 * Checks the session entry that starts the program at login: which path it names, how that path is
 * escaped, where the file lands and what happens when it is removed. Tests that write or remove an
 * entry first point XDG_CONFIG_HOME at a temporary folder, so EnableAutostart and DisableAutostart
 * leave the real session alone. A written entry is compared byte for byte and then passed to the
 * external desktop-file-validate, which must be installed for the escaping test to pass.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/shell/autostart.h"
#include "support/test_support.h"

namespace orbisend::shell {
namespace {

using orbisend::testing::ReadFile;

using orbisend::testing::ScopedEnv;
using orbisend::testing::TempDir;

// desktop-file-validate's verdict and messages on one file.
std::pair<int, std::string> validate(const std::string& path)
{
    // The shell sees the path between single quotes, so it must not contain one itself. The caller
    // passes the entry's own path, not the tricky program path. popen reads standard output alone,
    // hence 2>&1 for the messages.
    const std::string command = "desktop-file-validate '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    std::string output;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code; a command ended by a signal becomes -1, and a
    // validator that is not installed gives the shell's 127.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

struct EntryRow
{
    const char* name;
    const char* program;
    const char* exec; // the Exec= line's value, byte for byte
};

// An installed bundle runs from its version's folder; the session entry names the "current" link, which
// follows the next installed version, but only where that link is the same program.
TEST(AutostartTest, AnInstalledBundleIsNamedThroughItsCurrentLink)
{
    namespace fs = std::filesystem;
    orbisend::testing::TempDir dir;
    const fs::path root = dir.Path() / ".local/lib/orbisend";
    const std::string versioned = (root / "1.3.0/bin/orbisend").string();
    orbisend::testing::WriteFile(versioned, "program");
    orbisend::testing::WriteFile(root / "1.2.0/bin/orbisend", "older");
    const std::string current = (root / "current/bin/orbisend").string();

    EXPECT_EQ(LastingProgramPath(versioned), versioned) << "no current link yet";
    fs::create_directory_symlink("1.3.0", root / "current");
    EXPECT_EQ(LastingProgramPath(versioned), current);
    // The link exists here but leads to 1.3.0, so naming it would start another program than the
    // one asked about.
    EXPECT_EQ(LastingProgramPath((root / "1.2.0/bin/orbisend").string()), (root / "1.2.0/bin/orbisend").string())
        << "current is another version";
    EXPECT_EQ(LastingProgramPath("/usr/bin/orbisend"), "/usr/bin/orbisend");
    EXPECT_EQ(LastingProgramPath("orbisend"), "orbisend");
}

TEST(AutostartTest, EscapesTrickyPathsAndPassesTheValidator)
{
    const EntryRow rows[] = {
        {"plain", "/usr/bin/orbisend", R"("/usr/bin/orbisend")"},
        {"space", "/opt/Orbi Send/orbisend", R"("/opt/Orbi Send/orbisend")"},
        {"dollar", "/home/u/$HOME/orbisend", R"("/home/u/\\$HOME/orbisend")"},
        {"percent", "/tmp/100%/orbisend", R"("/tmp/100%%/orbisend")"},
        {"double quote", "/tmp/say \"hi\"/orbisend", R"("/tmp/say \\"hi\\"/orbisend")"},
        {"backtick", "/tmp/`id`/orbisend", R"("/tmp/\\`id\\`/orbisend")"},
        {"backslash", "/tmp/back\\slash/orbisend", R"("/tmp/back\\\\slash/orbisend")"},
        {"everything", "/t/a b$%\"`\\", R"("/t/a b\\$%%\\"\\`\\\\")"},
    };
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.Path().string());
    for (const EntryRow& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(EnableAutostart(row.program).has_value());
        const std::string path = (config.Path() / "autostart/tarvik-orbisend.desktop").string();
        EXPECT_EQ(ReadFile(path),
                  std::string("[Desktop Entry]\nType=Application\nName=Orbisend\nExec=") + row.exec
                      + "\nX-GNOME-Autostart-enabled=true\n");
        const auto [rc, messages] = validate(path);
        EXPECT_EQ(rc, 0) << messages;
        // A warning can come with exit code 0, so silence is required as well.
        EXPECT_EQ(messages, "");
    }
}

TEST(AutostartTest, RefusesControlCharactersAndBrokenUtf8)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.Path().string());
    // The bytes 0xff and 0xfe occur nowhere in UTF-8. A newline would end the Exec= line early and
    // let the rest of the path be read as a line of its own.
    for (const char* program : {"/tmp/a\nb/orbisend", "/tmp/tab\there", "/tmp/del\x7f", "/tmp/\xff\xfe"}) {
        SCOPED_TRACE(program);
        auto written = EnableAutostart(program);
        ASSERT_FALSE(written.has_value());
        EXPECT_FALSE(std::filesystem::exists(config.Path() / "autostart/tarvik-orbisend.desktop"));
    }
    EXPECT_TRUE(DesktopExecValue("/tmp/\xc3\xa9t\xc3\xa9/orbisend").has_value()) << "UTF-8 names are fine";
}

TEST(AutostartTest, DisablingRemovesTheEntryAndReportsAMissingOne)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.Path().string());
    ASSERT_TRUE(EnableAutostart("/usr/bin/orbisend").has_value());
    ASSERT_TRUE(DisableAutostart().has_value());
    EXPECT_FALSE(std::filesystem::exists(config.Path() / "autostart/tarvik-orbisend.desktop"));
    auto again = DisableAutostart();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(errc::kNotExist));
}

TEST(AutostartTest, FallsBackToTheHomeConfigFolder)
{
    TempDir home;
    ScopedEnv h("HOME", home.Path().string());
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    auto path = AutostartFilePath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, (home.Path() / ".config/autostart/tarvik-orbisend.desktop").string());
}

} // namespace
} // namespace orbisend::shell
