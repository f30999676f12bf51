// Where the game's log is found: fake homes laid out as each launcher lays out its game, and launcher
// records that are damaged or hostile.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manager/log_discovery.h"
#include "core/manager/vdf.h"
#include "support/launcher_records.h"
#include "support/test_support.h"

namespace orbisend::manager {
namespace {

namespace fs = std::filesystem;
namespace records = orbisend::testing::launchers;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Given to the search as the login name, and used by several layouts as the user folder inside the
// prefix in place of steamuser.
constexpr const char* kLogin = "alice";
// Relative to a user's folder: LogsIn joins it to a user inside a prefix, and one test joins it
// straight to the home folder.
constexpr const char* kInDocuments = "Documents/My Games/Rocket League/TAGame/Logs";

// The game's log folder inside a Windows prefix (the folder holding drive_c).
fs::path LogsIn(const fs::path& prefix, const std::string& user = "steamuser")
{
    return prefix / "drive_c/users" / user / kInDocuments;
}

// A machine with a home and folders outside it (a second disk, a custom prefix place).
class FakeMachine
{
public:
    // The home exists from the start, so a layout that builds nothing is a search through an empty
    // home, not through a missing one.
    FakeMachine() { fs::create_directories(home); }

    const fs::path& Root() const { return dir.Path(); }

    void Folder(const fs::path& path) { fs::create_directories(path); }
    // The layouts write records into folders they never made, so they count on WriteFile to create
    // the parent folders.
    void File(const fs::path& path, const std::string& text) { testing::WriteFile(path, text); }

    fs::path SteamVdf(const fs::path& steamRoot) const { return steamRoot / "steamapps/libraryfolders.vdf"; }
    // Steam's current library list naming these libraries, the game installed in the last one (with its
    // app manifest there, as Steam keeps it).
    void SteamLibraries(const fs::path& steamRoot, const std::vector<fs::path>& libraries)
    {
        std::vector<std::string> paths;
        for (const auto& library : libraries) {
            paths.push_back(library.string());
        }
        File(SteamVdf(steamRoot), records::SteamLibraryFolders(paths));
        // The manifest goes into the last library, so the list must not be empty. With {steam,
        // second} the game counts as installed in second, and steam is a library without it.
        File(libraries.back() / "steamapps/appmanifest_252950.acf", records::SteamAppManifest());
    }

    fs::path HeroicInstalled(const fs::path& heroicRoot) const
    {
        return heroicRoot / "legendaryConfig/legendary/installed.json";
    }
    fs::path HeroicSettings(const fs::path& heroicRoot, const std::string& app = "Sugar") const
    {
        // The file is named after the app, so the app name found in installed.json decides which
        // settings file gives the prefix. The two records form a chain: losing either one loses
        // the prefix.
        return heroicRoot / "GamesConfig" / (app + ".json");
    }
    // Heroic with the game installed (as legendary records it, "Rocket League®" app "Sugar"), its prefix
    // at `prefix`, and another game's settings beside.
    void Heroic(const fs::path& heroicRoot, const fs::path& prefix)
    {
        // This is the folder the game is installed in, not its prefix. No logs are put there, so
        // the search has to go on to the settings file.
        File(HeroicInstalled(heroicRoot), records::HeroicInstalled((Root() / "Games/Heroic/rocketleague").string()));
        File(HeroicSettings(heroicRoot), records::HeroicGamesConfig("Sugar", prefix.string()));
        // Settings of a game that is not wanted. A search that took any file in GamesConfig would
        // end up at /elsewhere.
        File(HeroicSettings(heroicRoot, "Fortnite"), records::HeroicGamesConfig("Fortnite", "/elsewhere"));
    }

    fs::path LutrisGame() const { return home / ".local/share/lutris/games/epic-games-store-1712345678.yml"; }
    // Lutris running the game through the Epic Games Store in `prefix`, beside another game.
    void Lutris(const fs::path& prefix)
    {
        File(home / ".local/share/lutris/games/another-game-1700000000.yml",
             records::LutrisGame("another-game", "/games/other/drive_c/game.exe", "/games/other"));
        // The file name and the slug name only the store; the game itself shows up only in the
        // path of the program, which ends in RocketLeague.exe.
        File(LutrisGame(),
             records::LutrisGame(
                 "epic-games-store",
                 (prefix / "drive_c/Program Files/Epic Games/rocketleague/Binaries/Win64/RocketLeague.exe").string(),
                 prefix.string()));
    }

    // A Bottles bottle named `name` in `bottles`, a Windows prefix with its users folder.
    fs::path Bottle(const fs::path& bottles, const std::string& name)
    {
        File(bottles / name / "bottle.yml", records::BottleYml(name));
        // Every bottle gets a steamuser folder but no logs. A layout that wants the game in a
        // bottle adds the log folder to the path returned here, under whichever user it likes.
        Folder(bottles / name / "drive_c/users/steamuser");
        return bottles / name;
    }

    LogFolderSearch Search() const { return DiscoverLogFolders({.homeFolder = home.string(), .loginName = kLogin}); }

    // Must stay above home: members are initialised in the order of their declaration, and home is
    // built from the path of dir.
    testing::TempDir dir;
    fs::path home = dir.Path() / "home";
};

struct Layout
{
    const char* name;
    // Builds the machine and returns the log folder the search must find (empty: none).
    std::function<fs::path(FakeMachine&)> build;
};

// Each entry builds its own machine and returns the path as it was laid out, which may run through
// links; the test resolves it before comparing. An entry that returns an empty path expects the
// search to find nothing.
const Layout kLayouts[] = {
    {"Steam second library through libraryfolders.vdf",
     [](FakeMachine& m) {
         const fs::path steam = m.home / ".local/share/Steam";
         const fs::path second = m.Root() / "disk2/SteamLibrary";
         m.SteamLibraries(steam, {steam, second});
         // A prefix of another app in the first library. It has a user folder but no game logs, so
         // it must not add a result.
         m.Folder(steam / "steamapps/compatdata/228980/pfx/drive_c/users/steamuser");
         const fs::path logs = LogsIn(second / "steamapps/compatdata/252950/pfx");
         m.Folder(logs);
         return logs;
     }},
    {"Steam second library in the old list layout",
     [](FakeMachine& m) {
         const fs::path steam = m.home / ".local/share/Steam";
         const fs::path second = m.Root() / "games/Steam Library";
         // Only the second library is listed, and no app manifest is written, so the folder has to
         // be found without one. The space in the folder's name is part of the check.
         m.File(m.SteamVdf(steam), records::SteamOldLibraryFolders({second.string()}));
         const fs::path logs = LogsIn(second / "steamapps/compatdata/252950/pfx");
         m.Folder(logs);
         return logs;
     }},
    {"Flatpak Steam",
     [](FakeMachine& m) {
         const fs::path steam = m.home / ".var/app/com.valvesoftware.Steam/.local/share/Steam";
         m.SteamLibraries(steam, {steam});
         const fs::path logs = LogsIn(steam / "steamapps/compatdata/252950/pfx");
         m.Folder(logs);
         return logs;
     }},
    {"Snap Steam",
     [](FakeMachine& m) {
         const fs::path steam = m.home / "snap/steam/common/.local/share/Steam";
         m.SteamLibraries(steam, {steam});
         const fs::path logs = LogsIn(steam / "steamapps/compatdata/252950/pfx");
         m.Folder(logs);
         return logs;
     }},
    {"Heroic Proton at a custom path",
     [](FakeMachine& m) {
         const fs::path prefix = m.Root() / "My Prefixes/Rocket League";
         m.Heroic(m.home / ".config/heroic", prefix);
         // Here the Windows folders lie one level down, in pfx under the prefix that the settings
         // name. The umu layout below has drive_c directly in the named prefix, so the search must
         // cope with both forms.
         const fs::path logs = LogsIn(prefix / "pfx");
         m.Folder(logs);
         return logs;
     }},
    {"Heroic umu (Flatpak)",
     [](FakeMachine& m) {
         const fs::path prefix = m.home / "Games/Heroic/Prefixes/default/Rocket League";
         m.Heroic(m.home / ".var/app/com.heroicgameslauncher.hgl/config/heroic", prefix);
         // No pfx level this time: drive_c stands directly in the folder that the settings name.
         const fs::path logs = LogsIn(prefix);
         m.Folder(logs);
         return logs;
     }},
    {"Heroic Wine with the login name as user and Documents as a symlink",
     [](FakeMachine& m) {
         const fs::path prefix = m.Root() / "wine/rl";
         m.Heroic(m.home / ".config/heroic", prefix);
         // Wine links the prefix's Documents to the desktop's documents folder, here a translated one.
         const fs::path documents = m.home / "Dokumente";
         // The real folder is made first, then the user's folder in the prefix, and the link last,
         // because a link cannot be created in a folder that does not exist yet.
         m.Folder(documents / "My Games/Rocket League/TAGame/Logs");
         m.Folder(prefix / "drive_c/users" / kLogin);
         fs::create_directory_symlink(documents, prefix / "drive_c/users" / kLogin / "Documents");
         // The expected path is the link's target, not the way through the prefix: results are
         // compared in their resolved form.
         return documents / "My Games/Rocket League/TAGame/Logs";
     }},
    {"Heroic prefix whose user.reg names the user",
     [](FakeMachine& m) {
         const fs::path prefix = m.Root() / "wine/rl";
         m.Heroic(m.home / ".config/heroic", prefix);
         // The user is neither steamuser nor the login name, so a search that tried only those two
         // would miss the folder. The second argument asks for a record of 200 * 1024 = 204800
         // bytes, so the name has to be found in a file of realistic bulk.
         m.File(prefix / "user.reg", records::WineUserReg("rl player", 200 * 1024));
         const fs::path logs = LogsIn(prefix, "rl player");
         m.Folder(logs);
         return logs;
     }},
    {"Lutris",
     [](FakeMachine& m) {
         const fs::path prefix = m.Root() / "Games/rocket-league";
         m.Lutris(prefix);
         const fs::path logs = LogsIn(prefix, kLogin);
         m.Folder(logs);
         return logs;
     }},
    {"Bottles",
     [](FakeMachine& m) {
         const fs::path bottles = m.home / ".local/share/bottles/bottles";
         // A second bottle without the game. The search goes through the bottles and must return
         // only the one that holds the logs.
         m.Bottle(bottles, "Office");
         const fs::path logs = LogsIn(m.Bottle(bottles, "Epic Games"), kLogin);
         m.Folder(logs);
         return logs;
     }},
    {"Bottles (Flatpak)",
     [](FakeMachine& m) {
         const fs::path logs =
             LogsIn(m.Bottle(m.home / ".var/app/com.usebottles.bottles/data/bottles/bottles", "Games"));
         m.Folder(logs);
         return logs;
     }},
    {"umu default",
     [](FakeMachine& m) {
         // No launcher record is written here, so nothing but the place of the folder can lead the
         // search to it.
         const fs::path logs = LogsIn(m.home / "Games/umu/umu-252950");
         m.Folder(logs);
         return logs;
     }},
    {"a prefix without the game's folder",
     [](FakeMachine& m) {
         const fs::path prefix = m.Root() / "My Prefixes/Rocket League";
         m.Heroic(m.home / ".config/heroic", prefix);
         // The path stops at My Games. A prefix and a user that exist are not enough: the whole
         // log folder has to be there.
         m.Folder(prefix / "pfx/drive_c/users/steamuser/Documents/My Games");
         return fs::path();
     }},
    {"nothing installed", [](FakeMachine&) { return fs::path(); }},
};

TEST(LogDiscovery, EachLauncherLayoutFindsExactlyItsLogFolder)
{
    for (const auto& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        FakeMachine machine;
        const fs::path expected = layout.build(machine);
        const LogFolderSearch search = machine.Search();
        // The empty case is kept apart because canonical fails on a path that does not exist, and
        // an empty path is one.
        if (expected.empty()) {
            EXPECT_THAT(search.folders, IsEmpty());
        } else {
            EXPECT_THAT(search.folders, ElementsAre(fs::canonical(expected).string()));
        }
        // Every layout here is sound, so a record reported as skipped would be a false alarm, even
        // when the right folder was found.
        EXPECT_THAT(search.skipped, IsEmpty());
        // The fixed places are always among those looked in, first.
        ASSERT_GE(search.lookedIn.size(), LogFolderCandidates().size());
        EXPECT_EQ(search.lookedIn.front(), (machine.home / LogFolderCandidates().front()).string());
    }
}

TEST(LogDiscovery, TheFixedPlacesComeFirstAndAFolderFoundTwiceCountsOnce)
{
    FakeMachine machine;
    const fs::path steam = machine.home / ".local/share/Steam";
    // The same default library reached by Steam's own link, its list, and the fixed candidate.
    fs::create_directories(steam);
    // The folder .steam has to exist before a link can be made inside it.
    fs::create_directories(machine.home / ".steam");
    fs::create_directory_symlink(steam, machine.home / ".steam/steam");
    // Both entries are the same folder, once through the link and once directly. Comparing the
    // paths as text would count two libraries; the expected list has the log folder once.
    machine.SteamLibraries(steam, {machine.home / ".steam/steam", steam});
    const fs::path steamLogs = LogsIn(steam / "steamapps/compatdata/252950/pfx");
    machine.Folder(steamLogs);
    const fs::path umuLogs = LogsIn(machine.home / "Games/umu/umu-252950");
    machine.Folder(umuLogs);
    // Made last but expected first, so the order of the results has to come from the search and
    // not from the order in which the folders were created.
    const fs::path documents = machine.home / kInDocuments;
    machine.Folder(documents);

    EXPECT_THAT(machine.Search().folders,
                ElementsAre(fs::canonical(documents).string(),
                            fs::canonical(steamLogs).string(),
                            fs::canonical(umuLogs).string()));
}

// A record file replaced by something hostile.
struct Hostile
{
    const char* name;
    // Spoils the machine's records after the layout is built; returns the file the search must name as
    // skipped (empty when the damage leaves nothing to report, as when a record merely lacks the game).
    std::function<fs::path(FakeMachine&)> spoil;
};

// Builds a FIFO at `path` (in place of the file there).
void Fifo(const fs::path& path)
{
    // mkfifo fails when the path is taken, so the old file goes first; removing a file that is not
    // there is no error. The ASSERT needs a function returning void and ends only this helper, not
    // the test that called it.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

std::string Huge(std::string text)
{
    // Still valid for its format: only the size is wrong.
    text.append(kMaxRecordFile, ' ');
    return text;
}

std::string WithNul(std::string text)
{
    // The zero byte lands in the middle, with real content on both sides: a text of 10 characters
    // gets it at index 5 and grows to 11. Code that stopped at the zero would see a cut record
    // instead of a binary one.
    text.insert(text.size() / 2, 1, '\0');
    return text;
}

// "libraryfolders" with blocks nested `depth` deep.
std::string DeepVdf(int depth)
{
    // Every block opened is closed again, so nothing but the depth is wrong. A depth of 2 gives
    // "libraryfolders" { "k" { "k" "v"}}, with the text v as the innermost value.
    std::string text = "\"libraryfolders\"\n";
    for (int i = 0; i < depth; ++i) {
        text += "{ \"k\" ";
    }
    return text + "\"v\"" + std::string(static_cast<std::size_t>(depth), '}');
}

// Cuts by bytes without regard to the format, rounding down: 11 characters leave the first 5.
std::string Truncated(const std::string& text) { return text.substr(0, text.size() / 2); }

// Each family: the layout that finds the log through that record, and the ways to spoil the record.
struct Family
{
    const char* name;
    std::function<fs::path(FakeMachine&)> build; // returns the record file
    // The name in each pair is also the key that the two lists below refer to. A name there that
    // matches no spoil has no effect and raises no error, so rename them together.
    std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> spoils;
    // Spoils that need not be named as skipped: the damage left a record that merely lacks the game (a
    // YAML file cut short is still YAML), or no file at all where files are listed.
    std::vector<const char*> unnamed;
    // Spoils after which the record still names the game's prefix: the search still finds it.
    std::vector<const char*> harmless{};
};

fs::path SteamRecord(FakeMachine& m)
{
    // The game lies on a second disk outside the home, so only this list leads to it. The builders
    // for the other records keep to the same rule: with a prefix in one of the fixed places the
    // search would still succeed after the damage, and the test would prove nothing about the
    // record.
    const fs::path steam = m.home / ".local/share/Steam";
    const fs::path second = m.Root() / "disk2/SteamLibrary";
    m.SteamLibraries(steam, {steam, second});
    m.Folder(LogsIn(second / "steamapps/compatdata/252950/pfx"));
    return m.SteamVdf(steam);
}

fs::path HeroicInstalledRecord(FakeMachine& m)
{
    const fs::path prefix = m.Root() / "custom/rl";
    m.Heroic(m.home / ".config/heroic", prefix);
    m.Folder(LogsIn(prefix / "pfx"));
    return m.HeroicInstalled(m.home / ".config/heroic");
}

fs::path HeroicSettingsRecord(FakeMachine& m)
{
    // Builds the same machine as the installed.json family and ignores the path it returns. Only
    // the file handed back for spoiling differs, so the two families break the two links of one
    // chain in turn.
    HeroicInstalledRecord(m);
    return m.HeroicSettings(m.home / ".config/heroic");
}

fs::path LutrisRecord(FakeMachine& m)
{
    const fs::path prefix = m.Root() / "Games/rocket-league";
    m.Lutris(prefix);
    m.Folder(LogsIn(prefix));
    return m.LutrisGame();
}

void Rewrite(const fs::path& file, const std::string& text) { testing::WriteFile(file, text); }

// Spoils every record kind shares.
std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> CommonSpoils()
{
    // Each function gets the path of a record that already exists. Those that put something else
    // in its place remove the file first, since a folder or a link cannot be created over it.
    return {
        {"missing", [](const fs::path& f) { fs::remove(f); }},
        {"huge", [](const fs::path& f) { Rewrite(f, Huge(testing::ReadFile(f))); }},
        {"binary", [](const fs::path& f) { Rewrite(f, WithNul(testing::ReadFile(f))); }},
        {"truncated", [](const fs::path& f) { Rewrite(f, Truncated(testing::ReadFile(f))); }},
        {"a FIFO", [](const fs::path& f) { Fifo(f); }},
        {"a folder",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directories(f);
         }},
        {"a link to a device",
         [](const fs::path& f) {
             fs::remove(f);
             // /dev/zero gives bytes without end, so a reader that followed the link and read to
             // the end of the file would never finish.
             fs::create_symlink("/dev/zero", f);
         }},
        {"empty", [](const fs::path& f) { Rewrite(f, ""); }},
    };
}

std::vector<Family> Families()
{
    // Puts the shared spoils in front of those for one format. Each call starts from a fresh list,
    // so families do not see each other's additions.
    auto with = [](std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> extra) {
        auto all = CommonSpoils();
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The fields are given in the order of Family: name, builder, spoils, the unnamed list and,
    // where needed, the harmless list. An empty unnamed list is the strict case: every spoil, even
    // a missing or an empty file, must then be reported as skipped.
    return {
        {"Steam libraryfolders.vdf",
         SteamRecord,
         with({
             {"nested deeply", [](const fs::path& f) { Rewrite(f, DeepVdf(20000)); }},
             {"an unbalanced brace", [](const fs::path& f) { Rewrite(f, "}\"libraryfolders\" { }"); }},
             {"a string never closed",
              [](const fs::path& f) {
                  // Two things are wrong at once: the text ends inside a quoted string, and that
                  // string is more than 70000 characters long.
                  Rewrite(f, "\"libraryfolders\" { \"1\" { \"path\" \"/mnt" + std::string(70000, 'x'));
              }},
             {"another document", [](const fs::path& f) { Rewrite(f, "\"UserLocalConfigStore\" { \"a\" \"b\" }"); }},
             {"a relative path",
              [](const fs::path& f) {
                  // This is the real library's path, but relative to the test's folder. It must be
                  // refused, as it would otherwise depend on the folder the program happens to run
                  // in.
                  Rewrite(f, "\"libraryfolders\" { \"1\" { \"path\" \"disk2/SteamLibrary\" } }");
              }},
         }),
         {}},
        {"Heroic installed.json",
         HeroicInstalledRecord,
         with({
             {"nested deeply", [](const fs::path& f) { Rewrite(f, std::string(100000, '[')); }},
             {"an array",
              [](const fs::path& f) { Rewrite(f, R"([{"title": "Rocket League", "app_name": "Sugar"}])"); }},
             {"another game with a title of another type",
              [](const fs::path& f) { Rewrite(f, R"({"Fortnite": {"title": 7, "app_name": "Fortnite"}})"); }},
             {"an app name that climbs out",
              [](const fs::path& f) {
                  // The app name becomes part of a file name. Joined the way HeroicSettings does
                  // it, this one would climb from GamesConfig three levels up to the home and ask
                  // for etc/Sugar.json there.
                  Rewrite(f, R"({"x": {"title": "Rocket League", "app_name": "../../../etc/Sugar"}})");
              }},
         }),
         {"another game with a title of another type"}},
        {"Heroic GamesConfig",
         HeroicSettingsRecord,
         with({
             {"nested deeply", [](const fs::path& f) { Rewrite(f, "{\"Sugar\": " + std::string(100000, '[')); }},
             {"a prefix of another type",
              [](const fs::path& f) { Rewrite(f, R"({"Sugar": {"winePrefix": {"path": "/x"}}})"); }},
             {"a relative prefix", [](const fs::path& f) { Rewrite(f, R"({"Sugar": {"winePrefix": "custom/rl"}})"); }},
             {"a prefix with a NUL",
              [](const fs::path& f) { Rewrite(f, R"({"Sugar": {"winePrefix": "/custom\u0000/rl"}})"); }},
         }),
         {}},
        {"Lutris game file",
         LutrisRecord,
         with({
             {"nested deeply", [](const fs::path& f) { Rewrite(f, "game: " + std::string(100000, '[')); }},
             {"nested deeply in blocks",
              [](const fs::path& f) {
                  std::string text;
                  // Each key is indented one space more than the one before and so becomes its
                  // child, 1400 levels down. The indentation makes up nearly all of the file:
                  // 979300 spaces against 4200 other characters.
                  for (int i = 0; i < 1400; ++i) {
                      text += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
                  }
                  Rewrite(f, text);
              }},
             {"an alias bomb",
              [](const fs::path& f) {
                  // The first list holds 9 items and each later letter names the one before it
                  // three times: b stands for 27 items, c for 81, and z, after 25 such steps, for
                  // more than seven trillion. The file itself stays tiny, so a limit on its size
                  // does not catch it.
                  std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
                  for (char c = 'b'; c <= 'z'; ++c) {
                      text += std::string(1, c) + ": &" + c + " [*" + static_cast<char>(c - 1) + ", *"
                              + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + "]\n";
                  }
                  // The prefix is where the search has to look, so a reader that expanded the
                  // aliases there would never get done in practice.
                  Rewrite(f, text + "game:\n  prefix: [*z]\n");
              }},
             {"a prefix list", [](const fs::path& f) { Rewrite(f, "game:\n  prefix:\n    - /a\n    - /b\n"); }},
             {"a tab where YAML forbids one", [](const fs::path& f) { Rewrite(f, "game:\n\tprefix: /x\n"); }},
             {"cut inside the game block",
              [](const fs::path& f) {
                  const std::string text = testing::ReadFile(f);
                  // Leaves the game block open, with its prefix gone. If the record ever stopped
                  // containing this exact text, find would return npos, the whole file would be
                  // kept, and the test would fail because the folder is still found.
                  Rewrite(f, text.substr(0, text.find("  prefix:")));
              }},
         }),
         {"missing",
          "truncated",
          "empty",
          "nested deeply in blocks",
          "an alias bomb",
          "a prefix list",
          "a tab where YAML forbids one",
          "cut inside the game block"},
         // A Lutris game file names its prefix in its first lines: cut in half, it still does.
         {"truncated"}},
    };
}

TEST(LogDiscovery, DamagedOrHostileRecordsAreSkippedAndNamed)
{
    for (const auto& family : Families()) {
        for (const auto& [spoilName, spoil] : family.spoils) {
            SCOPED_TRACE(std::string(family.name) + ", " + spoilName);
            // A new machine for each pair, because the spoils change files for good and some leave
            // a FIFO, a folder or a link behind.
            FakeMachine machine;
            const fs::path record = family.build(machine);
            // Proves that the record leads to the logs while it is intact. Without this, a layout
            // that never worked would look like damage handled well, since both give no folders.
            ASSERT_EQ(machine.Search().folders.size(), 1u) << "found before the damage";
            spoil(record);
            const LogFolderSearch search = machine.Search();
            // Compares the text of the names, not their addresses: two equal literals need not
            // share one address.
            auto listed = [&](const std::vector<const char*>& names) {
                return std::any_of(
                    names.begin(), names.end(), [&](const char* n) { return std::string_view(spoilName) == n; });
            };
            // Asked before the unnamed list, and it ends the round. The truncated Lutris file
            // stands in both lists, so it is judged here: the folder must still be found and
            // nothing reported.
            if (listed(family.harmless)) {
                EXPECT_EQ(search.folders.size(), 1u);
                EXPECT_THAT(search.skipped, IsEmpty());
                continue;
            }
            EXPECT_THAT(search.folders, IsEmpty());
            if (!listed(family.unnamed)) {
                std::vector<std::string> named;
                for (const auto& skipped : search.skipped) {
                    named.push_back(skipped.file);
                }
                // Other files may be reported as well, but the spoiled one has to be among them,
                // under the same path the machine used to write it.
                EXPECT_THAT(named, Contains(record.string()));
            }
        }
    }
}

TEST(LogDiscovery, AHostileUserRegNamesNoFolderOutsideThePrefix)
{
    // A name is taken only when its key starts a line, the closing quote is on that same line, and
    // the value is a plain folder name. The value in the escaped row reads a\\b in the file, and
    // it is refused rather than decoded. The x on the first line of most rows puts the key on the
    // second.
    const struct
    {
        const char* name;
        std::string userReg;
        std::optional<std::string> user;
    } rows[] = {
        {"a plain name", "WINE REGISTRY Version 2\n\"USERNAME\"=\"rl player\"\n", "rl player"},
        {"escaped", "x\n\"USERNAME\"=\"a\\\\b\"\n", std::nullopt},
        {"climbing out", "x\n\"USERNAME\"=\"..\"\n", std::nullopt},
        {"a path", "x\n\"USERNAME\"=\"../../home\"\n", std::nullopt},
        {"never closed", "x\n\"USERNAME\"=\"steam", std::nullopt},
        {"across lines", "x\n\"USERNAME\"=\"ste\nam\"\n", std::nullopt},
        {"empty", "x\n\"USERNAME\"=\"\"\n", std::nullopt},
        {"not at a line start", "x \"USERNAME\"=\"bob\"\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UserRegName(row.userReg), row.user);
    }

    // Whatever user.reg holds, only a folder inside the prefix's users can be found.
    FakeMachine machine;
    const fs::path prefix = machine.home / "Games/umu/umu-252950";
    machine.Folder(prefix / "drive_c/users");
    machine.Folder(machine.Root() / "outside/Documents/My Games/Rocket League/TAGame/Logs");
    machine.File(prefix / "user.reg", "x\n\"USERNAME\"=\"../../../../outside\"\n");
    EXPECT_THAT(machine.Search().folders, IsEmpty());
    // With a FIFO in place of the file the search has to come back as well, instead of waiting for
    // someone to write to it.
    Fifo(prefix / "user.reg");
    EXPECT_THAT(machine.Search().folders, IsEmpty());
}

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // Goes on behind the inserted text, so a replacement that contains the searched text, such as
    // a to aa, does not run for ever. The searched text must not be empty, since that is found at
    // every position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(LogDiscovery, HeroicFindsTheGameByItsAppNameAndItsTitleOnlyAsAFallback)
{
    // Heroic's real record, then the same record as other versions of the store or of Heroic could
    // write it: another title, or another app name with one of the store's titles.
    const std::string real = records::HeroicInstalled("/games/rl");
    // The mark is spelled as a JSON escape, six plain characters, and not as the sign itself. It
    // has to match the record's own spelling: if it did not, Replaced would change nothing and the
    // rows below would test the wrong text without a word.
    const std::string title = "\"Rocket League\\u00ae\"";
    // The quotes are part of the searched text, so only whole strings change, whether key or
    // value, and not a longer string that merely contains the name.
    const std::string otherApp = Replaced(real, "\"Sugar\"", "\"a1b2c3\"");
    // Sugar wins whatever the title says. Under another app name the title decides, and it may be
    // bare or end in one of the two marks; a further word, or a mark in the middle, makes it a
    // different game.
    const struct
    {
        const char* name;
        std::string installedJSON;
        std::optional<std::string> app;
    } rows[] = {
        {"the real record, titled with \\u00ae", real, "Sugar"},
        {"Sugar under another title", Replaced(real, title, "\"RL\""), "Sugar"},
        {"another app name, the title with \\u00ae", otherApp, "a1b2c3"},
        {"another app name, the title with \\u2122", Replaced(otherApp, title, "\"Rocket League\\u2122\""), "a1b2c3"},
        {"another app name, the bare title", Replaced(otherApp, title, "\"Rocket League\""), "a1b2c3"},
        {"another app name, another game", Replaced(otherApp, title, "\"Rocket League Sideswipe\""), std::nullopt},
        {"another app name, a mark inside", Replaced(otherApp, title, "\"Rocket\\u00ae League\""), std::nullopt},
        {"no game", "{}", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto app = HeroicAppName(row.installedJSON);
        // Two levels of result: the outer one tells whether the record could be read, the inner
        // one whether the game is in it. An empty object is therefore a success that names no app.
        ASSERT_TRUE(app.has_value()) << app.error().Text();
        EXPECT_EQ(*app, row.app);
    }
}

// A home with many launcher records: a Steam library holding the game, many Lutris games and many bottles
// (each with a user.reg larger than the default search reads whole).
class BusyMachine : public FakeMachine
{
public:
    BusyMachine()
    {
        const fs::path steam = home / ".local/share/Steam";
        SteamLibraries(steam, {steam});
        // The only folder in this machine that counts as a result; the Lutris games point to
        // prefixes that do not exist and the bottles hold no logs.
        steamLogs = LogsIn(steam / "steamapps/compatdata/252950/pfx");
        Folder(steamLogs);
        for (int i = 0; i < kLutrisGames; ++i) {
            const std::string slug = "game-" + std::to_string(i);
            File(home / ".local/share/lutris/games" / (slug + "-1700000000.yml"),
                 records::LutrisGame(slug, "/games/" + slug + "/drive_c/game.exe", "/games/" + slug));
        }
        for (int i = 0; i < kBottles; ++i) {
            const fs::path bottle = Bottle(home / ".local/share/bottles/bottles", "bottle-" + std::to_string(i));
            File(bottle / "user.reg", records::WineUserReg("steamuser", kUserRegBytes));
        }
    }

    // Hides the Search without arguments of the base class, so a test on this machine has to state
    // its budget.
    LogFolderSearch Search(SearchBudget budget, std::stop_token stop = {}) const
    {
        return DiscoverLogFolders({.homeFolder = home.string(), .loginName = kLogin, .budget = budget, .stop = stop});
    }

    // Has to stay well above the budget of 50 files in the test below, or that search would end by
    // itself before reaching its limit.
    static constexpr int kLutrisGames = 300;
    static constexpr int kBottles = 8;
    static constexpr std::size_t kUserRegBytes = 256 * 1024;
    fs::path steamLogs;
};

TEST(LogDiscovery, ASearchStopsAtItsBudgetAndKeepsWhatItFound)
{
    BusyMachine machine;
    // Limits far beyond what this machine can use up, 2^40 bytes and one hour among them. This
    // full search is the baseline, and the rows below change one limit at a time.
    const SearchBudget roomy{.files = 100000, .bytes = std::size_t(1) << 40, .time = std::chrono::hours(1)};
    const LogFolderSearch whole = machine.Search(roomy);
    EXPECT_EQ(whole.cutShort, "");
    // 1 + 300 + 8 = 309 files: the Steam library list, the Lutris games and one per bottle. The
    // total is exact, so a search that reads one more kind of record needs a new number here.
    EXPECT_EQ(whole.filesRead, 1u + BusyMachine::kLutrisGames + BusyMachine::kBottles);
    // The bottles' user.reg files alone account for 8 * 256 KiB = 2097152 bytes, and the other
    // records come on top.
    EXPECT_GT(whole.bytesRead, BusyMachine::kBottles * BusyMachine::kUserRegBytes);
    EXPECT_THAT(whole.folders, ElementsAre(fs::canonical(machine.steamLogs).string()));

    std::stop_source stopped;
    // Requested before any search begins, so the last row checks that a search already stopped
    // reads nothing at all.
    stopped.request_stop();
    const struct
    {
        const char* name;
        SearchBudget budget;
        std::stop_token stop;
        std::string cutShort;
        std::size_t filesRead; // exactly
        // The row for bytes allows half of the baseline plus one record of the largest size, which
        // leaves room for the file that crosses the limit. The rows for time and for stopping
        // allow none.
        std::size_t bytesAtMost;
    } rows[] = {
        {"files", {.files = 50, .bytes = roomy.bytes, .time = roomy.time}, {}, "files", 50, roomy.bytes},
        {"bytes",
         {.files = roomy.files, .bytes = whole.bytesRead / 2, .time = roomy.time},
         {},
         "bytes",
         0,
         whole.bytesRead / 2 + kMaxRecordFile},
        {"time", {.files = roomy.files, .bytes = roomy.bytes, .time = std::chrono::milliseconds(0)}, {}, "time", 0, 0},
        {"stopped", roomy, stopped.get_token(), "stopped", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const LogFolderSearch search = machine.Search(row.budget, row.stop);
        EXPECT_EQ(search.cutShort, row.cutShort);
        EXPECT_LE(search.bytesRead, row.bytesAtMost);
        // A zero in filesRead has two meanings: with no bytes allowed it means that no file may be
        // read, otherwise the count is left unchecked, as in the row for bytes.
        if (row.filesRead > 0) {
            EXPECT_EQ(search.filesRead, row.filesRead);
        } else if (row.bytesAtMost == 0) {
            EXPECT_EQ(search.filesRead, 0u);
        }
        // The fixed places are always looked at; what the search found before its end is kept.
        EXPECT_EQ(search.lookedIn.front(), (machine.home / LogFolderCandidates().front()).string());
        // Asked only where the row gives a file count. After 50 files the Steam folder must
        // already be there, so it may not depend on the search getting through all the Lutris
        // games.
        if (row.filesRead > 0) {
            EXPECT_THAT(search.folders, ElementsAre(fs::canonical(machine.steamLogs).string()));
        }
    }
}

TEST(Vdf, ReadsKeysBlocksEscapesCommentsAndConditions)
{
    // One text for several rules: a comment line, quoted and bare words, escapes, and a condition
    // in brackets after a value, which must not be taken for the next key.
    auto root =
        ParseVdf("// Steam\n\"libraryfolders\"\n{\n  \"0\" { \"path\" \"/a \\\"b\\\"\\\\c\" \"x\" \"1\" [$LINUX] }\n"
                 "  bare { path /d }\n}\n");
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    // The key is written in lower case in the text and looked up in capitals, so finding it shows
    // that case does not matter.
    const VdfNode* list = root->Find("LIBRARYFOLDERS");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->isBlock);
    // Stops the test here if the count is wrong, because the lines below index both children
    // directly.
    ASSERT_EQ(list->children.size(), 2u);
    // The file holds /a \"b\"\\c between its quotes: each backslash protects the character after
    // it and then disappears, leaving one backslash before the c.
    EXPECT_EQ(list->children[0].Find("path")->text, "/a \"b\"\\c");
    EXPECT_EQ(list->children[0].Find("x")->text, "1");
    EXPECT_EQ(list->children[1].Find("path")->text, "/d");

    // Each text breaks one rule, and the answer must be an error instead of a partial tree. The
    // length 8 in the NUL row is needed: without it the string would end at the zero byte and
    // become an unclosed quote, which is a different case.
    const struct
    {
        const char* name;
        std::string text;
    } refused[] = {
        {"unbalanced", "\"a\" { \"b\" \"c\""},
        {"a closing brace too many", "\"a\" { } }"},
        {"a key without value", "\"a\""},
        {"a block as key", "{ \"a\" \"b\" }"},
        {"too deep", DeepVdf(40)},
        {"a NUL", std::string("\"a\" \"b\0\"", 8)},
        {"too large", std::string(kMaxRecordFile + 1, ' ')},
        {"a token too long", "\"a\" \"" + std::string(70 * 1024, 'x') + "\""},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(ParseVdf(row.text).has_value());
    }
    // The list mixes both layouts: entry 1 has the path as its value, entry 2 has a block with a
    // path in it. The entry contentstatsid has a plain value too but is no library, so being a
    // text value is not enough to count.
    EXPECT_THAT(*SteamLibrariesFromVdf(
                    "\"libraryfolders\" { \"contentstatsid\" \"1\" \"1\" \"/a\" \"2\" { \"path\" \"/b\" } }"),
                ElementsAre("/a", "/b"));
}

TEST(LogDiscovery, ReadingARecordNeverWaitsOnAFifo)
{
    FakeMachine machine;
    const fs::path fifo = machine.Root() / "record.json";
    Fifo(fifo);
    // No writer ever comes: a blocking open would wait here for good.
    auto read = ReadRecordFile(fifo.string());
    ASSERT_FALSE(read.has_value());
    // The reason matters as well: the file has to be turned down for its type, not because reading
    // it gave nothing.
    EXPECT_EQ(read.error().Text(), "not a regular file");
}

} // namespace
} // namespace orbisend::manager
