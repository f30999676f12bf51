// The match records the real program keeps of the sandbox player's matches, read back with
// `orbisend --stats --json` while it runs, and the rank change a new match brings.
#include <cmath>

#include "core/upload/file_name.h"
#include "core/upload/match_records.h"
#include "e2e/program_fixture.h"

namespace orbisend {
namespace {

using namespace e2e;

// Upper bound for each wait on a program run; Eventually may return sooner, so a passing run need
// not take this long.
constexpr auto kRunTimeout = seconds(120);

class StatsTest : public e2e::ProgramFixture
{
protected:
    // `orbisend --stats --json` in the program's home, as a second process beside the running one.
    json stats()
    {
        ChildProcess::Spec spec;
        spec.argv = {ORBISEND_EXE, "--stats", "--json"};
        // HOME points at the same directory as the running program's, so both processes work on
        // the same records, and TZ keeps local time at UTC.
        spec.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"LANG", "C.UTF-8"}};
        spec.outputFile = (dir.Path() / "stats.json").string();
        ChildProcess child(spec);
        const auto status = child.Wait(seconds(30));
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void. After a failure the code still goes on to parse the output, and json::parse throws
        // if that text is not JSON. The has_value() test comes first so that a wait without a
        // result never dereferences status.
        EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << testing::ReadFile(spec.outputFile);
        return json::parse(testing::ReadFile(spec.outputFile));
    }
};

// Rounds to the nearest whole number instead of cutting off: mu 25.0 gives 600, and mu 30.04 gives
// 700.8 and so 701.
int mmrOf(double mu) { return static_cast<int>(std::lround(mu * 20 + 100)); }

std::string isoUtc(long long seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    // strftime returns the number of characters written, which sets the string's length. A
    // four-digit year takes 20 characters, so 32 is enough; 86400 gives 1970-01-02T00:00:00Z.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

// What --stats should say of the sandbox's world, worked out from its matches alone: per ranked playlist
// the counts, the newest valid rating, and the change since the rating before the first valid match of
// the last 7 and 30 days.
json expectedStats(const json& world, long long now)
{
    json playlists = json::array();
    // JSON arrays compare element by element in order, so this order is part of what the test
    // expects of the program's output.
    for (const int playlist : {10, 11, 13}) {
        std::vector<json> matches;
        for (const json& m : world["matches"]) {
            if (m["playlist"] == playlist) {
                matches.push_back(m);
            }
        }
        // A playlist without matches is left out altogether, not listed with zeros; front() and
        // back() below also need at least one match.
        if (matches.empty()) {
            continue;
        }
        // Oldest first. The newest rating, the start of each change window and the first and last
        // times all rely on this order.
        std::sort(matches.begin(), matches.end(), [](const json& a, const json& b) {
            return a["timestamp"].get<long long>() < b["timestamp"].get<long long>();
        });
        int wins = 0, losses = 0;
        // Points into matches, so the vector must not be changed from here on. It stays null when
        // no match has a valid rating, and mmr, tier and division then become 0.
        const json* newest = nullptr;
        for (const json& m : matches) {
            (m["won"].get<bool>() ? wins : losses) += 1;
            if (m["rating"]["valid"].get<bool>()) {
                newest = &m;
            }
        }
        const int mmr = newest ? mmrOf((*newest)["rating"]["mu"]) : 0;
        auto change = [&](long long days) {
            for (const json& m : matches) {
                // The window includes its own edge: for 7 days it begins exactly 604800 seconds
                // before now. With a newest rating of 640 and a prev_mu of 25.0 (600) in the first
                // valid match inside it, the change is 40. No valid match in the window gives 0.
                if (m["timestamp"].get<long long>() >= now - days * 86400 && m["rating"]["valid"].get<bool>()) {
                    return mmr - mmrOf(m["rating"]["prev_mu"]);
                }
            }
            return 0;
        };
        playlists.push_back({{"playlist", playlist},
                             {"name", orbisend::upload::playlistName(playlist)},
                             {"matches", matches.size()},
                             {"wins", wins},
                             {"losses", losses},
                             {"mmr", mmr},
                             {"tier", newest ? (*newest)["rating"]["tier"].get<int>() : 0},
                             {"division", newest ? (*newest)["rating"]["division"].get<int>() : 0},
                             {"change_7d", change(7)},
                             {"change_30d", change(30)},
                             {"first", isoUtc(matches.front()["timestamp"])},
                             {"last", isoUtc(matches.back()["timestamp"])}});
    }
    return {{"players",
             json::array(
                 {{{"player", world["player_name"]}, {"player_id", world["player_id"]}, {"playlists", playlists}}})}};
}

TEST_F(StatsTest, StatsWhileTheProgramRunsEqualWhatTheSandboxPlayersMatchesSay)
{
    startSandbox({"--matches", "9"});
    seed({.uploadOnLaunch = true});
    startProgram();
    ASSERT_TRUE(Eventually([&] { return everythingStored() && logHas("Upload complete"); }, kRunTimeout))
        << sandbox->Record().dump(2);
    EXPECT_EQ(stats(), expectedStats(world, std::time(nullptr)));
    EXPECT_TRUE(program->Running()) << "read while the program runs";
    stopProgram();
}

TEST_F(StatsTest, TheServiceLogsTheRankChangeOfANewMatchOnce)
{
    startSandbox({"--matches", "6"});
    seed({.uploadOnLaunch = true});
    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout)) << sandbox->Record().dump(2);
    EXPECT_FALSE(logHas(" in Ranked ")) << "the first import of a history tells no rank change:\n" << logText();
    // The program is stopped before the new match is made, so the next start is the one that has
    // to find it.
    stopProgram();

    // The player's Doubles rating before the new match: the newest one there.
    int before = 0;
    long long newest = 0;
    for (const json& m : world["matches"]) {
        if (m["playlist"] == 11 && m["timestamp"].get<long long>() > newest) {
            newest = m["timestamp"];
            before = mmrOf(m["rating"]["mu"]);
        }
    }
    const json played = sandbox->Post("/control/new-match");
    // A difference of two rounded ratings, 609 - 600 = 9 for example. The notice below has a fixed
    // plus sign, so the expected text relies on the new match not lowering the rating.
    const int change = played["mmr"].get<int>() - before;
    const std::string notice = world["player_name"].get<std::string>() + ": "
                               + orbisend::upload::RankName(played["tier"], played["division"])
                               + " in Ranked Doubles (+" + std::to_string(change) + ")";
    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout)) << sandbox->Record().dump(2);
    EXPECT_TRUE(logHas("level=INFO msg=\"" + notice + "\"")) << notice << "\n" << logText();
    // Found once but not twice, which together mean exactly one notice in the log.
    EXPECT_TRUE(logHas(notice, 1) && !logHas(notice, 2)) << logText();
    stopProgram();

    // The next start finds nothing new: no notice again.
    startProgram({}, {"--headless"}, false);
    ASSERT_TRUE(Eventually([&] { return logHas("Upload complete"); }, kRunTimeout));
    // The run before wrote this same notice, so the check relies on logHas seeing only the log of
    // the latest start.
    EXPECT_FALSE(logHas(notice)) << logText();
    stopProgram();
}

} // namespace
} // namespace orbisend
