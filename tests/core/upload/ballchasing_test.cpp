/*
 * Runs real Website uploads against an in-process fake of the service and checks how replay groups
 * are found, made, remembered and named on the upload. The fake answers HTTP requests from a list
 * of groups in memory, under one mutex. The fixture points a storage configuration at it and
 * shares one history database between uploads, so group ids can outlive the Website that learned
 * them. Tests mostly compare the group the last upload named with the one reached by walking the
 * fake's tree. Waits are recorded rather than slept, except where the pacing itself is measured.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/upload/ballchasing.h"
#include "core/upload/history.h"
#include "core/upload/website.h"
#include "support/fake_http.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

using orbisend::testing::FakeHttpServer;
using orbisend::testing::FakeReply;
using orbisend::testing::RecordedRequest;
using orbisend::testing::ScopedDirectNetwork;
using orbisend::testing::TempDir;
using orbisend::testing::WriteFile;
using namespace std::chrono_literals;

// The ballchasing service as far as groups and uploads go: groups per parent with unique names, a
// group-or-nothing upload, group tokens good for the upload alone.
class FakeBallchasing
{
public:
    // The parent field holds the id of the group above, not its name, and is empty for a top-level
    // group.
    struct Group
    {
        std::string id, name, parent;
    };

    FakeBallchasing()
    {
        // The handler keeps a pointer to this object, so the fake must not move while the server
        // runs; its mutex already rules out copying and moving.
        server.SetFallback([this](const RecordedRequest& req) { return answer(req); });
    }

    std::string URL() const { return server.BaseURL() + "/api"; }

    // Puts a group straight into the list, skipping the duplicate check in create(). No request is
    // sent, so Creates() does not count it.
    std::string AddGroup(const std::string& name, const std::string& parent)
    {
        std::lock_guard lock(mu);
        return addLocked(name, parent);
    }
    // Deletes a group and everything under it, as the website does.
    void DeleteGroup(const std::string& id)
    {
        std::lock_guard lock(mu);
        // The list grows while it is walked: deleting grp-1 appends its child grp-2, whose own
        // turn then appends grp-3. The loop uses an index because push_back may reallocate and
        // would invalidate iterators.
        std::vector<std::string> gone{id};
        for (size_t i = 0; i < gone.size(); ++i) {
            for (const Group& g : groups) {
                if (g.parent == gone[i]) {
                    gone.push_back(g.id);
                }
            }
        }
        std::erase_if(groups, [&](const Group& g) { return std::find(gone.begin(), gone.end(), g.id) != gone.end(); });
    }
    // Returns a copy, so the result stays valid after the lock is released, even if the group is
    // deleted later.
    std::optional<Group> Find(const std::string& name, const std::string& parent) const
    {
        std::lock_guard lock(mu);
        for (const Group& g : groups) {
            if (g.name == name && g.parent == parent) {
                return g;
            }
        }
        return std::nullopt;
    }
    size_t GroupCount() const
    {
        std::lock_guard lock(mu);
        return groups.size();
    }
    // Listings and creates together. An unchanged count across an upload shows that the group came
    // from memory.
    size_t GroupRequests() const { return server.RequestsTo("GET", "/api/groups").size() + Creates(); }
    size_t Creates() const { return server.RequestsTo("POST", "/api/groups").size(); }
    std::vector<RecordedRequest> Uploads() const { return server.RequestsTo("POST", "/api/v2/upload"); }

    // The next `n` group requests are answered 429 with this Retry-After.
    void LimitNext(int n, std::string retryAfter)
    {
        std::lock_guard lock(mu);
        limited = n;
        retryAfterValue = std::move(retryAfter);
    }
    // The next listing leaves out every group (made meanwhile by someone else).
    void HideFromNextList()
    {
        std::lock_guard lock(mu);
        hideNext = true;
    }
    // The answers to a replay's status, in order; the last repeats.
    void StatusAnswers(std::vector<std::string> answers)
    {
        std::lock_guard lock(mu);
        statuses = std::move(answers);
    }
    FakeHttpServer server;

private:
    // The caller must hold mu, which is not recursive: create() gets here under the lock that
    // answer() took. The counter never goes back after a delete, so a group made again gets a new
    // id.
    std::string addLocked(const std::string& name, const std::string& parent)
    {
        groups.push_back({"grp-" + std::to_string(++made), name, parent});
        return groups.back().id;
    }

    // Holds mu for the whole request, so list() and create() must not lock it again. The upload
    // branch has to come before the check that answers 401 to group tokens, because uploading is
    // the one thing such a token may do.
    FakeReply answer(const RecordedRequest& req)
    {
        std::lock_guard lock(mu);
        // A missing header becomes an empty text, which does not start with "g/" and is therefore
        // handled like a personal key.
        const std::string token = req.Header("Authorization").value_or("");
        const bool groupToken = token.starts_with("g/");
        if (req.path == "/api/v2/upload" && req.method == "POST") {
            const auto group = req.query.find("group");
            if (group != req.query.end()) {
                if (groupToken) {
                    return {.status = 400, .body = R"({"error":"the token's group is fixed"})"};
                }
                // An unknown group refuses the whole upload: no replay id is used up. This is the
                // answer a client gets when it names a remembered group that has since been
                // deleted.
                const bool known =
                    std::any_of(groups.begin(), groups.end(), [&](const Group& g) { return g.id == group->second; });
                if (!known) {
                    return {.status = 400, .body = R"({"error":"group not found"})"};
                }
            }
            // The body carries neither an id nor a location, so the client gets nothing here to
            // build a link from.
            if (groupToken && duplicateForToken) {
                return {.status = 409, .body = "{}"};
            }
            const std::string id = "r-" + std::to_string(++uploads);
            return {.status = 201, .body = nlohmann::json{{"id", id}, {"location", "https://x.test/replay/" + id}}.dump()};
        }
        if (groupToken) {
            return {.status = 401, .body = R"({"error":"invalid API key"})"};
        }
        if (req.path == "/api/groups") {
            // Checked before the method is looked at, so listings and creates use up the same
            // count.
            if (limited > 0) {
                --limited;
                return {.status = 429, .body = "{}", .headers = {{"Retry-After", retryAfterValue}}};
            }
            if (req.method == "GET") {
                return list(req);
            }
            return create(req);
        }
        if (req.path.starts_with("/api/replays/") && req.method == "GET") {
            // With {"pending", "failed"} the first question gets "pending" and later ones get
            // "failed", since the front is dropped only while another answer follows it. With no
            // answers set, the status is "ok".
            const std::string status = statuses.empty() ? "ok" : statuses.front();
            if (statuses.size() > 1) {
                statuses.erase(statuses.begin());
            }
            // "/api/replays/" is 13 characters long, so the rest of the path is the replay id.
            nlohmann::json reply{{"id", req.path.substr(13)}, {"status", status}};
            if (status == "failed") {
                reply["error"] = "replay is corrupt";
            }
            return {.status = 200, .body = reply.dump()};
        }
        if (req.path.starts_with("/api/replays/") && req.method == "PATCH") {
            return {.status = 204};
        }
        return {.status = 200, .body = "{}"};
    }

    FakeReply list(const RecordedRequest& req)
    {
        // A missing parameter reads as empty. Without "group" the listing shows top-level groups,
        // whose parent is empty, and without "name" it matches every name, because an empty text
        // is found in any other.
        auto param = [&req](const char* key) {
            const auto it = req.query.find(key);
            return it == req.query.end() ? std::string() : it->second;
        };
        EXPECT_EQ(param("creator"), "me");
        nlohmann::json out = nlohmann::json::array();
        // Reads and clears the flag in one step, so just one listing comes back empty and the next
        // shows the groups again.
        if (!std::exchange(hideNext, false)) {
            for (const Group& g : groups) {
                // The name filter matches parts of names too.
                if (g.parent == param("group") && g.name.find(param("name")) != std::string::npos) {
                    out.push_back({{"id", g.id}, {"name", g.name}});
                }
            }
        }
        return {.status = 200, .body = nlohmann::json{{"list", out}}.dump()};
    }

    FakeReply create(const RecordedRequest& req)
    {
        const auto in = nlohmann::json::parse(req.body);
        EXPECT_EQ(in.value("player_identification", ""), "by-id");
        EXPECT_EQ(in.value("team_identification", ""), "by-player-clusters");
        const std::string name = in.value("name", "");
        const std::string parent = in.value("parent", "");
        // Names are unique within one parent only: the same month may exist under two playlists. A
        // client meets this refusal when the group appeared after its listing, and must then find
        // the existing one.
        for (const Group& g : groups) {
            if (g.name == name && g.parent == parent) {
                return {.status = 400, .body = R"({"error":"duplicate name"})"};
            }
        }
        const std::string id = addLocked(name, parent);
        return {.status = 201, .body = nlohmann::json{{"id", id}, {"link", "https://x.test/api/groups/" + id}}.dump()};
    }

    // Mutable so that the const lookups can lock it too.
    mutable std::mutex mu;
    std::vector<Group> groups;
    int made = 0, uploads = 0, limited = 0;
    std::string retryAfterValue;
    bool hideNext = false;
    std::vector<std::string> statuses;

public:
    // Tests set this directly, without taking mu, so it should change only between requests.
    bool duplicateForToken = false;
};

ReplayUpload Upload(const std::string& player, int playlist, std::int64_t startedAt)
{
    ReplayUpload r;
    r.PlayerName = player;
    // The same player and playlist give the same id whatever the start time: Bob in playlist 11 is
    // "G-Bob11" each time.
    r.Replay.Match.MatchGUID = "G-" + player + std::to_string(playlist);
    r.Replay.Match.Playlist = playlist;
    r.Replay.Match.RecordStartTimestamp = startedAt;
    return r;
}

class BallchasingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        source = dir / "src.replay";
        WriteFile(source, "replay bytes");
        history = UploadHistory::Open(dir / "history.db");
        ASSERT_TRUE(history);
        options.history = history;
        // Notes the wait and returns at once. True means carry on; false stands for a stop.
        options.serviceWait = [this](std::chrono::milliseconds d) {
            waits.push_back(d);
            return true;
        };
        // Pacing is off by default, and the test that measures it sets its own interval.
        options.serviceInterval = 0ms;
    }

    config::StoragePtr Storage(std::function<void(config::StorageConfig&)> edit = {})
    {
        config::StorageConfig c;
        c.Name = "Ballchasing";
        c.SendReplay = true;
        c.URL = service.URL();
        c.ReplayPath = "/v2/upload";
        c.StorageType = config::StorageTypeWebsite;
        c.NeedToken = true;
        c.Token = "personal-key";
        c.SendMatchData = false;
        c.URIParams = std::map<std::string, std::string>{{"visibility", "unlisted"}};
        c.Groups = config::StorageGroups{.Root = "Orbisend", .Levels = {"player", "playlist", "month"}};
        // Runs last, so a test can override any default above. The check is needed because calling
        // an empty std::function throws.
        if (edit) {
            edit(c);
        }
        return std::make_shared<const config::StorageConfig>(c);
    }

    // Builds a new Website for each call, so nothing kept inside one object reaches the next
    // upload. What the calls share is options, including the history in it.
    Result<StoreResult> Store(const ReplayUpload& upload, std::function<void(config::StorageConfig&)> edit = {})
    {
        Website web(Storage(std::move(edit)), options);
        return web.UploadReplay(source, upload);
    }

    // The group id the last upload named.
    std::string LastGroup() const
    {
        const auto uploads = service.Uploads();
        if (uploads.empty()) {
            return {};
        }
        // An upload that named no group gives an empty text, the same result as no upload at all.
        const auto it = uploads.back().query.find("group");
        return it == uploads.back().query.end() ? std::string() : it->second;
    }

    // The leaf group of a path, found by walking the fake's groups.
    std::string Leaf(const std::vector<std::string>& path) const
    {
        std::string parent;
        for (const auto& name : path) {
            auto g = service.Find(name, parent);
            // A missing level ends the walk with an empty text. Since LastGroup() can be empty as
            // well, two failures would compare equal, so check that the leaf is not empty where
            // that matters.
            if (!g) {
                return {};
            }
            parent = g->id;
        }
        return parent;
    }

    ScopedDirectNetwork direct;
    // Members are destroyed in reverse order, so options and history let go of the database before
    // its directory goes.
    TempDir dir;
    std::string source;
    FakeBallchasing service;
    std::shared_ptr<UploadHistory> history;
    StorageOptions options;
    std::vector<std::chrono::milliseconds> waits;
};

// 2026-12-05 12:00 UTC: the month is "2026-12" in every time zone.
constexpr std::int64_t kDecember = 1796472000;

TEST_F(BallchasingTest, GroupsAreMadeOnceAndRememberedAcrossRestarts)
{
    // A group unrelated to the upload, there to show that it is left alone.
    const std::string other = service.AddGroup("Scrims", "");
    ASSERT_TRUE(Store(Upload("Bob", 11, kDecember)));
    EXPECT_EQ(service.Creates(), 4u) << "root, player, playlist, month";
    const std::string leaf = Leaf({"Orbisend", "Bob", "Ranked Doubles", "2026-12"});
    ASSERT_FALSE(leaf.empty());
    EXPECT_EQ(LastGroup(), leaf);
    EXPECT_EQ(service.Uploads().back().query.find("visibility")->second, "unlisted");

    // Another run of the same path asks nothing; a new playlist asks for its own level and below only.
    const size_t before = service.GroupRequests();
    ASSERT_TRUE(Store(Upload("Bob", 11, kDecember + 3600)));
    EXPECT_EQ(service.GroupRequests(), before);
    EXPECT_EQ(LastGroup(), leaf);
    ASSERT_TRUE(Store(Upload("Bob", 13, kDecember)));
    // 4 + 2: the new playlist and a month below it. The existing "2026-12" belongs to the other
    // playlist, so it cannot be reused.
    EXPECT_EQ(service.Creates(), 6u);
    EXPECT_EQ(LastGroup(), Leaf({"Orbisend", "Bob", "Ranked Standard", "2026-12"}));

    // After a restart the history still knows them.
    history.reset();
    // options shares the history object, so it must be replaced too; otherwise Store() would go on
    // using the old one.
    options.history = history = UploadHistory::Open(dir / "history.db");
    const size_t afterRestart = service.GroupRequests();
    ASSERT_TRUE(Store(Upload("Bob", 11, kDecember)));
    EXPECT_EQ(service.GroupRequests(), afterRestart);
    EXPECT_EQ(LastGroup(), leaf);
    EXPECT_TRUE(service.Find("Scrims", "")) << "the user's other groups stay";
    EXPECT_EQ(service.Find("Scrims", "")->id, other);
    for (const auto& req : service.server.Requests()) {
        if (req.path.starts_with("/api/groups")) {
            // Groups may be listed and made, but not changed or deleted.
            EXPECT_TRUE(req.method == "GET" || req.method == "POST") << req.method;
        }
    }
}

TEST_F(BallchasingTest, FindsAGroupMadeElsewhereAndNeverMakesItTwice)
{
    struct Row
    {
        const char* name;
        bool hidden; // made by someone else between our look and our create
    };
    for (const Row row : {Row{"listed", false}, Row{"duplicate name", true}}) {
        SCOPED_TRACE(row.name);
        // Each row gets an empty history; with a shared one, the id learned in the first row would
        // answer the second without any request. The fake keeps its groups, so the second row
        // finds the root already there.
        TempDir own;
        options.history = UploadHistory::Open(own.Path() / "history.db");
        const std::string root = service.Find("Orbisend", "") ? service.Find("Orbisend", "")->id
                                                              : service.AddGroup("Orbisend", "");
        if (row.hidden) {
            // The listing comes back empty, the create is refused as a duplicate, and the upload
            // must still end up in the existing group.
            service.HideFromNextList();
        }
        const size_t groups = service.GroupCount();
        // Without levels the path is the root alone, so the upload names the root itself.
        ASSERT_TRUE(Store(Upload("Bob", 11, kDecember), [](auto& c) { c.Groups->Levels.clear(); }));
        EXPECT_EQ(LastGroup(), root);
        EXPECT_EQ(service.GroupCount(), groups);
    }
}

TEST_F(BallchasingTest, WaitsOutTheGroupsRateLimit)
{
    service.LimitNext(2, "3");
    ASSERT_TRUE(Store(Upload("Bob", 11, kDecember), [](auto& c) { c.Groups->Levels = {"player"}; }));
    EXPECT_EQ(LastGroup(), Leaf({"Orbisend", "Bob"}));
    // Retry-After counts seconds, so "3" is 3000 ms, waited once for each of the two refusals.
    // Counting just the 3000 ms entries leaves other recorded waits out of it.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 3000ms), 2);

    // A stop during the wait ends the upload without sending it.
    service.LimitNext(1, "3");
    options.serviceWait = [](std::chrono::milliseconds) { return false; };
    const size_t uploads = service.Uploads().size();
    // Ann is new, so her group has to be asked for and the limit is met. Bob's group is already
    // remembered and would need no request.
    const auto stopped = Store(Upload("Ann", 11, kDecember), [](auto& c) { c.Groups->Levels = {"player"}; });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().Is(errc::kCanceled));
    EXPECT_EQ(service.Uploads().size(), uploads);
}

TEST_F(BallchasingTest, PacesGroupRequests)
{
    options.serviceInterval = 500ms;
    // This one really sleeps, since the test measures time that has passed.
    options.serviceWait = [this](std::chrono::milliseconds d) {
        waits.push_back(d);
        std::this_thread::sleep_for(d);
        return true;
    };
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Store(Upload("Bob", 11, kDecember), [](auto& c) { c.Groups->Levels = {"player"}; }));
    // Two listings and two creates: never two within half a second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(BallchasingTest, AGroupDeletedOnTheWebsiteIsMadeAgain)
{
    ASSERT_TRUE(Store(Upload("Bob", 11, kDecember)));
    const std::string first = LastGroup();
    // Takes all four levels away at once, while the history still holds their ids.
    service.DeleteGroup(service.Find("Orbisend", "")->id);
    ASSERT_EQ(service.GroupCount(), 0u);

    const auto stored = Store(Upload("Bob", 11, kDecember));
    ASSERT_TRUE(stored) << stored.error().Text();
    const std::string again = Leaf({"Orbisend", "Bob", "Ranked Doubles", "2026-12"});
    ASSERT_FALSE(again.empty());
    // The fake does not reuse ids, so a different one proves the group was made again rather than
    // named from memory.
    EXPECT_NE(again, first);
    EXPECT_EQ(LastGroup(), again);
    // The root's remembered id must be replaced as well, not just the leaf's; the empty argument
    // is the parent of a top-level group.
    EXPECT_EQ(history->GroupId("Ballchasing", "", "Orbisend"), service.Find("Orbisend", "")->id);
}

TEST_F(BallchasingTest, AGroupTokenOnlyUploads)
{
    const auto stored = Store(Upload("Bob", 11, kDecember), [](auto& c) {
        c.Token = "g/team-token";
        c.SendPing = true;
        c.PingPath = "/";
        // The configured group must be dropped, as the fake answers 400 when a group token comes
        // with one. The other parameter must still get through.
        c.URIParams = std::map<std::string, std::string>{{"group", "someone"}, {"visibility", "private"}};
    });
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_FALSE(stored->processing) << "its status cannot be asked with this token";
    // Counts all requests of any kind. The ping is switched on above and the default groups are
    // still configured, so both must be held back because of the token.
    ASSERT_EQ(service.server.Requests().size(), 1u) << "no ping, no groups, no title";
    const auto upload = service.Uploads().at(0);
    EXPECT_EQ(upload.query.count("group"), 0u);
    EXPECT_EQ(upload.query.find("visibility")->second, "private");

    // The owner holds the file outside the token's group: stored, without a link.
    service.duplicateForToken = true;
    const auto duplicate = Store(Upload("Bob", 11, kDecember), [](auto& c) { c.Token = "g/team-token"; });
    ASSERT_TRUE(duplicate);
    EXPECT_TRUE(duplicate->alreadyThere);
    EXPECT_TRUE(duplicate->link.empty());
}

TEST_F(BallchasingTest, ProcessingStatusWithAPersonalKey)
{
    // Keeps one Website for the upload and the status questions that follow it, which Store()
    // could not do.
    Website web(Storage([](auto& c) { c.Groups.reset(); }), options);
    const auto stored = web.UploadReplay(source, Upload("Bob", 11, kDecember));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->processing);
    EXPECT_EQ(service.GroupRequests(), 0u) << "groups switched off";
    service.StatusAnswers({"pending", "failed"});
    EXPECT_EQ(web.ProcessingState(stored->replayId)->status, "pending");
    const auto failed = web.ProcessingState(stored->replayId);
    EXPECT_EQ(failed->status, "failed");
    // The reason is the "error" text, which the fake adds only to a failed status.
    EXPECT_EQ(failed->reason, "replay is corrupt");
}

TEST(BallchasingRuleTest, OneRuleNamesTheService)
{
    config::StorageConfig c;
    c.Name = "Ballchasing";
    // StorageType is still at its default here, and that has to count as the service too.
    EXPECT_TRUE(IsBallchasing(c, "Ballchasing"));
    c.StorageType = config::StorageTypeFileSystem;
    EXPECT_FALSE(IsBallchasing(c, "Ballchasing")) << "a folder of that name";
    c.StorageType = config::StorageTypeWebsite;
    c.Name = "ballchasing";
    EXPECT_FALSE(IsBallchasing(c, "Ballchasing")) << "names are compared exactly";
    EXPECT_TRUE(IsGroupToken("g/abc"));
    // The "g/" must stand at the start; elsewhere in the text it means nothing.
    EXPECT_FALSE(IsGroupToken("abcg/"));
}

} // namespace
} // namespace orbisend::upload
