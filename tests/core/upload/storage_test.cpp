/*
 * Exercises the folder storage, the web storage and the replay download against real temporary
 * folders and a fake HTTP server on the local machine. A test takes a config from Folder or Web,
 * pairs it with the fixture's shared options, builds the storage and calls it with the source
 * replay and a made-up match. It then looks at what came out: files on disk, requests the server
 * recorded, error text or captured log lines. Server replies have to be set before the upload that
 * meets them. Rate-limit waits land in a vector instead of passing in real time, and the web
 * fixture extends the folder one with a server.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/json_util.h"
#include "core/upload/download.h"
#include "core/upload/file_system.h"
#include "core/upload/website.h"
#include "support/fake_http.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

using orbisend::testing::WriteFile;

using orbisend::testing::ReadFile;

using orbisend::testing::FakeHttpServer;
using orbisend::testing::FakeReply;
using orbisend::testing::LogCapture;
using orbisend::testing::RecordedRequest;
using orbisend::testing::ScopedDirectNetwork;
using orbisend::testing::TempDir;
namespace fs = std::filesystem;

// Counts files and folders directly inside `dir`, hidden ones included and without descending, so
// a temporary file left behind shows up as one entry too many. The iterator throws when `dir` does
// not exist.
size_t EntriesIn(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A one-player match that Bob wins: his LastTeam equals WinningTeam, both 1. The names the tests
// expect, "Bob W" and "Bob Win", rest on this, so changing either number changes them.
ReplayUpload Bob()
{
    ReplayUpload r;
    r.PlayerName = "Bob";
    r.PlayerID = "Epic|bob|0";
    r.Replay.ReplayUrl = "http://127.0.0.1:1/x.replay";
    r.Replay.Match.MatchGUID = "G1";
    r.Replay.Match.Playlist = 11;
    r.Replay.Match.RecordStartTimestamp = 1709672820;
    r.Replay.Match.WinningTeam = 1;
    psyclient::MatchPlayer p;
    p.PlayerID = "Epic|bob|0";
    p.PlayerName = "Bob";
    p.LastTeam = 1;
    r.Replay.Match.Players = {p};
    return r;
}

// gtest builds a new fixture object for each test, so the folder, counter and recorded waits start
// fresh and nothing carries over between tests.
class StorageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        source = dir / "src.replay";
        WriteFile(source, "replay bytes \x01\x02");
        // The options hold a pointer to the fixture's counter. The storages are locals of the test
        // body, so they are gone before the counter is.
        options.counter = &counter;
        // Stands in for sleeping: it notes the requested pause and returns at once, so a 60 second
        // wait costs no time. Returning true lets the upload go on to its next attempt.
        options.waitBeforeRetry = [this](std::chrono::seconds s) {
            waits.push_back(s);
            return true;
        };
    }

    ScopedDirectNetwork direct;
    TempDir dir;
    std::string source;
    NameCounter counter;
    StorageOptions options;
    // Pauses in the order they were asked for; the rate-limit tests compare the whole list.
    std::vector<std::chrono::seconds> waits;
};

// ---- folder back end ----

config::StoragePtr Folder(const std::string& path, bool sendReplay = true, const std::string& tmpl = "{PLAYER} {WL}")
{
    // The defaults give "Bob W.replay" for Bob's match. The config becomes const once it is
    // shared, so anything a test wants changed has to come in as an argument.
    config::StorageConfig c;
    c.Name = "FileSystem";
    c.SendReplay = sendReplay;
    c.ReplayPath = path;
    c.TemplateName = tmpl;
    c.StorageType = config::StorageTypeFileSystem;
    c.SendPing = true;
    return std::make_shared<const config::StorageConfig>(c);
}

// None of the three nested folders exists beforehand, so the upload itself has to create them. The
// single entry at the end shows that no working file stays next to the copy.
TEST_F(StorageTest, FolderCreatesMissingParentsAndCopies)
{
    const std::string target = dir / "a/b/c";
    FileSystem fsStorage(Folder(target), options);
    ASSERT_TRUE(fsStorage.UploadReplay(source, Bob()));
    EXPECT_EQ(ReadFile(target + "/Bob W.replay"), "replay bytes \x01\x02");
    EXPECT_EQ(EntriesIn(target), 1u);
}

// Walks through three states: nothing stored yet, one replay stored, and a replay stored whose
// folder has since vanished.
TEST_F(StorageTest, FolderFlushesItsFolderAfterStoresOnly)
{
    const std::string target = dir / "out";
    FileSystem fsStorage(Folder(target), options);
    EXPECT_TRUE(fsStorage.Flush()) << "nothing stored, nothing to flush";
    ASSERT_TRUE(fsStorage.UploadReplay(source, Bob()));
    EXPECT_TRUE(fsStorage.Flush());
    // The names stored since the last flush are what it makes last: a folder gone meanwhile is an error.
    ASSERT_TRUE(fsStorage.UploadReplay(source, Bob()));
    // The folder has to go after the store and before the flush: the earlier flush already settled
    // the first upload, so this error can come from the second one alone.
    fs::remove_all(target);
    const auto lost = fsStorage.Flush();
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().Text().starts_with("failed to sync folder to disk: ")) << lost.error().Text();
    // The folder is still missing here, yet the flush succeeds, because the failed flush also
    // emptied the list of pending names. A caller that ignores the first error gets no second one.
    EXPECT_TRUE(fsStorage.Flush()) << "reported once";
}

// The old file has the very name the template yields for Bob, so the upload meets a duplicate and
// must overwrite it instead of choosing another name.
TEST_F(StorageTest, FolderReplacesAnExistingReplay)
{
    // Has to exist before the upload, whose log lines are checked at the end.
    LogCapture logs;
    const std::string target = dir / "out";
    fs::create_directories(target);
    WriteFile(target + "/Bob W.replay", "old");
    FileSystem fsStorage(Folder(target), options);
    ASSERT_TRUE(fsStorage.UploadReplay(source, Bob()));
    EXPECT_EQ(ReadFile(target + "/Bob W.replay"), "replay bytes \x01\x02");
    EXPECT_EQ(EntriesIn(target), 1u) << "no temporary file is left beside it";
    EXPECT_TRUE(logs.Contains("Duplicate file: replacing the existing one"));
    EXPECT_TRUE(logs.Contains("Upload (copy) successful"));
}

// The error comes after the source was opened, unlike the "missing source" case further down. That
// the old content survives shows that new bytes do not go straight into the final name.
TEST_F(StorageTest, FailedCopyKeepsTheExistingReplay)
{
    const std::string target = dir / "out";
    fs::create_directories(target);
    WriteFile(target + "/Bob W.replay", "old");
    // A folder opens for reading but cannot be read: the copy fails part-way.
    const std::string unreadable = dir / "folder.replay";
    fs::create_directories(unreadable);
    FileSystem fsStorage(Folder(target), options);
    const auto result = fsStorage.UploadReplay(unreadable, Bob());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Text().starts_with("failed to copy file to destination: ")) << result.error().Text();
    EXPECT_EQ(ReadFile(target + "/Bob W.replay"), "old");
    // One entry means the partial copy was removed as well, not just kept away from the old
    // replay.
    EXPECT_EQ(EntriesIn(target), 1u);
}

// Leftovers are recognised by name and kind: ".orbisend-", exactly six letters or digits, then
// ".tmp", and a regular file. Loosening the match would delete files of the user.
TEST_F(StorageTest, FolderClearsCopiesLeftByAKilledRunOnly)
{
    const std::string target = dir / "out";
    fs::create_directories(target);
    // Copies a killed run left behind go; look-alikes and the user's own files stay.
    for (const char* name : {".orbisend-a1B2c3.tmp", ".orbisend-ZZZZZZ.tmp"}) {
        WriteFile(target + "/" + name, "half a replay");
    }
    // The first four names each break one part of the pattern: three characters, seven characters,
    // no leading dot, an underscore among the six. The last is an ordinary replay.
    const std::vector<std::string> kept = {
        ".orbisend-abc.tmp", ".orbisend-abcdefg.tmp", "orbisend-abcdef.tmp", ".orbisend-ab_def.tmp", "mine.replay"};
    for (const auto& name : kept) {
        WriteFile(target + "/" + name, "keep");
    }
    // The name fits the pattern completely, so being a folder is the one thing that keeps it.
    fs::create_directories(target + "/.orbisend-dirdir.tmp");
    FileSystem fsStorage(Folder(target), options);
    ASSERT_TRUE(fsStorage.UploadReplay(source, Bob()));
    // Checked after both the constructor and the upload have run, so the test leaves open which of
    // the two does the clearing.
    EXPECT_FALSE(fs::exists(target + "/.orbisend-a1B2c3.tmp"));
    EXPECT_FALSE(fs::exists(target + "/.orbisend-ZZZZZZ.tmp"));
    for (const auto& name : kept) {
        EXPECT_EQ(ReadFile(target + "/" + name), "keep") << name;
    }
    EXPECT_TRUE(fs::is_directory(target + "/.orbisend-dirdir.tmp"));
    EXPECT_EQ(ReadFile(target + "/Bob W.replay"), "replay bytes \x01\x02");
}

// The rows fail at different steps, opening the source, reading the setting and creating the
// folder, and each step has its own message prefix.
TEST_F(StorageTest, FolderReportsItsFailures)
{
    struct Row
    {
        const char* name;
        std::string replayPath;
        std::string sourcePath;
        std::string prefix;
    };
    // A regular file in the middle of a path makes it impossible to create "plain-file/sub" as a
    // folder, whatever rights the test runs with.
    WriteFile(dir / "plain-file", "x");
    const Row rows[] = {
        {"missing source", dir / "out", dir / "missing.replay", "failed to open source file: "},
        {"no folder configured", "", source, "replay path is not configured"},
        {"folder below a file", dir / "plain-file/sub", source, "failed to create destination folder: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileSystem fsStorage(Folder(row.replayPath), options);
        const auto result = fsStorage.UploadReplay(row.sourcePath, Bob());
        ASSERT_FALSE(result);
        // Only the start is compared, which leaves the rest of the message free to vary with the
        // path or the system.
        EXPECT_TRUE(result.error().Text().starts_with(row.prefix)) << result.error().Text();
    }
}

// The source is missing on purpose: if a switched-off storage so much as opened it, the upload
// would fail. Success therefore shows that SendReplay is looked at first.
TEST_F(StorageTest, SwitchedOffStoragesDoNothing)
{
    FileSystem fsStorage(Folder(dir / "never", false), options);
    EXPECT_TRUE(fsStorage.UploadReplay(dir / "missing.replay", Bob()));
    EXPECT_FALSE(fs::exists(dir / "never"));

    FakeHttpServer server;
    config::StorageConfig c;
    c.URL = server.BaseURL();
    c.ReplayPath = "/upload";
    c.SendReplay = false;
    Website web(std::make_shared<const config::StorageConfig>(c), options);
    EXPECT_TRUE(web.UploadReplay(dir / "missing.replay", Bob()));
    // Covers requests of any method, so a ping would be noticed too.
    EXPECT_TRUE(server.Requests().empty());
}

// A ping of a folder is not read-only: it creates the folder with its parents, as the first case
// shows. A file at the path and an empty path are errors, the latter worded differently from the
// same fault on upload.
TEST_F(StorageTest, FolderPing)
{
    WriteFile(dir / "plain-file", "x");
    EXPECT_TRUE(FileSystem(Folder(dir / "new/folder"), options).Ping());
    EXPECT_TRUE(fs::is_directory(dir / "new/folder"));
    const auto onFile = FileSystem(Folder(dir / "plain-file"), options).Ping();
    ASSERT_FALSE(onFile);
    EXPECT_EQ(onFile.error().Text(), "target path is a file, not a directory: " + (dir / "plain-file"));
    const auto empty = FileSystem(Folder(""), options).Ping();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "replay path is empty, cannot ping");
}

// ---- web back end ----

class WebsiteTest : public StorageTest
{
protected:
    // Builds a working config and lets `edit` change it last, so an edit can override any default.
    // Uploads go to base address + "/api" + "/v2/upload", the path Posts() looks for; an edit that
    // moves the path hides the upload from Posts().
    config::StoragePtr Web(std::function<void(config::StorageConfig&)> edit = {})
    {
        config::StorageConfig c;
        c.Name = "Service";
        c.SendReplay = true;
        c.URL = server.BaseURL() + "/api";
        c.ReplayPath = "/v2/upload";
        c.TemplateName = "{PLAYER} {WINLOSS}";
        c.StorageType = config::StorageTypeWebsite;
        c.NeedToken = true;
        c.Token = "secret-token";
        // Off by default so that request counts hold nothing but what the upload itself sends.
        // Tests about pings switch it on.
        c.SendPing = false;
        c.PingPath = "/";
        // The default argument is an empty std::function, which throws when called.
        if (edit) {
            edit(c);
        }
        return std::make_shared<const config::StorageConfig>(c);
    }

    // Matches on method and path without the query, so an upload to "/api/v2/upload?a=1" is found
    // as well. The server is asked again on each call, so results reflect the requests recorded so
    // far.
    std::vector<RecordedRequest> Posts() const { return server.RequestsTo("POST", "/api/v2/upload"); }

    FakeHttpServer server;
};

// The file name in the form comes from the template, "{PLAYER} {WINLOSS}" giving "Bob Win", not
// from the source's own name "src.replay". The token is sent bare, with no scheme word before it.
TEST_F(WebsiteTest, PostsTheReplayAsOneFilePart)
{
    server.Override("POST", "/api/v2/upload", FakeReply{.status = 201, .body = R"({"id":"x"})"});
    Website web(Web([](auto& c) { c.URIParams = std::map<std::string, std::string>{{"a", "1"}}; }), options);
    ASSERT_TRUE(web.UploadReplay(source, Bob()));
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/api/v2/upload?a=1");
    EXPECT_EQ(posts[0].Header("Authorization"), "secret-token");
    EXPECT_TRUE(posts[0].Header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
    ASSERT_EQ(posts[0].parts.size(), 1u);
    EXPECT_EQ(posts[0].parts[0].name, "file");
    EXPECT_EQ(posts[0].parts[0].filename, "Bob Win.replay");
    EXPECT_EQ(posts[0].parts[0].contentType, "application/octet-stream");
    EXPECT_EQ(posts[0].parts[0].content, "replay bytes \x01\x02");
    EXPECT_EQ(server.Requests().size(), 1u) << "no title PATCH for other storages";
}

// Success depends on the exact status: 201 and 409 count, while 200 does not, since it does not
// say that a replay was created. On failure the error joins the status line and the start of the
// body, 1024 of the 5000 characters in the last row.
TEST_F(WebsiteTest, AnswersDecideTheOutcome)
{
    struct Row
    {
        const char* name;
        FakeReply reply;
        // No value means the upload has to succeed.
        std::optional<std::string> error;
    };
    const std::string longBody(5000, 'z');
    const Row rows[] = {
        {"201 stored", FakeReply{.status = 201, .body = "{}"}, std::nullopt},
        {"409 already there", FakeReply{.status = 409, .body = "dup"}, std::nullopt},
        {"200 is no success", FakeReply{.status = 200, .body = "not created"}, "Upload failed: 200 OK\nnot created"},
        {"500", FakeReply{.status = 500, .body = "boom"}, "Upload failed: 500 Internal Server Error\nboom"},
        {"a long body is cut to 1 KiB",
         FakeReply{.status = 400, .body = longBody},
         "Upload failed: 400 Bad Request\n" + std::string(1024, 'z')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.Override("POST", "/api/v2/upload", row.reply);
        Website web(Web(), options);
        const auto result = web.UploadReplay(source, Bob());
        if (row.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().Text(), *row.error);
        } else {
            // gtest evaluates the streamed text only when the check fails, so error() is not
            // touched on a successful result.
            EXPECT_TRUE(result) << result.error().Text();
        }
    }
}

// The ping acts as a gate: after a refusal the error is returned and no replay is sent. The ping
// has to carry the token too, or the service could not judge it.
TEST_F(WebsiteTest, FailedPingUploadsNothing)
{
    server.Override("GET", "/api/ping", FakeReply{.status = 401, .body = "bad token"});
    Website web(Web([](auto& c) {
                    c.SendPing = true;
                    c.PingPath = "/ping";
                }),
                options);
    const auto result = web.UploadReplay(source, Bob());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "Website ping failed: Token is invalid: 401 Unauthorized\nbad token");
    EXPECT_TRUE(Posts().empty());
    const auto pings = server.RequestsTo("GET", "/api/ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].Header("Authorization"), "secret-token");
}

// A service that echoes the key back, in its reason, its body or its status line, on an upload or a ping:
// the key reaches neither the error the uploader logs nor the reason the history shows. A key of "*" or
// "**" is found inside its own mark "***": the scrub still ends.
TEST_F(WebsiteTest, AnEchoedKeyIsScrubbedFromTheWholeReply)
{
    struct Row
    {
        const char* name;
        std::string token;
        // Chooses which request gets the reply: the ping when true, the upload itself when false.
        bool ping;
        FakeReply reply;
        std::string text;
        // The short form: status line plus the "error" member of the JSON body, where the text
        // above has the body whole. Both must be scrubbed.
        std::string reason;
    };
    // The star rows pin down that replaced text is not searched again. With the key "**", the
    // body's "****" holds two matches and becomes two marks, "******"; rescanning would find the
    // key inside each new mark without end.
    const Row rows[] = {
        {"upload refused",
         "secret-token",
         false,
         {.status = 400, .body = R"({"error":"bad key secret-token","key":"secret-token"})"},
         "Upload failed: 400 Bad Request\n{\"error\":\"bad key ***\",\"key\":\"***\"}",
         "400 Bad Request: bad key ***"},
        {"ping refused",
         "secret-token",
         true,
         {.status = 401, .body = R"({"error":"secret-token is not a key"})"},
         "Website ping failed: Token is invalid: 401 Unauthorized\n{\"error\":\"*** is not a key\"}",
         "401 Unauthorized: *** is not a key"},
        {"a key of one star",
         "*",
         false,
         {.status = 400, .body = R"({"error":"*"})"},
         "Upload failed: 400 Bad Request\n{\"error\":\"***\"}",
         "400 Bad Request: ***"},
        {"a key of two stars",
         "**",
         true,
         {.status = 403, .body = R"({"error":"****"})"},
         "Website ping failed: Token is invalid: 403 Forbidden\n{\"error\":\"******\"}",
         "403 Forbidden: ******"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.Override(row.ping ? "GET" : "POST", row.ping ? "/api/ping" : "/api/v2/upload", row.reply);
        Website web(Web([&row](auto& c) {
                        c.Token = row.token;
                        c.SendPing = row.ping;
                        c.PingPath = "/ping";
                    }),
                    options);
        const auto result = web.UploadReplay(source, Bob());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Text(), row.text);
        EXPECT_EQ(result.error().Reason(), row.reason);
    }
}

// The default PingPath "/" joined to the base gives "/api/". Reading the full request list, not
// Posts(), is what proves the order.
TEST_F(WebsiteTest, PingThenUpload)
{
    server.Override("GET", "/api/", FakeReply{.status = 200});
    server.Override("POST", "/api/v2/upload", FakeReply{.status = 201});
    Website web(Web([](auto& c) { c.SendPing = true; }), options);
    ASSERT_TRUE(web.UploadReplay(source, Bob()));
    const auto all = server.Requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_EQ(all[1].method, "POST");
}

// The header needs both a non-empty token and NeedToken. Each edit takes away one of the two and
// leaves the other in place.
TEST_F(WebsiteTest, NoAuthorizationWithoutToken)
{
    server.Override("POST", "/api/v2/upload", FakeReply{.status = 201});
    for (auto edit : std::vector<std::function<void(config::StorageConfig&)>>{[](auto& c) { c.Token.clear(); },
                                                                              [](auto& c) { c.NeedToken = false; }}) {
        // Without this the second round would count the first round's upload too and find two.
        server.ClearRequests();
        Website web(Web(edit), options);
        ASSERT_TRUE(web.UploadReplay(source, Bob()));
        ASSERT_EQ(Posts().size(), 1u);
        EXPECT_EQ(Posts()[0].HeaderCount("Authorization"), 0u);
    }
}

// Parameters end up sorted by key, so z=9 moves from first to last. For a key present on both
// sides the path's own value comes first, hence a=0 before a=1. Values are form-encoded: "x y&"
// becomes "x+y%26".
TEST_F(WebsiteTest, MergesParametersAfterTheOwnQuery)
{
    server.Override("POST", "/api/v2/upload", FakeReply{.status = 201});
    Website web(Web([](auto& c) {
                    c.ReplayPath = "/v2/upload?z=9&a=0";
                    c.URIParams = std::map<std::string, std::string>{{"a", "1"}, {"b", "x y&"}};
                }),
                options);
    ASSERT_TRUE(web.UploadReplay(source, Bob()));
    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_EQ(Posts()[0].target, "/api/v2/upload?a=0&a=1&b=x+y%26&z=9");
}

TEST_F(WebsiteTest, BallchasingGetsItsTitlePatched)
{
    server.Override("POST", "/api/v2/upload", FakeReply{.status = 201, .body = R"({"id":"a b/c"})"});
    // The fake is addressed by the decoded path, while the recorded target checked below keeps the
    // encoding as sent.
    server.Override("PATCH", "/api/replays/a b/c", FakeReply{.status = 204});
    LogCapture logs;
    Website web(Web([](auto& c) {
                    c.Name = "Ballchasing";
                    c.TemplateName = "{PLAYER} & <{WL}>";
                }),
                options);
    ASSERT_TRUE(web.UploadReplay(source, Bob()));
    const auto all = server.Requests();
    ASSERT_EQ(all.size(), 2u);
    const RecordedRequest& patch = all[1];
    EXPECT_EQ(patch.method, "PATCH");
    // The id is a single path segment, so its slash must be sent as %2F; left as it is, it would
    // split the id into two segments.
    EXPECT_EQ(patch.target, "/api/replays/a%20b%2Fc");
    EXPECT_EQ(patch.body, R"({"title":"Bob \u0026 -W-"})");
    EXPECT_EQ(patch.Header("Content-Type"), "application/json");
    EXPECT_EQ(patch.Header("Authorization"), "secret-token");
    EXPECT_TRUE(logs.Contains("Upload successful and title updated"));
}

// Bob's match with all four players and their ratings, as the game service's history gives it.
ReplayUpload BobWithRatings()
{
    ReplayUpload r = Bob();
    // The query carries a recognisable word, so a test can search the uploaded record for it and
    // prove that the address does not travel along.
    r.Replay.ReplayUrl = "https://replays.example/G1.replay?signature=download-signature";
    r.Replay.Match.MapName = "Stadium_P";
    r.Replay.Match.Team0Score = 1;
    r.Replay.Match.Team1Score = 3;
    r.Replay.Match.Mutators = {"BallType=Puck"};
    // Bob() already added Bob; the loop adds him again with ratings, so without clearing he would
    // be listed twice.
    r.Replay.Match.Players.clear();
    const char* const names[] = {"Bob", "Kestrel", "ember_drift", "nova_flare"};
    for (int i = 0; i < 4; ++i) {
        psyclient::MatchPlayer p;
        p.PlayerID = i == 0 ? "Epic|bob|0" : "Steam|" + std::to_string(7650 + i) + "|0";
        p.PlayerName = names[i];
        // Teams alternate 0, 1, 0, 1, which puts Bob on team 0 here, the losing side, unlike in
        // Bob().
        p.LastTeam = i % 2;
        p.Score = 100 * (i + 1);
        // The fractions are exact in binary, so values survive the trip through JSON and can be
        // compared for equality. Kestrel, at i = 1, gets PrevMu 29.75 + 1 = 30.75.
        p.Skills = psyclient::MatchSkills{.Mu = 30.5 + i,
                                          .Sigma = 2.5,
                                          .Tier = 14,
                                          .Division = 2,
                                          .PrevMu = 29.75 + i,
                                          .PrevSigma = 2.625,
                                          .PrevTier = 14,
                                          .PrevDivision = 1,
                                          .Valid = true};
        r.Replay.Match.Players.push_back(p);
    }
    return r;
}

// Keeps the order of sending, so one comparison with a list checks number, names and order of the
// parts.
std::vector<std::string> PartNames(const RecordedRequest& request)
{
    std::vector<std::string> names;
    for (const auto& part : request.parts) {
        names.push_back(part.name);
    }
    return names;
}

TEST_F(WebsiteTest, BallchasingUploadCarriesTheMatchRecordAsJSON)
{
    server.Override("POST", "/api/v2/upload", FakeReply{.status = 201, .body = R"({"id":"abc"})"});
    server.Override("PATCH", "/api/replays/abc", FakeReply{.status = 200});
    LogCapture logs;
    const ReplayUpload replay = BobWithRatings();
    // SendMatchData is left alone, so the second part also shows that the switch is on by default.
    Website web(Web([](auto& c) { c.Name = "Ballchasing"; }), options);
    ASSERT_TRUE(web.UploadReplay(source, replay));

    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(PartNames(posts[0]), (std::vector<std::string>{"file", "match"}));
    EXPECT_EQ(posts[0].parts[0].content, "replay bytes \x01\x02");
    const auto& match = posts[0].parts[1];
    EXPECT_EQ(match.contentType, "application/json");
    // Without a file name the record arrives as a plain form field, not as a second file.
    EXPECT_EQ(match.filename, "");
    // Compact, in the service's own member names and order.
    EXPECT_EQ(match.content, EncodeJSON(nlohmann::ordered_json(replay.Replay.Match)));
    EXPECT_EQ(match.content.find('\n'), std::string::npos);

    const auto record = nlohmann::json::parse(match.content);
    EXPECT_EQ(record["MatchGUID"], "G1");
    EXPECT_EQ(record["Playlist"], 11);
    EXPECT_EQ(record["Team1Score"], 3);
    ASSERT_EQ(record["Players"].size(), 4u);
    for (const auto& player : record["Players"]) {
        SCOPED_TRACE(player["PlayerName"].get<std::string>());
        ASSERT_TRUE(player["Skills"].is_object());
        for (const char* key : {"Mu", "Sigma", "Tier", "Division", "PrevMu", "PrevSigma", "PrevTier", "PrevDivision"}) {
            EXPECT_TRUE(player["Skills"][key].is_number()) << key;
        }
        // The struct's `Valid` is called "bValid" in the encoded record.
        EXPECT_EQ(player["Skills"]["bValid"], true);
    }
    EXPECT_EQ(record["Players"][1]["PlayerName"], "Kestrel");
    EXPECT_EQ(record["Players"][1]["Skills"]["PrevMu"], 30.75);
    psyclient::Match decoded;
    // Decoding and comparing the whole match catches a field that is dropped or renamed in one
    // direction, which the single checks above could miss.
    ASSERT_TRUE(psyclient::FromJSON(record, decoded));
    EXPECT_EQ(decoded, replay.Replay.Match) << "the service reads back the very record";

    // Nothing of the entry around the match, nothing secret, and only the size in the log.
    for (const char* secret : {"ReplayUrl", "download-signature", "secret-token"}) {
        EXPECT_EQ(match.content.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(logs.Contains("msg=\"Upload carries the match record\"")) << logs.Text();
    EXPECT_TRUE(logs.Contains("bytes=" + std::to_string(match.content.size()))) << logs.Text();
    // One sample each of a player name, the match id, the map and a mutator; the log may tell the
    // record's size but none of these.
    for (const char* content : {"Kestrel", "G1", "Stadium_P", "BallType"}) {
        EXPECT_FALSE(logs.Contains(content)) << content << " in " << logs.Text();
    }
    EXPECT_EQ(server.CountOf("PATCH", "/api/replays/abc"), 1u) << "the title is still set";
}

TEST_F(WebsiteTest, OnlyBallchasingWithTheSwitchOnSendsAMatchRecordThatFits)
{
    // A mutator text that makes the encoded record exactly `bytes` long.
    auto sized = [](size_t bytes) {
        ReplayUpload replay = BobWithRatings();
        // Measures the record with one empty mutator, so the quotes are already counted and each
        // added "m", which needs no escaping, is exactly one byte. With a base of 1000 bytes, 64
        // KiB would take 64536 letters.
        replay.Replay.Match.Mutators = {""};
        const size_t base = EncodeJSON(nlohmann::ordered_json(replay.Replay.Match)).size();
        // `bytes` must not be smaller than the base: the subtraction is unsigned and would wrap
        // round to a huge length.
        replay.Replay.Match.Mutators = {std::string(bytes - base, 'm')};
        EXPECT_EQ(EncodeJSON(nlohmann::ordered_json(replay.Replay.Match)).size(), bytes);
        return replay;
    };
    struct Row
    {
        const char* name;
        std::string storageName;
        bool sendMatchData;
        ReplayUpload replay;
        std::vector<std::string> parts;
        // True just where the size is what keeps the record out. A switched-off setting or another
        // storage name leaves it out without this log line.
        bool leftOutLine;
    };
    const std::vector<std::string> both = {"file", "match"};
    const std::vector<std::string> fileOnly = {"file"};
    // The limit is inclusive: 65536 bytes still go along, 65537 do not, and the replay is uploaded
    // either way. The storage name is compared with case, so "ballchasing" counts as any other
    // service.
    const Row rows[] = {
        {"ballchasing", "Ballchasing", true, BobWithRatings(), both, false},
        {"switched off", "Ballchasing", false, BobWithRatings(), fileOnly, false},
        {"another web storage", "Service", true, BobWithRatings(), fileOnly, false},
        {"differently cased name", "ballchasing", true, BobWithRatings(), fileOnly, false},
        {"record of exactly 64 KiB", "Ballchasing", true, sized(64 * 1024), both, false},
        {"record one byte over", "Ballchasing", true, sized(64 * 1024 + 1), fileOnly, true},
    };
    server.Override("POST", "/api/v2/upload", FakeReply{.status = 201, .body = R"({"id":"abc"})"});
    server.Override("PATCH", "/api/replays/abc", FakeReply{.status = 200});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.ClearRequests();
        // Created anew for each row, so a line logged for one row cannot satisfy or spoil the
        // check of another.
        LogCapture logs;
        Website web(Web([&](auto& c) {
                        c.Name = row.storageName;
                        c.SendMatchData = row.sendMatchData;
                    }),
                    options);
        ASSERT_TRUE(web.UploadReplay(source, row.replay));
        ASSERT_EQ(Posts().size(), 1u);
        EXPECT_EQ(PartNames(Posts()[0]), row.parts);
        EXPECT_EQ(logs.Contains("msg=\"Match record too large for the upload, sent without it\""), row.leftOutLine)
            << logs.Text();
        if (row.leftOutLine) {
            EXPECT_TRUE(logs.Contains("level=DEBUG")) << logs.Text();
            EXPECT_TRUE(logs.Contains("bytes=65537")) << logs.Text();
            EXPECT_FALSE(logs.Contains("mmmm")) << "the record itself is never logged";
        }
    }
}

// The replay is already stored when the title is set, so whatever goes wrong from there on is
// logged while the upload still reports success.
TEST_F(WebsiteTest, TitleRulesForOtherNamesAndReplies)
{
    struct Row
    {
        const char* name;
        std::string storageName;
        std::string reply;
        // PATCH requests expected; together with the one upload they must make up the whole
        // traffic of the row.
        size_t patches;
        // Null where the row makes no claim about this log text.
        const char* log;
        const char* reason; // a part of the logged error, when there is one
    };
    constexpr const char* kNoId = "Upload successful but failed to parse response id";
    // An id is usable only as a non-empty string in a JSON object that parses completely. The
    // overflow row has a good id, yet one bad number elsewhere spoils the whole reply and no title
    // is sent. The 100000 nested brackets must end in an ordinary error, not in exhausted stack.
    const Row rows[] = {
        {"differently cased name", "ballchasing", R"({"id":"abc"})", 0, nullptr, nullptr},
        {"no id", "Ballchasing", R"({"other":1})", 0, kNoId, "the reply has no replay id"},
        {"empty id", "Ballchasing", R"({"id":""})", 0, kNoId, "the reply has no replay id"},
        {"not JSON", "Ballchasing", "<html>", 0, kNoId, "parse error at line 1, column 1"},
        {"not an object", "Ballchasing", R"(["abc"])", 0, kNoId, "the reply is not a JSON object"},
        {"number id", "Ballchasing", R"({"id":5})", 0, kNoId, "the reply has no replay id"},
        // The error names the fault without quoting the reply.
        {"overflowing number", "Ballchasing", R"({"id":"abc","n":987654e999})", 0, kNoId, "number overflow"},
        {"nested too deep", "Ballchasing", std::string(100000, '[') + std::string(100000, ']'), 0, kNoId, "deeper"},
        {"patch refused", "Ballchasing", R"({"id":"abc"})", 1, "Upload successful but patch failed", nullptr},
    };
    // Refuses the title for the one usable id in the table. Just the last row gets this far.
    server.Override("PATCH", "/api/replays/abc", FakeReply{.status = 403, .body = "no"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.ClearRequests();
        server.Override("POST", "/api/v2/upload", FakeReply{.status = 201, .body = row.reply});
        LogCapture logs;
        Website web(Web([&](auto& c) { c.Name = row.storageName; }), options);
        ASSERT_TRUE(web.UploadReplay(source, Bob())) << "title failures never fail the upload";
        EXPECT_EQ(server.CountOf("PATCH", "/api/replays/abc"), row.patches);
        EXPECT_EQ(server.Requests().size(), 1 + row.patches);
        if (row.log != nullptr) {
            EXPECT_TRUE(logs.Contains(row.log)) << logs.Text();
        }
        if (row.reason != nullptr) {
            EXPECT_TRUE(logs.Contains(row.reason)) << logs.Text();
        }
        // Checked for every row: neither digits quoted from the reply nor the "json.exception" tag
        // that nlohmann puts into its messages may reach the log.
        EXPECT_FALSE(logs.Contains("987654")) << logs.Text();
        EXPECT_FALSE(logs.Contains("json.exception")) << logs.Text();
    }
}

TEST_F(WebsiteTest, WaitsOutARateLimitAndSendsAgain)
{
    int calls = 0;
    // The first call is told to wait one second, later ones succeed. The handler refers to the
    // local `calls`, so requests have to be made while the test body is still running.
    server.Override("POST", "/api/v2/upload", [&calls](const RecordedRequest&) {
        return ++calls == 1 ? FakeReply{.status = 429, .body = "slow down", .headers = {{"Retry-After", "1"}}}
                            : FakeReply{.status = 201};
    });
    LogCapture logs;
    Website web(Web(), options);
    ASSERT_TRUE(web.UploadReplay(source, Bob()));
    EXPECT_EQ(Posts().size(), 2u);
    EXPECT_EQ(waits, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});
    EXPECT_TRUE(logs.Contains("level=INFO msg=\"Upload rate limited, waiting before sending again\"")) << logs.Text();
    // The second attempt must carry the complete file again; a body already read to its end by the
    // first attempt would arrive empty.
    EXPECT_EQ(Posts()[1].parts.at(0).content, "replay bytes \x01\x02");
}

TEST_F(WebsiteTest, GivesUpAfterThreeRateLimitRetries)
{
    // One set per answer: 999 seconds is cut to 60, while a missing header and the unreadable
    // "soon" both fall back to 10. The 2 belongs to the fourth answer, after which there is no
    // further wait, so it does not appear in `waits`.
    const std::vector<std::vector<std::pair<std::string, std::string>>> headers = {
        {{"Retry-After", "999"}}, {}, {{"Retry-After", "soon"}}, {{"Retry-After", "2"}}};
    int calls = 0;
    server.Override("POST", "/api/v2/upload", [&](const RecordedRequest&) {
        return FakeReply{.status = 429, .body = "slow", .headers = headers[static_cast<size_t>(calls++ % 4)]};
    });
    Website web(Web(), options);
    const auto result = web.UploadReplay(source, Bob());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "Upload failed: 429 Too Many Requests\nslow");
    // One first attempt plus three retries, which is why there are four requests but three waits.
    EXPECT_EQ(Posts().size(), 4u);
    EXPECT_EQ(waits,
              (std::vector<std::chrono::seconds>{
                  std::chrono::seconds(60), std::chrono::seconds(10), std::chrono::seconds(10)}));
}

// A predefined storage names the setting to fill in, built from its own name as in "Zandor" +
// "ServiceHost"; a storage the user added gets a general text.
TEST_F(WebsiteTest, EmptyAddressNamesTheMissingSetting)
{
    struct Row
    {
        const char* name;
        std::string storageName;
        bool predefined;
        const char* text;
    };
    const Row rows[] = {
        {"zandor", "Zandor", true, "ZandorServiceHost is not configured"},
        {"ballchasing", "Ballchasing", true, "BallchasingServiceHost is not configured"},
        {"own storage", "Mine", false, "the storage's URL is not configured"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Website web(Web([&](auto& c) {
                        c.Name = row.storageName;
                        c.IsPredefined = row.predefined;
                        c.URL.clear();
                    }),
                    options);
        // Ready() finds the fault without an upload, and UploadReplay must then fail with the same
        // words. The error kind lets callers recognise a missing setting without comparing text.
        const auto ready = web.Ready();
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error().Text(), row.text);
        EXPECT_TRUE(ready.error().Is(uploaderr::kNotConfigured));
        const auto upload = web.UploadReplay(source, Bob());
        ASSERT_FALSE(upload);
        EXPECT_EQ(upload.error().Text(), row.text);
    }
}

// The file is opened before anything is sent, so the server sees no request at all.
TEST_F(WebsiteTest, MissingFileIsReported)
{
    Website web(Web(), options);
    const auto result = web.UploadReplay(dir / "missing.replay", Bob());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Text().starts_with("Failed to open file: ")) << result.error().Text();
    EXPECT_TRUE(server.Requests().empty());
}

// ---- download ----

TEST_F(StorageTest, DownloadsIntoAPrivateTemporaryReplayFile)
{
    FakeHttpServer server;
    server.Override(
        "GET", "/r/1.replay", FakeReply{.status = 200, .body = "bytes", .contentType = "application/octet-stream"});
    // Declared outside the inner block so that the path can still be checked after the object
    // owning the file has been destroyed.
    std::string path;
    {
        auto file = downloadFile(server.BaseURL() + "/r/1.replay", {}, dir / "");
        ASSERT_TRUE(file) << file.error().Text();
        path = file->Path();
        EXPECT_TRUE(path.ends_with(".replay"));
        // The file has to be created directly in the folder passed in, not in the system's
        // temporary folder.
        EXPECT_EQ(fs::path(path).parent_path(), dir.Path());
        EXPECT_EQ(ReadFile(path), "bytes");
        struct stat st
        {
        };
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fs::exists(path)) << "the file goes with its owner";
}

TEST_F(StorageTest, FailedDownloadsLeaveNoFile)
{
    FakeHttpServer server;
    server.Override("GET", "/r/gone.replay", FakeReply{.status = 404, .body = "nope"});
    // A folder of its own, because the fixture's folder already holds src.replay and could not be
    // expected to be empty.
    const std::string folder = dir / "tmp";
    fs::create_directories(folder);
    auto notFound = downloadFile(server.BaseURL() + "/r/gone.replay", {}, folder);
    ASSERT_FALSE(notFound);
    // The error gives the status alone; the reply's body "nope" is not part of it, unlike in
    // upload errors.
    EXPECT_EQ(notFound.error().Text(), "failed to download: 404 Not Found");
    EXPECT_EQ(EntriesIn(folder), 0u);

    // The port is noted before the server stops. Nothing listens there afterwards, so the second
    // download fails while connecting, without any HTTP reply, and must leave the folder just as
    // empty.
    const int closedPort = server.Port();
    server.Stop();
    auto refused = downloadFile("http://127.0.0.1:" + std::to_string(closedPort) + "/r/1.replay", {}, folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(EntriesIn(folder), 0u);
}

} // namespace
} // namespace orbisend::upload
