#pragma once

#include <condition_variable>

// What the sandbox's service files share: the sandbox's state (Sandbox::Impl), the replay web services'
// state and the small helpers every service answers with. Each service sets itself up in its own file.

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support/fake_epic.h"
#include "support/fake_http.h"
#include "support/fake_psynet.h"
#include "support/test_tls.h"

namespace orbisend::sandbox {

using testing::FakeEpicServer;
using testing::FakeHttpServer;
using testing::FakePsyNet;
using testing::FakeReply;
using testing::RecordedRequest;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kPlayerName = "Tarvik";
inline constexpr const char* kReplayMagic = "ORBISEND-SANDBOX-REPLAY";
// The head of the one replay that is not a valid replay (--invalid-replay): the web services refuse it.
inline constexpr const char* kBrokenReplayMagic = "ORBISEND-SANDBOX-NOT-A-REPLAY";
inline constexpr auto kDay = std::chrono::hours(24);
inline constexpr auto kWeek = 7 * kDay;

FakeReply jsonReply(int status, const json& body);
FakeReply textReply(int status, std::string text);
FakeReply htmlReply(int status, std::string html);
std::string htmlEscape(std::string_view in);
std::string sha256Hex(std::string_view bytes);

// A small replay file whose bytes are fixed by the match: the web services recognise it on upload.
std::string replayBytes(const std::string& guid, const char* magic = kReplayMagic);
// The match GUID of a replay file the sandbox served, or nothing.
std::optional<std::string> replayGuid(const std::string& content, const char* magic = kReplayMagic);

// The player's skill rating before and after one match, as the service reports it ("Skills").
struct WorldRating
{
    double prevMu = 0;
    double mu = 0;
    int prevTier = 0;
    int prevDivision = 0;
    int tier = 0;
    int division = 0;
    bool valid = true;
};

struct WorldMatch
{
    std::string guid;
    long long timestamp = 0;
    int playlist = 0;
    bool won = false;
    bool validReplay = true;
    WorldRating rating{};
};

// The player's next match in `playlist` after `before` (the rating of the last one there; none: the
// player's start in that playlist): wins raise the rating, losses lower it, tiers and divisions follow.
WorldRating nextRating(int playlist, bool won, const std::optional<WorldRating>& before);

// One replay web service (the maker's or ballchasing): ping, multipart upload, title update.
struct WebService
{
    std::string name;
    std::string apiPath;    // "/zandor/api" or "/api"
    std::string uploadPath; // below apiPath
    bool needToken = false;
    bool renames = false;
    bool takesMatch = false; // accepts the match record as a second part, "match"
    std::unique_ptr<FakeHttpServer> server;

    bool down = false;
    bool sessionArmed = true;
    Clock::time_point lastRequest = Clock::now();
    std::map<std::string, std::string> idByGuid;
    std::map<std::string, std::string> titleById;
    std::map<std::string, std::string> fileById;
    json uploads = json::array();
    int pings = 0;
    int refused = 0;
    int rateLimited = 0;

    AccountMode mode = AccountMode::Ok;
    json blocked = json::array(); // calls answered 401/403 by the account mode
    int quotaDay = 1000;
    int quotaWeek = 7000;
    std::vector<Clock::time_point> accepted; // when each replay was stored, for the quota
    Clock::duration passed{};                // days the control endpoint let pass
    int quotaRefused = 0;
    int replayPages = 0;

    // Ballchasing's groups: each {"id", "name", "parent"}; list and create share one rate counter.
    bool groups = false;
    json groupList = json::array();
    int groupsMade = 0;
    int groupsRateLimited = 0;
    std::vector<Clock::time_point> groupCalls;
    // When each replay was stored: it is "pending" for a few seconds, then "ok".
    std::map<std::string, Clock::time_point> storedAt;

    std::string ReplayId(const std::string& guid) const
    {
        return sha256Hex(name + guid).substr(0, 8) + "-" + guid.substr(24);
    }

    // Replays stored in the last `window`, on the service's clock (moved on by the days let pass).
    int UsedWithin(Clock::duration window) const
    {
        const auto now = Clock::now() + passed;
        int n = 0;
        for (const auto& t : accepted) {
            n += now - t < window ? 1 : 0;
        }
        return n;
    }

    json Quota() const
    {
        return {{"day", {{"used", UsedWithin(kDay)}, {"max", quotaDay}}},
                {"week", {{"used", UsedWithin(kWeek)}, {"max", quotaWeek}}}};
    }
};

struct Sandbox::Impl
{
    explicit Impl(SandboxOptions o);

    SandboxOptions options;
    testing::TestTlsFiles tls;
    // The player's matches, newest first; guarded by mu (POST /control/new-match adds one).
    std::vector<WorldMatch> world;
    std::vector<WorldMatch> worldNow() const;
    // The match-history reply PsyNet gives for the player's `world`.
    json matchHistory(const std::vector<WorldMatch>& matches) const;
    // A won Ranked Doubles match played now that moves the player up a division; its GUID and rating.
    json addRankedMatch();

    mutable std::mutex mu;
    std::ofstream logFile;
    json logLines = json::array();
    json violations = json::array();
    std::set<std::string> issuedLauncherAccess;
    std::set<std::string> issuedEOSAccess;
    std::set<std::string> secrets;
    bool deviceApproved = false;
    // After /control/epic/sign-out-elsewhere, Epic refuses every refresh token but those it issued since
    // (a sign-in elsewhere ends this device's sign-in; a new sign-in here works again).
    bool refreshCutOff = false;
    std::set<std::string> refreshIssuedSinceCutOff;
    int signIns = 0;
    int authCalls = 0;
    json downloads = json::array();
    // Replay downloads wait while held (the control endpoint's hold), to keep a run busy.
    bool replaysHeld = false;
    int heldDownloads = 0;
    std::condition_variable replaysReleased;
    int updateChecks = 0;
    std::function<void()> onQuit;

    std::unique_ptr<FakeEpicServer> epic;
    std::unique_ptr<FakePsyNet> psynet;
    std::unique_ptr<FakeHttpServer> replays;
    WebService zandor;
    WebService ballchasing;
    std::unique_ptr<FakeHttpServer> update;
    std::unique_ptr<FakeHttpServer> control;

    void log(const std::string& service, const std::string& message);
    // A request that breaks the protocol: logged, recorded, and answered with `reply`.
    FakeReply violation(const std::string& service, const std::string& what, FakeReply reply);
    void remember(const std::string& secret);
    // The refusal of a refresh grant whose token the last cut-off ended, as Epic words it; none otherwise.
    std::optional<FakeReply> refreshRefusal(const std::map<std::string, std::string>& form);

    void setUpEpic();
    FakeReply epicError(int status, const std::string& code, const std::string& message);
    std::optional<std::string> epicBreach(const RecordedRequest& r, bool post);
    FakeReply loginPage(const RecordedRequest& r);
    FakeReply activatePage(const RecordedRequest& r);
    FakeReply tokenIssued(const std::string& service, FakeReply reply, bool eos);

    void setUpPsyNet();
    void setUpReplays();
    void holdReplays(bool hold);
    void setUpWebService(WebService& s);
    FakeReply webRequest(WebService& s, const RecordedRequest& r);
    FakeReply webUpload(WebService& s, const RecordedRequest& r);
    std::optional<std::string> matchBreach(const testing::ReceivedPart& part, const std::string& guid, json& summary);
    void narrateMatch(const WebService& s, const json& match);
    FakeReply webRename(WebService& s, const RecordedRequest& r, const std::string& id);
    FakeReply webGroups(WebService& s, const RecordedRequest& r);
    FakeReply webReplayStatus(WebService& s, const std::string& id);
    // The group a group upload token uploads into, made on its first use.
    std::string tokenGroup(WebService& s);
    FakeReply replayPage(WebService& s, const std::string& id);
    FakeReply setMode(WebService& s, const std::string& body);
    void setUpUpdate();
    void setUpControl();
    json record() const;
};

} // namespace orbisend::sandbox
