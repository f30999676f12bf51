// The sandbox executable against the program's own service clients: every outside service answers the
// requests the program really sends, and a request that breaks a protocol is refused and recorded.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/config/storage_config.h"
#include "core/psyclient/deadline.h"
#include "core/psyclient/egs.h"
#include "core/psyclient/http_client.h"
#include "core/psyclient/psynet.h"
#include "core/psyclient/psynet_rpc.h"
#include "core/shell/updater.h"
#include "core/upload/download.h"
#include "core/upload/website.h"
#include "e2e/sandbox_client_fixture.h"
#include "support/fake_http.h"
#include "support/sandbox_process.h"
#include "support/test_support.h"

namespace orbisend {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class SandboxTest : public e2e::SandboxClientFixture
{
protected:
    std::vector<std::string> violations() const
    {
        // Asks the sandbox anew on each call, so a caller can compare the list before and after a
        // request.
        return sandbox->Record()["violations"].get<std::vector<std::string>>();
    }

    struct Replay
    {
        std::string guid;
        upload::TempReplayFile file;
    };

    // The player's replays, fetched as the program does after a sign-in, by match GUID.
    void fetchReplays()
    {
        std::vector<psyclient::MatchEntry> history;
        // fetchHistory reports through fatal failures, which leave only the function they occur
        // in. Callers of fetchReplays wrap it the same way, or the test would go on without files.
        ASSERT_NO_FATAL_FAILURE(fetchHistory(history));
        for (const psyclient::MatchEntry& entry : history) {
            auto file = upload::downloadFile(entry.ReplayUrl, {}, dir.Path().string());
            ASSERT_TRUE(file) << file.error().Text();
            // The file is moved into the fixture, which keeps it until the test ends. The order is
            // that of the history, so replays[0] belongs to its first entry.
            replays.push_back({entry.Match.MatchGUID, std::move(*file)});
        }
    }

    // Finds a downloaded file by match GUID, for tests that take their GUIDs from /control/world
    // and should not depend on the order of the history. The result is a reference and lasts no
    // longer than the entry in `replays`.
    const std::string& replayOf(const std::string& guid) const
    {
        for (const Replay& r : replays) {
            if (r.guid == guid) {
                return r.file.Path();
            }
        }
        // ASSERT macros need a function that returns void, so an unknown GUID throws instead;
        // GoogleTest reports an escaped exception as a failure of the test.
        throw std::out_of_range("no replay of " + guid);
    }

    std::string apiOf(const std::string& service) const
    {
        // Any name but "zandor" gives the ballchasing address. Together with postReplay the paths
        // come to /zandor/api/upload and /api/v2/upload.
        return service == "zandor" ? config::ServiceBaseURL(services.ZandorServiceHost) + "/zandor/api"
                                   : services.BallchasingServiceHost + "/api";
    }

    // An upload as the program sends it: the replay as the one part "file", the key where the service needs one.
    psyclient::HttpResponse postReplay(const std::string& service, const std::string& path) const
    {
        psyclient::HttpRequest request{.method = "POST",
                                       .url = apiOf(service) + (service == "zandor" ? "/upload" : "/v2/upload")};
        if (service == "ballchasing") {
            request.headers.emplace_back("Authorization", apiKey);
        }
        // The name sent is rebuilt from the path's last component: a file at /tmp/a/abc.replay is
        // sent as "abc.replay", without its directory.
        request.multipart.push_back({.name = "file",
                                     .filename = fs::path(path).stem().string() + ".replay",
                                     .contentType = "application/octet-stream",
                                     .filePath = path});
        return send(request);
    }

    psyclient::HttpResponse ping(const std::string& key) const
    {
        // The key is a parameter so that a test can also send a wrong one. It is the whole header
        // value, with no scheme in front.
        return send({.url = apiOf("ballchasing") + "/", .headers = {{"Authorization", key}}});
    }

    psyclient::HttpResponse control(const std::string& path, const std::string& body) const
    {
        // The control address comes from the environment the sandbox printed. The response is
        // returned unchecked, because a refused setting is one of the things tested.
        return send({.method = "POST",
                     .url = sandbox->Var("ORBISEND_SANDBOX_CONTROL") + path,
                     .headers = {{"Content-Type", "text/plain"}},
                     .body = body});
    }

    bool logged(const std::string& text) const
    {
        // Kept in a local so that begin() and end() belong to the same document; two calls to
        // Record() would give iterators of two different ones.
        const json record = sandbox->Record();
        return std::any_of(record["log"].begin(), record["log"].end(), [&](const json& line) {
            return line.get<std::string>().find(text) != std::string::npos;
        });
    }

    // Empty until fetchReplays has run. That method appends, so a second call in one test would
    // list the replays twice.
    std::vector<Replay> replays;
};

std::string fileText(const std::string& path) { return testing::ReadFile(path); }

// Walks sign-in, history, download, upload and update check in one sandbox session. The record is
// compared with exact counts at the end, so a further request of a counted kind, such as a second
// profile query, changes what has to be expected there.
TEST_F(SandboxTest, ServesTheWholeRoadOfAnUploadToTheProgramsClients)
{
    start({"--matches", "3"});
    const json world = sandbox->Get("/control/world");

    // Sign-in page, then the code page its form leads to, as a browser sees them.
    psyclient::EGS egs(services);
    auto url = egs.GetAuthURL();
    ASSERT_TRUE(url) << url.error().Text();
    auto page = send({.url = *url});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"sign-in\""), std::string::npos);
    psyclient::EOSTokenResponse eos;
    ASSERT_NO_FATAL_FAILURE(signIn(egs, eos));
    // The refreshed token, not the first one, signs in to PsyNet below, so the refresh is shown to
    // give a token that works.
    auto refreshed = egs.RefreshEOSToken(eos.RefreshToken);
    ASSERT_TRUE(refreshed) << refreshed.error().Text();

    // PsyNet: the signed authentication, then the channel.
    psyclient::PsyNet psynet(services);
    auto rpc = psynet.AuthPlayer(refreshed->AccessToken, refreshed->AccountID, "");
    ASSERT_TRUE(rpc) << rpc.error().Text();
    auto history = (*rpc)->GetMatchHistory(psyclient::Deadline::After(std::chrono::seconds(15)));
    ASSERT_TRUE(history) << history.error().Text();
    ASSERT_EQ(history->size(), 3u);
    auto profiles = (*rpc)->GetProfiles(psyclient::Deadline::After(std::chrono::seconds(15)),
                                        {psyclient::PlayerID(world["player_id"].get<std::string>())});
    ASSERT_TRUE(profiles) << profiles.error().Text();
    ASSERT_EQ(profiles->size(), 1u);
    EXPECT_EQ((*profiles)[0].PlayerName, world["player_name"]);
    EXPECT_TRUE((*rpc)->Close());

    // One replay downloaded and stored in both web services, the second time as a duplicate.
    const psyclient::MatchEntry& entry = history->front();
    auto file = upload::downloadFile(entry.ReplayUrl, {}, dir.Path().string());
    ASSERT_TRUE(file) << file.error().Text();
    const auto predefined = config::MakePredefinedStorages(dir.Path().string(), services);
    auto ballchasing = std::make_shared<config::StorageConfig>(predefined.Ballchasing);
    ballchasing->SendReplay = true;
    ballchasing->Token = world["ballchasing_token"];
    const upload::ReplayUpload replay{.PlayerName = "Tarvik", .PlayerID = "", .Replay = entry};
    for (const config::StoragePtr& storage :
         {config::StoragePtr(std::make_shared<config::StorageConfig>(predefined.Zandor)),
          config::StoragePtr(ballchasing)}) {
        SCOPED_TRACE(storage->Name);
        upload::Website website(storage,
                                upload::StorageOptions{.waitBeforeRetry = [](std::chrono::seconds) { return true; }});
        // The first pass meets the 429 and then a 201, the second a 409. Both must succeed, so
        // UploadReplay has to treat a replay the service already holds as stored.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto stored = website.UploadReplay(file->Path(), replay);
            EXPECT_TRUE(stored) << stored.error().Text();
        }
    }

    // The update service offers nothing by default.
    shell::UpdaterOptions updateOptions;
    updateOptions.ServiceBase = config::ServiceBaseURL(services.UpdateServiceHost);
    shell::Updater updater(updateOptions);
    auto newer = updater.CheckForUpdate("1.3.0");
    // Two questions in turn: `newer` itself tells whether the check worked, *newer whether there
    // is a newer build. A failed check must not pass for "nothing new".
    ASSERT_TRUE(newer) << newer.error().Text();
    EXPECT_FALSE(*newer);

    const json record = sandbox->Record();
    EXPECT_EQ(record["violations"], json::array());
    // The one code page is the one signIn opened; the sign-in page requested before it is not
    // counted here.
    EXPECT_EQ(record["epic"]["code_pages"], 1);
    EXPECT_EQ(record["psynet"]["auth_calls"], 1);
    // Two plain strings in braces make a JSON array, so this compares the order of the requests as
    // well. The query check below holds a name and value pair instead, which makes an object.
    EXPECT_EQ(record["psynet"]["channel_requests"], json({"Matches/GetMatchHistory v1", "Players/GetProfile v1"}));
    // One download, although the file is uploaded twice to each of the two services.
    EXPECT_EQ(record["replays"]["downloads"], json::array({entry.Match.MatchGUID}));
    EXPECT_EQ(record["update"]["checks"], 1);
    for (const char* service : {"zandor", "ballchasing"}) {
        SCOPED_TRACE(service);
        const json& web = record[service];
        // Each service keeps its own limit. The 429 is counted here and not among "uploads", which
        // is why two entries are expected after three requests.
        EXPECT_EQ(web["rate_limited"], 1) << "the first upload of a session is answered 429";
        ASSERT_EQ(web["uploads"].size(), 2u);
        EXPECT_EQ(web["uploads"][0]["status"], 201);
        EXPECT_EQ(web["uploads"][1]["status"], 409);
        EXPECT_EQ(web["uploads"][0]["guid"], entry.Match.MatchGUID);
    }
    const std::string fileName = record["ballchasing"]["uploads"][0]["filename"];
    EXPECT_EQ(record["ballchasing"]["uploads"][0]["query"], json({{"visibility", "public"}}));
    EXPECT_EQ(record["ballchasing"]["titles"].size(), 1u);
    // The title is the uploaded file's name up to its last dot, so "abc.replay" gives "abc". A
    // single title after two uploads shows that the duplicate added none.
    EXPECT_EQ(record["ballchasing"]["titles"].begin().value(), fileName.substr(0, fileName.rfind('.')));
    EXPECT_EQ(record["zandor"]["titles"], json::object());
}

TEST_F(SandboxTest, RefusesAndRecordsRequestsThatBreakAProtocol)
{
    start();
    // Sent in the Epic rows that test something else, so that the user agent is not what gets them
    // refused.
    const std::string ua(psyclient::kEGSUserAgent);
    const std::string form = "application/x-www-form-urlencoded";
    const std::string launcherBasic =
        "Basic MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY6ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";
    struct Row
    {
        const char* name;
        psyclient::HttpRequest request;
        long status;
        // Only the start is compared, which leaves the details free: the PsyNet row asks for no
        // more than "psynet: ".
        const char* violation; // the start of the recorded breach
    };
    const std::string epic = services.EpicOnlineServicesBase;
    const std::vector<Row> rows = {
        {"launcher token without the launcher's user agent",
         {.method = "POST",
          .url = services.EpicAccountServiceHost + "/account/api/oauth/token",
          .headers = {{"Content-Type", form}, {"Authorization", launcherBasic}},
          .body = "grant_type=authorization_code&code=x&token_type=eg1"},
         400,
         "epic: launcher token request: User-Agent"},
        {"EOS token without the basic_profile scope",
         {.method = "POST",
          .url = epic + "/epic/oauth/v2/token",
          .headers = {{"Content-Type", form}, {"User-Agent", ua}},
          .body = "grant_type=refresh_token&refresh_token=x"},
         400,
         "epic: EOS token request without scope"},
        {"device authorization with credentials",
         {.method = "POST",
          .url = epic + "/epic/oauth/v2/deviceAuthorization",
          .headers = {{"Content-Type", form}, {"User-Agent", ua}, {"Authorization", "Basic eDp5"}},
          .body = "client_id=" + services.EosClientId},
         400,
         "epic: device authorization carries"},
        {"sign-in page for another site",
         {.url = services.EpicWebsiteBase + "/id/login?redirectUrl=https%3A%2F%2Fexample.invalid%2F"},
         400,
         "epic: sign-in page asked"},
        {"PsyNet authentication with a wrong signature",
         {.method = "POST",
          .url = services.PsyNetRpcBase + "/Auth/AuthPlayer/v2",
          .headers = {{"Content-Type", form},
                      {"PsyBuildID", "-1652286008"},
                      {"PsyEnvironment", "Prod"},
                      {"PsyRequestID", "PsyNetMessage_X_0"},
                      {"PsySig", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
          .body = "{}"},
         400,
         "psynet: "},
        {"upload that is not multipart",
         {.method = "POST",
          .url = config::ServiceBaseURL(services.ZandorServiceHost) + "/zandor/api/upload",
          .headers = {{"Content-Type", "application/octet-stream"}},
          .body = "bytes"},
         400,
         "zandor: upload with Content-Type"},
        {"update check without the system",
         {.url = config::ServiceBaseURL(services.UpdateServiceHost) + "/zandor/api/orbisend"},
         400,
         "update: check asked as"},
    };
    // Index of the first breach the current row can have caused. With one breach a row, the first
    // row checks entry 0 and sets this to 1, and the second checks entry 1. If a row records two,
    // the next one starts after both.
    size_t seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto res = send(row.request);
        EXPECT_EQ(res.status, row.status);
        const auto recorded = violations();
        // Must be fatal, because recorded[seen] does not exist if the request left no breach.
        ASSERT_GT(recorded.size(), seen) << "nothing recorded";
        EXPECT_TRUE(recorded[seen].starts_with(row.violation)) << recorded[seen];
        seen = recorded.size();
    }
    const json record = sandbox->Record();
    bool logged = false;
    for (const auto& line : record["log"]) {
        logged = logged || line.get<std::string>().find("PROTOCOL VIOLATION") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    // The same words must be in the log file on disk, which lies in the directory start() gave to
    // the sandbox.
    EXPECT_NE(fileText(dir / "sandbox/sandbox.log").find("PROTOCOL VIOLATION"), std::string::npos);
}

TEST_F(SandboxTest, DeviceSignInCompletesOnceThePersonApprovesTheCode)
{
    start({"--device-interval", "1", "--device-expires", "600"});
    // The interval is counted in units of 50 ms here, so that the sandbox's interval of 1 does not
    // cost a full second for each poll.
    psyclient::EGS egs(services, psyclient::EGSOptions{.intervalUnit = std::chrono::milliseconds(50)});
    auto device = egs.AuthenticateWithDevice();
    ASSERT_TRUE(device) << device.error().Text();
    EXPECT_EQ(device->VerificationURI, services.EpicWebsiteBase + "/activate");

    // Declared before the thread that writes it. If an ASSERT leaves the test early, the jthread's
    // destructor joins first, while this and the other captured objects still exist.
    std::optional<Result<psyclient::EOSTokenResponse>> token;
    std::jthread waiter([&] { token = egs.WaitForDeviceAuthorization(*device); });
    // Approving at once could beat the first poll, and the pending answer would go untested. The
    // log line proves that a poll has been answered before the code is entered.
    ASSERT_TRUE(testing::Eventually(
        [&] {
            const json record = sandbox->Record();
            for (const auto& line : record["log"]) {
                if (line.get<std::string>().find("device poll: waiting") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(20)))
        << "the program's polls are answered as pending before approval";

    // The person opens the activate page and enters a wrong code, then the right one.
    auto pageView = send({.url = device->VerificationURI});
    EXPECT_EQ(pageView.status, 200);
    EXPECT_NE(pageView.body.find("name=\"user_code\""), std::string::npos);
    const psyclient::HttpHeaders formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The wrong code is refused, and the waiting client must not be disturbed by it: the right
    // code, sent next, still completes the sign-in.
    EXPECT_EQ(
        send({.method = "POST", .url = device->VerificationURI, .headers = formType, .body = "user_code=NOPE"}).status,
        400);
    EXPECT_EQ(send({.method = "POST",
                    .url = device->VerificationURI,
                    .headers = formType,
                    .body = "user_code=" + device->UserCode})
                  .status,
              200);
    // The other thread writes `token`, so it may be read only after this join.
    waiter.join();
    ASSERT_TRUE(token.has_value());
    // Two layers: the optional says that the thread delivered a result, the Result inside it that
    // the sign-in succeeded.
    ASSERT_TRUE(*token) << token->error().Text();
    EXPECT_FALSE((*token)->AccessToken.empty());
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(SandboxTest, OffersTheGivenExecutableAsANewerBuild)
{
    const std::string offered = dir / "orbisend-next";
    // Copied before start(), since the sandbox gets the path as an argument.
    fs::copy_file("/bin/true", offered); // any executable of this computer stands for the next build
    start({"--offer-update", offered, "--update-version", "1.4.0"});
    const std::string target = dir / "orbisend";
    // The old content differs from the offered file, so the comparison at the end can hold only if
    // the target was really replaced.
    testing::WriteFile(target, "old build", fs::perms::owner_all);

    shell::UpdaterOptions updateOptions;
    updateOptions.ServiceBase = config::ServiceBaseURL(services.UpdateServiceHost);
    updateOptions.Target = target;
    shell::Updater updater(updateOptions);
    auto newer = updater.CheckForUpdate("1.3.0");
    ASSERT_TRUE(newer) << newer.error().Text();
    ASSERT_TRUE(*newer);
    // UpdateInfo is read only after the check has reported a newer build, and ApplyUpdate follows
    // the same successful check.
    EXPECT_EQ(updater.UpdateInfo->Version, "1.4.0");
    auto applied = updater.ApplyUpdate();
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(fileText(target), fileText(offered));
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(SandboxTest, WebServicesAnswerEachUploadWithTheLinkOrTheirOwnReason)
{
    // The options prepare three kinds of replay: matches[0] is held by the services from the
    // start, matches[1] is new to them and matches[2] is not valid.
    start({"--matches", "3", "--invalid-replay", "--already-stored"});
    const json world = sandbox->Get("/control/world");
    ASSERT_EQ(world["matches"].size(), 3u);
    EXPECT_EQ(world["matches"][0]["valid_replay"], true);
    EXPECT_EQ(world["matches"][1]["valid_replay"], true);
    ASSERT_EQ(world["matches"][2]["valid_replay"], false) << "the oldest match's replay is the invalid one";
    ASSERT_NO_FATAL_FAILURE(fetchReplays());
    const std::string held = world["matches"][0]["guid"]; // stored from elsewhere before the sandbox started
    const std::string fresh = world["matches"][1]["guid"];
    const std::string invalid = world["matches"][2]["guid"];

    for (const std::string service : {"zandor", "ballchasing"}) {
        SCOPED_TRACE(service);
        const std::string site =
            apiOf(service).substr(0, apiOf(service).find('/', std::string_view("https://").size()));
        // Returns the reply so that the caller can follow its link, which is why the checks inside
        // are EXPECTs. It compares the id with the one stored for `held`, so it does not suit
        // duplicates of other replays; the second upload of `fresh` is checked separately.
        auto expectDuplicate = [&](const psyclient::HttpResponse& res) {
            EXPECT_EQ(res.status, 409) << res.body;
            const json reply = json::parse(res.body);
            EXPECT_EQ(reply.at("error"), "duplicate replay");
            const std::string id = reply.at("id");
            EXPECT_EQ(reply.at("location"), site + "/replay/" + id);
            EXPECT_EQ(sandbox->Record()[service]["stored"][held], id);
            return reply;
        };

        // The first upload of a session waits out a rate limit; sent again, the replay the service already
        // holds is answered with its id and page.
        auto limited = postReplay(service, replayOf(held));
        EXPECT_EQ(limited.status, 429);
        EXPECT_EQ(limited.Header("Retry-After"), "1");
        // Sent straight after the 429 without waiting the second it names. The sandbox limits the
        // first upload only and does not measure the pause.
        const json heldReply = expectDuplicate(postReplay(service, replayOf(held)));
        EXPECT_EQ(send({.url = heldReply.at("location")}).status, 200);

        auto stored = postReplay(service, replayOf(fresh));
        ASSERT_EQ(stored.status, 201) << stored.body;
        const json created = json::parse(stored.body);
        const std::string id = created.at("id");
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(created.at("location"), site + "/replay/" + id);
        // The link leads to the replay's page, which a browser opens without the key.
        auto page = send({.url = created.at("location")});
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(fresh), std::string::npos);

        auto again = postReplay(service, replayOf(fresh));
        ASSERT_EQ(again.status, 409) << again.body;
        // The whole reply is compared: the duplicate must name the same id and page that the 201
        // gave.
        EXPECT_EQ(json::parse(again.body),
                  json({{"error", "duplicate replay"}, {"id", id}, {"location", site + "/replay/" + id}}));

        auto refused = postReplay(service, replayOf(invalid));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(json::parse(refused.body), json({{"error", "not a replay file"}}));

        json web = sandbox->Record()[service];
        std::vector<std::tuple<std::string, int, std::string>> uploads;
        for (const json& u : web["uploads"]) {
            // value() gives an empty string for entries without "error", so accepted and duplicate
            // uploads fit the same tuple as refused ones.
            uploads.emplace_back(u["guid"], u["status"], u.value("error", ""));
        }
        EXPECT_EQ(uploads,
                  (std::vector<std::tuple<std::string, int, std::string>>{
                      {held, 409, ""}, {fresh, 201, ""}, {fresh, 409, ""}, {invalid, 400, "not a replay file"}}));
        // The invalid replay must not appear here, though its upload is listed above with status
        // 400.
        EXPECT_EQ(web["stored"], json({{held, heldReply.at("id")}, {fresh, id}}));
        // One page opened for the held replay and one for the new one.
        EXPECT_EQ(web["replay_pages"], 2);
        EXPECT_EQ(web["quota"]["day"]["used"], 1) << "only the replay stored today counts";
        EXPECT_TRUE(logged(service + ": upload of " + invalid + " refused: not a replay file, 400"));
    }
    // Cutting the four characters of "/api" leaves the site's address. An id nobody was given is
    // answered 404, and that is no breach either.
    EXPECT_EQ(send({.url = apiOf("ballchasing").substr(0, apiOf("ballchasing").size() - 4) + "/replay/nope"}).status,
              404);
    EXPECT_EQ(violations(), std::vector<std::string>{}) << "a refused replay is the service's answer, not a breach";
}

TEST_F(SandboxTest, BallchasingCountsItsQuotaInThePingAndRefusesUploadsOverIt)
{
    // One upload a day and two a week: replays 0 and 1 fill the week on two different days, and
    // replay 2 is the one over it. A Retry-After of 0 goes with the session's first 429.
    start({"--matches", "3", "--ballchasing-quota", "1", "--ballchasing-week-quota", "2", "--retry-after", "0"});
    ASSERT_NO_FATAL_FAILURE(fetchReplays());
    ASSERT_EQ(replays.size(), 3u);
    auto quotaOf = [&] {
        auto answer = ping(apiKey);
        EXPECT_EQ(answer.status, 200);
        return json::parse(answer.body).at("quota");
    };

    auto first = ping(apiKey);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(json::parse(first.body),
              json({{"chaser", true},
                    {"name", "Tarvik"},
                    {"steam_id", "76561198000000042"},
                    {"type", "regular"},
                    {"quota", {{"day", {{"used", 0}, {"max", 1}}}, {"week", {{"used", 0}, {"max", 2}}}}}}));

    // The rate limit uses up no quota: the next upload is still taken, and the day then stands at
    // 1 of 1.
    EXPECT_EQ(postReplay("ballchasing", replays[0].file.Path()).status, 429) << "the session's rate limit";
    EXPECT_EQ(postReplay("ballchasing", replays[0].file.Path()).status, 201);
    EXPECT_EQ(quotaOf()["day"], json({{"used", 1}, {"max", 1}}));

    auto overDay = postReplay("ballchasing", replays[1].file.Path());
    EXPECT_EQ(overDay.status, 429);
    EXPECT_FALSE(overDay.Header("Retry-After")) << "a full quota is no rate limit to wait out";
    EXPECT_EQ(json::parse(overDay.body),
              json({{"error", "daily upload quota reached"}, {"window", "day"}, {"max_uploads", 1}}));
    // The check for a known replay comes before the quota, so this is 409 although the day is
    // full.
    EXPECT_EQ(postReplay("ballchasing", replays[0].file.Path()).status, 409)
        << "a replay the service has is answered as such whatever the quota";

    // A day later the day's quota is free again, until the week's is used up.
    EXPECT_EQ(control("/control/ballchasing/new-day", "").status, 200);
    // Only the day starts again at 0; the week keeps the upload of the day before.
    EXPECT_EQ(quotaOf(), json({{"day", {{"used", 0}, {"max", 1}}}, {"week", {{"used", 1}, {"max", 2}}}}));
    EXPECT_EQ(postReplay("ballchasing", replays[1].file.Path()).status, 201);
    // Without this second new day the day's quota would be full too, and the refusal would not
    // show that the week's limit works by itself.
    EXPECT_EQ(control("/control/ballchasing/new-day", "").status, 200);
    auto overWeek = postReplay("ballchasing", replays[2].file.Path());
    EXPECT_EQ(overWeek.status, 429);
    EXPECT_EQ(json::parse(overWeek.body),
              json({{"error", "weekly upload quota reached"}, {"window", "week"}, {"max_uploads", 2}}));

    json web = sandbox->Record()["ballchasing"];
    std::vector<std::pair<int, std::string>> uploads; // status, quota window
    for (const json& u : web["uploads"]) {
        uploads.emplace_back(u["status"], u.value("window", ""));
    }
    // In order: replay 0 stored, replay 1 over the day, replay 0 again, replay 1 stored, replay 2
    // over the week. Quota refusals are listed, while the session's rate limit is not.
    EXPECT_EQ(uploads,
              (std::vector<std::pair<int, std::string>>{{201, ""}, {429, "day"}, {409, ""}, {201, ""}, {429, "week"}}));
    EXPECT_EQ(web["quota_refused"], 2);
    // The day reads 0 because the only upload after the last new day was refused; the week counts
    // the two that were stored.
    EXPECT_EQ(web["quota"], json({{"day", {{"used", 0}, {"max", 1}}}, {"week", {{"used", 2}, {"max", 2}}}}));
    EXPECT_TRUE(
        logged("ballchasing: upload of " + replays[1].guid + " refused: daily upload quota reached (1 per day), 429"));
    EXPECT_TRUE(logged("ballchasing: a day passes"));
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(SandboxTest, BallchasingAnswersAsARestrictedAccountOrAnInvalidKeyWhenSwitched)
{
    start({"--matches", "1", "--ballchasing-mode", "restricted", "--retry-after", "0"});
    ASSERT_NO_FATAL_FAILURE(fetchReplays());
    ASSERT_EQ(replays.size(), 1u);
    const std::string& file = replays[0].file.Path();
    const json restricted = {{"error", "account restricted"}};
    const json invalidKey = {{"error", "invalid API key"}};

    // Pairs status and body so that one comparison covers both. The expected statuses are written
    // 403L and 401L to give both pairs the same type.
    auto answer = [](const psyclient::HttpResponse& res) { return std::pair{res.status, json::parse(res.body)}; };
    EXPECT_EQ(answer(ping(apiKey)), std::pair(403L, restricted));
    EXPECT_EQ(answer(postReplay("ballchasing", file)), std::pair(403L, restricted));

    // Sent with a line end, yet the mode is recorded below as plain "invalid-key", so the sandbox
    // strips it.
    auto switched = control("/control/ballchasing/mode", "invalid-key\n");
    EXPECT_EQ(switched.status, 200);
    EXPECT_EQ(answer(ping(apiKey)), std::pair(401L, invalidKey));
    EXPECT_EQ(answer(postReplay("ballchasing", file)), std::pair(401L, invalidKey));
    EXPECT_EQ(control("/control/ballchasing/mode", "sleepy").status, 400);
    EXPECT_EQ(sandbox->Record()["ballchasing"]["mode"], "invalid-key") << "an unknown mode changes nothing";

    EXPECT_EQ(control("/control/ballchasing/mode", "ok").status, 200);
    EXPECT_EQ(ping(apiKey).status, 200);
    EXPECT_EQ(answer(ping("not-the-key")), std::pair(401L, invalidKey)) << "a wrong key is refused in any mode";
    // The session's rate limit is still unspent here, since the two blocked uploads were answered
    // before it came into play.
    EXPECT_EQ(postReplay("ballchasing", file).status, 429);
    EXPECT_EQ(postReplay("ballchasing", file).status, 201);

    json web = sandbox->Record()["ballchasing"];
    EXPECT_EQ(web["mode"], "ok");
    std::vector<std::pair<std::string, int>> blocked;
    for (const json& b : web["blocked"]) {
        blocked.emplace_back(b["call"], b["status"]);
    }
    // Two calls in each of the two blocking modes. The ping with the wrong key in mode "ok" is
    // refused as well but does not belong in this list.
    EXPECT_EQ(blocked,
              (std::vector<std::pair<std::string, int>>{
                  {"GET /api/", 403}, {"POST /api/v2/upload", 403}, {"GET /api/", 401}, {"POST /api/v2/upload", 401}}));
    ASSERT_EQ(web["uploads"].size(), 1u) << "a blocked upload is not taken";
    EXPECT_EQ(web["uploads"][0]["status"], 201);
    EXPECT_TRUE(logged("ballchasing: account mode set to invalid-key by the control endpoint"));
    EXPECT_TRUE(logged("ballchasing: POST /api/v2/upload answered 403 account restricted"));
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

} // namespace
} // namespace orbisend
