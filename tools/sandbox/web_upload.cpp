/*
 * Takes a replay upload from multipart form to stored replay. webUpload checks the form and the
 * bytes first, then under mu goes through the refusals in a fixed order (session limit, group,
 * broken replay, duplicate, quota) and stores what is left. matchBreach vets the optional match
 * record and condenses it to a summary, which is kept with the upload's entry and logged by
 * narrateMatch. The maps filled here are the ones the status, page and title calls read.
 */
#include "sandbox_internal.h"

#include <algorithm>

namespace orbisend::sandbox {

FakeReply Sandbox::Impl::webUpload(WebService& s, const RecordedRequest& r)
{
    const std::string type = r.Header("Content-Type").value_or("");
    if (!type.starts_with("multipart/form-data; boundary=")) {
        return violation(
            s.name, "upload with Content-Type \"" + type + "\"", jsonReply(400, {{"error", "multipart expected"}}));
    }
    // Parts arrive in name order: "file", then the optional "match" where the service takes one.
    const bool withMatch = s.takesMatch && r.parts.size() == 2 && r.parts[1].name == "match";
    // With no parts at all the first condition already holds, so parts[0] is not read. A match
    // part sent to a service that does not take one makes the count wrong and is refused.
    if ((r.parts.size() != 1 && !withMatch) || r.parts[0].name != "file") {
        return violation(s.name,
                         s.takesMatch ? "upload without a part named file and at most one part named match"
                                      : "upload without exactly one part named file",
                         jsonReply(400, {{"error", "one file part expected"}}));
    }
    const testing::ReceivedPart& part = r.parts[0];
    if (part.contentType != "application/octet-stream") {
        return violation(s.name,
                         "file part of type \"" + part.contentType + "\"",
                         jsonReply(400, {{"error", "octet-stream expected"}}));
    }
    if (!part.filename.ends_with(".replay") || part.filename.find('/') != std::string::npos) {
        return violation(s.name, "file name \"" + part.filename + "\"", jsonReply(400, {{"error", "bad file name"}}));
    }
    // A broken replay still yields its GUID, so that the match record can be compared with it and
    // the refusal recorded under it further down. Bytes that fit neither form are a violation,
    // whereas a broken replay gets an ordinary 400.
    const auto broken = replayGuid(part.content, kBrokenReplayMagic);
    const auto guid = broken ? broken : replayGuid(part.content);
    if (!guid) {
        return violation(s.name,
                         "uploaded bytes are not a replay this sandbox served",
                         jsonReply(400, {{"error", "not a replay file"}}));
    }
    json match = nullptr;
    if (withMatch) {
        // matchBreach locks mu itself, so it has to run before the lock is taken below.
        if (auto breach = matchBreach(r.parts[1], *guid, match)) {
            return violation(s.name, *breach, jsonReply(400, {{"error", "bad match record"}}));
        }
    }

    std::unique_lock lock(mu);
    // One upload pays for the session: it clears the flag, and a retry goes on to the checks below
    // unless webRequest has armed the flag again. Nothing is added to s.uploads for it.
    if (s.sessionArmed) {
        s.sessionArmed = false;
        ++s.rateLimited;
        lock.unlock();
        log(s.name, "first upload of the session: 429, Retry-After " + std::to_string(options.retryAfter));
        return FakeReply{.status = 429,
                         .body = json{{"error", "rate limit exceeded"}}.dump(),
                         .headers = {{"Retry-After", std::to_string(options.retryAfter)}}};
    }
    json query = json::object();
    for (const auto& [k, v] : r.query) {
        query[k] = v;
    }
    // Comes from the query for a plain token and from tokenGroup for a group upload token; it
    // stays empty when neither applies.
    std::string group;
    if (s.groups) {
        const bool groupToken = r.Header("Authorization") == "g/" + options.ballchasingToken;
        const auto named = r.query.find("group");
        if (named != r.query.end() && groupToken) {
            lock.unlock();
            log(s.name, "upload with a group upload token names a group: 400");
            return jsonReply(400, {{"error", "a group upload token uploads to its own group"}});
        }
        if (named != r.query.end()) {
            const bool known = std::any_of(
                s.groupList.begin(), s.groupList.end(), [&](const json& g) { return g["id"] == named->second; });
            if (!known) {
                lock.unlock();
                log(s.name, "upload into unknown group " + named->second + ": 400");
                return jsonReply(400, {{"error", "group not found"}});
            }
            group = named->second;
        } else if (groupToken) {
            group = tokenGroup(s);
        }
    }
    if (broken) {
        s.uploads.push_back({{"guid", *guid},
                             {"filename", part.filename},
                             {"status", 400},
                             {"error", "not a replay file"},
                             {"query", query},
                             {"match", match}});
        lock.unlock();
        log(s.name, "upload of " + *guid + " refused: not a replay file, 400");
        return jsonReply(400, {{"error", "not a replay file"}});
    }
    if (auto it = s.idByGuid.find(*guid); it != s.idByGuid.end()) {
        const std::string id = it->second;
        s.uploads.push_back(
            {{"guid", *guid}, {"filename", part.filename}, {"status", 409}, {"query", query}, {"match", match}});
        lock.unlock();
        log(s.name, "duplicate upload of " + *guid + ": 409");
        narrateMatch(s, match);
        return jsonReply(
            409, {{"error", "duplicate replay"}, {"id", id}, {"location", s.server->BaseURL() + "/replay/" + id}});
    }
    // A full quota refuses new replays; one the service already has is answered above all the same.
    const json quota = s.Quota();
    // A window refuses once used reaches max: with a max of 50, an upload passes at 49 used and is
    // refused at 50. The day is tried first, so when both are full the answer names the day.
    for (const char* window : {"day", "week"}) {
        const int max = quota[window]["max"];
        if (quota[window]["used"].get<int>() < max) {
            continue;
        }
        const std::string error =
            std::string(window == std::string_view("day") ? "daily" : "weekly") + " upload quota reached";
        ++s.quotaRefused;
        s.uploads.push_back({{"guid", *guid},
                             {"filename", part.filename},
                             {"status", 429},
                             {"error", error},
                             {"window", window},
                             {"query", query},
                             {"match", match}});
        lock.unlock();
        log(s.name,
            "upload of " + *guid + " refused: " + error + " (" + std::to_string(max) + " per " + window + "), 429");
        return jsonReply(429, {{"error", error}, {"window", window}, {"max_uploads", max}});
    }
    const std::string id = s.ReplayId(*guid);
    // These maps must be filled together under the lock: replayPage finds an id through idByGuid
    // and then takes its fileById entry as given.
    s.idByGuid[*guid] = id;
    s.fileById[id] = part.filename;
    s.storedAt[id] = Clock::now();
    // s.passed shifts this stamp but not storedAt, so the pending time of a fresh replay runs on
    // the plain clock.
    s.accepted.push_back(Clock::now() + s.passed);
    const int usedToday = s.UsedWithin(kDay);
    s.uploads.push_back({{"guid", *guid},
                         {"filename", part.filename},
                         {"status", 201},
                         {"id", id},
                         {"query", query},
                         {"group", group},
                         {"match", match}});
    lock.unlock();
    log(s.name,
        "stored " + *guid + " as \"" + part.filename + "\" (" + std::to_string(usedToday) + " of "
            + std::to_string(quota["day"]["max"].get<int>()) + " today)" + (group.empty() ? "" : " in group " + group));
    narrateMatch(s, match);
    return jsonReply(201, {{"id", id}, {"location", s.server->BaseURL() + "/replay/" + id}});
}

// What is wrong with the match record of an upload whose replay is `guid`, or nothing; `summary` gets
// what the record says when it is sound.
std::optional<std::string>
Sandbox::Impl::matchBreach(const testing::ReceivedPart& part, const std::string& guid, json& summary)
{
    if (part.contentType != "application/json") {
        return "match part of type \"" + part.contentType + "\"";
    }
    // Exactly 65536 bytes pass, 65537 do not.
    if (part.content.size() > 64 * 1024) {
        return "match part of " + std::to_string(part.content.size()) + " bytes, over 64 KiB";
    }
    {
        std::lock_guard lock(mu);
        // Searches the raw bytes before parsing, so a secret is found in keys, in values or in
        // text that is not JSON at all. The message does not repeat the secret, because it ends up
        // in the violation.
        for (const std::string& secret : secrets) {
            if (part.content.find(secret) != std::string::npos) {
                return "match part holds a secret";
            }
        }
    }
    json record;
    try {
        record = json::parse(part.content);
    } catch (const json::exception&) {
        return "match part is not JSON";
    }
    // contains comes before the brackets, since operator[] on a non-const json object would insert
    // a missing key.
    if (!record.is_object() || !record.contains("MatchGUID") || !record.contains("Players")
        || !record["Players"].is_array()) {
        return "match part is not a match record with MatchGUID and Players";
    }
    // A MatchGUID that is not text simply compares unequal, and dump can print it whatever its
    // type.
    if (record["MatchGUID"] != guid) {
        return "match record of " + record["MatchGUID"].dump() + " sent with the replay of " + guid;
    }
    if (record.contains("ReplayUrl")) {
        return "match part carries the history entry's ReplayUrl";
    }
    size_t rated = 0;
    for (const json& player : record["Players"]) {
        // A player counts as rated when Skills is an object with a Mu key, whatever its value:
        // {"Skills": {"Mu": 25}} counts, a null Skills does not.
        if (player.is_object() && player.contains("Skills") && player["Skills"].is_object()
            && player["Skills"].contains("Mu")) {
            ++rated;
        }
    }
    summary = {{"guid", guid},
               {"players", record["Players"].size()},
               {"rated_players", rated},
               {"bytes", part.content.size()}};
    return std::nullopt;
}

// match is null for an upload without a record, and then nothing is logged. webUpload calls this
// after releasing mu, as it does for its other log lines.
void Sandbox::Impl::narrateMatch(const WebService& s, const json& match)
{
    if (!match.is_null()) {
        log(s.name,
            "match record of " + match["guid"].get<std::string>() + ": "
                + std::to_string(match["players"].get<size_t>()) + " players");
    }
}

} // namespace orbisend::sandbox
