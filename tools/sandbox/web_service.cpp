/*
 * Answers the calls of a fake replay web service: pings, title updates, groups, replay status and
 * replay pages, with uploads handed to webUpload. webRequest receives each request, applies the
 * refusals that hold for the whole service (stopped, wrong token, account mode) and then picks a
 * handler by path and method. What webUpload stores is what the page, status and title handlers
 * look up. The handlers touch that state under mu and release it before they log. setMode stands
 * apart and changes the account mode that webRequest goes by.
 */
#include "sandbox_internal.h"

#include <algorithm>

namespace orbisend::sandbox {

namespace {

constexpr const char* kSteamId = "76561198000000042";

} // namespace

// The handler keeps a reference to s, so the WebService must stay alive and at the same address
// for as long as its server answers requests.
void Sandbox::Impl::setUpWebService(WebService& s)
{
    s.server = std::make_unique<FakeHttpServer>(FakeHttpServer::Tls{tls.serverCert, tls.serverKey});
    s.server->SetFallback([this, &s](const RecordedRequest& r) { return webRequest(s, r); });
}

FakeReply Sandbox::Impl::webRequest(WebService& s, const RecordedRequest& r)
{
    {
        std::lock_guard lock(mu);
        // Any request counts for the gap, pages and refused calls included. With a sessionGap of
        // 60, a request 61 seconds after the last one arms the session. It stays armed through
        // pings and other calls until webUpload answers one upload with 429 and clears it.
        if (Clock::now() - s.lastRequest > std::chrono::seconds(options.sessionGap)) {
            s.sessionArmed = true;
        }
        s.lastRequest = Clock::now();
        if (s.down) {
            ++s.refused;
        }
    }
    if (s.down) {
        log(s.name, "stopped: " + r.method + " " + r.path + " answered 503");
        return textReply(503, "service stopped by the sandbox's control endpoint");
    }
    // The service's web pages, where the link of a stored replay leads: a browser asks, with no key.
    if (r.method == "GET" && r.path.starts_with("/replay/")) {
        // This stands before the token and mode checks, so a page still opens while the account is
        // restricted. A stopped service does refuse it.
        return replayPage(s, r.path.substr(std::string_view("/replay/").size()));
    }
    if (r.method == "GET" && r.path == "/favicon.ico") {
        return textReply(404, "no icon");
    }
    // A group upload token ("g/" and the key) is taken by the upload alone.
    const std::string key = r.Header("Authorization").value_or("");
    // For a token abc the header must be exactly g/abc, and only a service with groups accepts
    // that form. On another service that needs a token, the same header fails the plain comparison
    // below and gets 401.
    const bool groupToken = s.groups && key == "g/" + options.ballchasingToken;
    if (groupToken && !(r.method == "POST" && r.path == s.apiPath + s.uploadPath)) {
        log(s.name, r.method + " " + r.path + " refused: a group upload token is for uploads only, 401");
        return jsonReply(401, {{"error", "invalid API key"}});
    }
    if (s.needToken && !groupToken && key != options.ballchasingToken) {
        log(s.name, r.method + " " + r.path + " refused: missing or wrong token, 401");
        return jsonReply(401, {{"error", "invalid API key"}});
    }
    AccountMode mode = AccountMode::Ok;
    {
        std::lock_guard lock(mu);
        mode = s.mode;
    }
    // The token was checked first, so s.blocked receives calls refused because of the mode and not
    // those with a wrong key.
    if (mode != AccountMode::Ok) {
        const bool restricted = mode == AccountMode::Restricted;
        const int status = restricted ? 403 : 401;
        const std::string error = restricted ? "account restricted" : "invalid API key";
        {
            std::lock_guard lock(mu);
            s.blocked.push_back({{"call", r.method + " " + r.path}, {"status", status}, {"error", error}});
        }
        log(s.name, r.method + " " + r.path + " answered " + std::to_string(status) + " " + error);
        return jsonReply(status, {{"error", error}});
    }
    if (r.method == "GET" && (r.path == s.apiPath + "/" || r.path == s.apiPath)) {
        json quota;
        {
            std::lock_guard lock(mu);
            ++s.pings;
            quota = s.Quota();
        }
        log(s.name,
            std::string("ping: ") + kPlayerName + ", regular, " + quota["day"]["used"].dump() + " of "
                + quota["day"]["max"].dump() + " uploads used today, " + quota["week"]["used"].dump() + " of "
                + quota["week"]["max"].dump() + " this week");
        return jsonReply(
            200,
            {{"chaser", true}, {"name", kPlayerName}, {"steam_id", kSteamId}, {"type", "regular"}, {"quota", quota}});
    }
    if (r.path == s.apiPath + s.uploadPath) {
        if (r.method != "POST") {
            return violation(s.name, r.method + " on the upload path", textReply(405, "POST only"));
        }
        return webUpload(s, r);
    }
    if (s.groups && r.path == s.apiPath + "/groups") {
        return webGroups(s, r);
    }
    const std::string replaysPrefix = s.apiPath + "/replays/";
    // Tested before the rename route, which shares the prefix: a service with both features
    // answers GET with a status here and leaves other methods to the check for PATCH below.
    if (s.groups && r.method == "GET" && r.path.starts_with(replaysPrefix)) {
        return webReplayStatus(s, r.path.substr(replaysPrefix.size()));
    }
    if (s.renames && r.path.starts_with(replaysPrefix)) {
        if (r.method != "PATCH") {
            return violation(s.name, r.method + " on a replay", textReply(405, "PATCH only"));
        }
        return webRename(s, r, r.path.substr(replaysPrefix.size()));
    }
    return violation(s.name, "unknown call " + r.method + " " + r.path, jsonReply(404, {{"error", "not found"}}));
}

// Sets the title that replayPage shows in place of the file name. The id must be one that
// webUpload has stored; on success the reply is 204 with neither body nor content type.
FakeReply Sandbox::Impl::webRename(WebService& s, const RecordedRequest& r, const std::string& id)
{
    if (r.Header("Content-Type") != "application/json") {
        return violation(s.name,
                         "title update with Content-Type \"" + r.Header("Content-Type").value_or("") + "\"",
                         jsonReply(400, {{"error", "JSON expected"}}));
    }
    std::string title;
    try {
        const json body = json::parse(r.body);
        // The body must hold title and nothing else: {"title": "Final"} passes, while a second key
        // or a numeric title does not. The throw sends a well-formed body of the wrong shape to
        // the same 400 as one that fails to parse.
        if (!body.is_object() || body.size() != 1 || !body.contains("title") || !body["title"].is_string()) {
            throw json::type_error::create(302, "title expected", nullptr);
        }
        title = body["title"].get<std::string>();
    } catch (const json::exception&) {
        return violation(s.name, "title update body is not {\"title\": text}", jsonReply(400, {{"error", "bad body"}}));
    }
    std::unique_lock lock(mu);
    bool known = false;
    for (const auto& [guid, storedId] : s.idByGuid) {
        known = known || storedId == id;
    }
    if (!known) {
        lock.unlock();
        log(s.name, "title update for unknown replay " + id + ": 404");
        return jsonReply(404, {{"error", "replay not found"}});
    }
    s.titleById[id] = title;
    lock.unlock();
    log(s.name, "title of " + id + " set to \"" + title + "\"");
    return FakeReply{.status = 204, .contentType = ""};
}

FakeReply Sandbox::Impl::webGroups(WebService& s, const RecordedRequest& r)
{
    // The lock spans the rate check, the search for duplicates and the insertion, so two equal
    // creations arriving together cannot both succeed. Each branch releases it by hand before it
    // logs or reports, and a new branch must do so too.
    std::unique_lock lock(mu);
    // 2 calls a second: a third within the second is turned away.
    const auto now = Clock::now();
    // With calls at 0.0 and 0.4 seconds, one at 0.9 finds two entries and gets 429; at 1.0 the
    // first entry is dropped and a call passes. Refused calls are not added, so retrying too early
    // does not lengthen the wait.
    std::erase_if(s.groupCalls, [&](Clock::time_point t) { return now - t >= std::chrono::seconds(1); });
    if (s.groupCalls.size() >= 2) {
        ++s.groupsRateLimited;
        lock.unlock();
        log(s.name, r.method + " " + r.path + ": over 2 group calls a second, 429, Retry-After 1");
        return FakeReply{.status = 429,
                         .body = json{{"error", "rate limit exceeded"}}.dump(),
                         .headers = {{"Retry-After", "1"}}};
    }
    s.groupCalls.push_back(now);
    const auto param = [&r](const char* name) {
        const auto it = r.query.find(name);
        return it == r.query.end() ? std::string() : it->second;
    };
    if (r.method == "GET") {
        if (param("creator") != "me") {
            lock.unlock();
            return violation(s.name, "group list without creator=me", jsonReply(400, {{"error", "creator expected"}}));
        }
        json list = json::array();
        for (const json& group : s.groupList) {
            // Without a group parameter the parent compared is empty, so just top-level groups are
            // listed. The name is matched as a substring, and a missing name matches whatever the
            // group is called.
            if (group["parent"] == param("group")
                && group["name"].get<std::string>().find(param("name")) != std::string::npos) {
                list.push_back({{"id", group["id"]}, {"name", group["name"]}});
            }
        }
        lock.unlock();
        log(s.name, "groups named \"" + param("name") + "\" listed: " + std::to_string(list.size()));
        return jsonReply(200, {{"list", list}});
    }
    if (r.method != "POST") {
        lock.unlock();
        return violation(s.name, r.method + " on the groups", textReply(405, "GET and POST only"));
    }
    json body;
    try {
        body = json::parse(r.body);
    } catch (const json::exception&) {
        lock.unlock();
        return violation(s.name, "group body is not JSON", jsonReply(400, {{"error", "bad body"}}));
    }
    // Absent fields read as empty text: a missing name fails the length check, and a missing
    // parent means a top-level group.
    const std::string name = body.value("name", "");
    const std::string parent = body.value("parent", "");
    if (name.size() < 3 || name.size() > 255 || body.value("player_identification", "") != "by-id"
        || body.value("team_identification", "") != "by-player-clusters") {
        lock.unlock();
        return violation(s.name, "group body " + body.dump(), jsonReply(400, {{"error", "bad group"}}));
    }
    for (const json& group : s.groupList) {
        if (group["name"] == name && group["parent"] == parent) {
            lock.unlock();
            log(s.name, "group \"" + name + "\" exists already: 400 duplicate name");
            return jsonReply(400, {{"error", "duplicate name"}});
        }
    }
    if (!parent.empty() && std::none_of(s.groupList.begin(), s.groupList.end(), [&](const json& g) {
            return g["id"] == parent;
        })) {
        lock.unlock();
        log(s.name, "group \"" + name + "\" under unknown parent " + parent + ": 400");
        return jsonReply(400, {{"error", "parent group not found"}});
    }
    // tokenGroup draws on the same counter, so the ids of the two do not collide: after grp-4 from
    // one, the next is grp-5 from either.
    const std::string id = "grp-" + std::to_string(++s.groupsMade);
    s.groupList.push_back({{"id", id}, {"name", name}, {"parent", parent}});
    lock.unlock();
    log(s.name, "group \"" + name + "\" created as " + id + (parent.empty() ? "" : " under " + parent));
    return jsonReply(201, {{"id", id}, {"link", s.server->BaseURL() + "/api/groups/" + id}});
}

// Returns the group that uploads with a group upload token land in, making it on first use. It
// takes no lock itself: the caller must hold mu, as webUpload does.
std::string Sandbox::Impl::tokenGroup(WebService& s)
{
    for (const json& group : s.groupList) {
        if (group["name"] == "Team (group token)" && group["parent"] == "") {
            return group["id"];
        }
    }
    const std::string id = "grp-" + std::to_string(++s.groupsMade);
    s.groupList.push_back({{"id", id}, {"name", "Team (group token)"}, {"parent", ""}});
    return id;
}

FakeReply Sandbox::Impl::webReplayStatus(WebService& s, const std::string& id)
{
    std::unique_lock lock(mu);
    const auto at = s.storedAt.find(id);
    if (at == s.storedAt.end()) {
        lock.unlock();
        log(s.name, "status of unknown replay " + id + ": 404");
        return jsonReply(404, {{"error", "replay not found"}});
    }
    // The status is worked out from storedAt on each call, with no stored flag to update. Asked
    // 2.9 seconds after the upload the replay is pending, at 3.0 it is ok.
    const bool pending = Clock::now() - at->second < std::chrono::seconds(3);
    lock.unlock();
    log(s.name, "status of " + id + ": " + (pending ? "pending" : "ok"));
    return jsonReply(200, {{"id", id}, {"status", pending ? "pending" : "ok"}});
}

FakeReply Sandbox::Impl::replayPage(WebService& s, const std::string& id)
{
    std::unique_lock lock(mu);
    std::string guid;
    for (const auto& [g, storedId] : s.idByGuid) {
        if (storedId == id) {
            guid = g;
            break;
        }
    }
    if (guid.empty()) {
        lock.unlock();
        log(s.name, "page of unknown replay " + id + ": 404");
        return htmlReply(404, "<!doctype html><html><body><h1>No such replay</h1></body></html>");
    }
    ++s.replayPages;
    // The entry exists, because webUpload fills idByGuid and fileById under one lock. File name
    // and title are copied before the unlock, since the maps may change once it is released.
    const std::string file = s.fileById[id];
    const auto title = s.titleById.find(id);
    const std::string name = title != s.titleById.end() ? title->second : file;
    lock.unlock();
    log(s.name, "page of replay " + id + " shown");
    return htmlReply(200,
                     "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(name) + " - Sandbox "
                         + htmlEscape(s.name) + R"(</title>
<style>body{font-family:sans-serif;max-width:36em;margin:4em auto}</style></head><body>
<h1>)" + htmlEscape(name) + "</h1>\n<p>Stored by the sandbox's "
                         + htmlEscape(s.name)
                         + " service. Nothing here left this machine.</p>\n<dl><dt>Replay id</dt><dd id=\"replay-id\">"
                         + htmlEscape(id) + "</dd><dt>Match GUID</dt><dd id=\"match-guid\">" + htmlEscape(guid)
                         + "</dd><dt>File</dt><dd>" + htmlEscape(file) + "</dd></dl></body></html>\n");
}

// Switches the account mode for later calls. A word that ParseAccountMode does not accept gets 400
// and leaves the old mode in place.
FakeReply Sandbox::Impl::setMode(WebService& s, const std::string& body)
{
    // curl -d sends the word as it is; a line break from a here-string or echo is forgiven.
    const size_t first = body.find_first_not_of(" \t\r\n");
    const size_t last = body.find_last_not_of(" \t\r\n");
    // For two spaces, "ok" and a line break, first is 2 and last is 3, giving substr(2, 2), which
    // is "ok". A blank body becomes empty text, as substr from npos would throw.
    const std::string text = first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
    const auto mode = ParseAccountMode(text);
    if (!mode) {
        return jsonReply(400, {{"error", "mode must be ok, restricted or invalid-key"}});
    }
    {
        std::lock_guard lock(mu);
        s.mode = *mode;
    }
    log(s.name,
        std::string("account mode set to ") + AccountModeName(*mode) + " by the control endpoint"
            + (*mode == AccountMode::Restricted   ? ": every call answered 403 account restricted"
               : *mode == AccountMode::InvalidKey ? ": every call answered 401 invalid API key"
                                                  : ": calls answered as usual"));
    return jsonReply(200, {{"ok", true}, {"mode", AccountModeName(*mode)}});
}

} // namespace orbisend::sandbox
