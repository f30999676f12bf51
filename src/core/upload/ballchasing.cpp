/*
 * Carries out what the ballchasing service needs around a replay upload: finding or making its
 * group, attaching the match record, setting the title and asking for the processing status. Group
 * and status requests go through paced, which takes a slot on a process-wide counter, waits for
 * it, sends, and repeats on a 429; SetTitle calls the sender directly. ResolveGroup walks the
 * names of GroupPath from root to leaf, takes each id from the upload history or else from the
 * service, and uses it as the parent of the next level. ForgetGroups drops remembered ids so that
 * the next ResolveGroup asks again.
 */
#include "core/upload/ballchasing.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/json_util.h"
#include "core/common/logger.h"
#include "core/common/utf8.h"
#include "core/upload/history.h"
#include "core/upload/transfer.h"

namespace orbisend::upload {

// The name must match exactly, case included. A file system storage that carries the same name is
// still not the service.
bool IsBallchasing(const config::StorageConfig& storage, std::string_view ballchasingName)
{
    return storage.Name == ballchasingName && storage.StorageType != config::StorageTypeFileSystem;
}

bool IsGroupToken(std::string_view token) { return token.starts_with("g/"); }

namespace {

// When each of a service's rate counters may be used next, by service address and counter: shared by
// every back end of the process, so two runs or accounts never make a burst together.
class Pacer
{
public:
    // Reserves the next slot on the counter and tells how long to wait for it.
    std::chrono::milliseconds Reserve(const std::string& key, std::chrono::milliseconds interval)
    {
        // Reading the slot and moving it on happen under one lock, so two threads cannot be given
        // the same time. The waiting itself is left to the caller, after the lock is released.
        std::lock_guard lock(mu);
        const auto now = std::chrono::steady_clock::now();
        auto& next = slots[key];
        // A counter seen for the first time holds the clock's epoch, so max turns it into now and
        // there is no wait. With an interval of 500 ms, three calls at the same moment get waits
        // of 0, 500 and 1000 ms. Idle time earns no credit: a slot in the past counts as now.
        const auto at = std::max(now, next);
        next = at + interval;
        // Rounded up, because cutting 0.4 ms down to 0 would send the request ahead of its slot.
        return std::chrono::ceil<std::chrono::milliseconds>(at - now);
    }

private:
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point> slots;
};

// Built on first use, which the language makes thread-safe, and shared by every Ballchasing
// object.
Pacer& ProcessPacer()
{
    static Pacer pacer;
    return pacer;
}

// The service takes group names of 3 to 255 bytes.
std::string GroupName(std::string name)
{
    // The limit counts bytes, and the cut falls on a character boundary, so a long name may end up
    // a little under 255.
    name = std::string(CutUtf8(name, 255));
    // "ab" becomes "ab_" and an empty name becomes "___", so a player without a name still gets a
    // valid level.
    while (name.size() < 3) {
        name += '_';
    }
    return name;
}

// Gives the reply's "error" text, or an empty string when the body is not a JSON object or holds
// no such string. Callers can therefore search the result without checking the reply first.
std::string ReplyError(const std::string& body)
{
    auto reply = DecodeJSON(body);
    if (reply && reply->is_object()) {
        if (const auto it = reply->find("error"); it != reply->end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

} // namespace

Ballchasing::Ballchasing(const config::StorageConfig& storage, const StorageOptions& storageOptions, Sender sender)
    : config(storage)
    , options(storageOptions)
    , send(std::move(sender))
{
}

// Returns false when the wait ended because the run is stopping; paced turns that into a cancel
// error.
bool Ballchasing::wait(std::chrono::milliseconds delay) const
{
    // Even without a delay the stop request is looked at, so a canceled run sends nothing more
    // when its slot is free at once.
    if (delay <= delay.zero()) {
        return !options.limits.stop.stop_requested();
    }
    // A serviceWait set in the options takes the place of the real sleep.
    return options.serviceWait ? options.serviceWait(delay) : SleepFor(delay, options.limits.stop);
}

Result<psyclient::HttpResponse> Ballchasing::paced(std::string_view counter, const psyclient::HttpRequest& request)
{
    // Storages with the same address share a counter, while "groups" and "replays" at that address
    // are paced apart from each other.
    const std::string key = config.URL + "\n" + std::string(counter);
    // With maxRateLimitRetries at 2, up to three requests go out. The last 429 is then returned as
    // an ordinary response, and the caller's status check reports it.
    for (int retries = 0;; ++retries) {
        // Each attempt reserves a slot of its own, retries included. A slot stays taken when the
        // wait for it is canceled.
        if (!wait(ProcessPacer().Reserve(key, options.serviceInterval))) {
            return Fail("upload canceled", errc::kCanceled);
        }
        // The sender takes its request by value, so each attempt sends a fresh copy and the
        // original stays whole for a retry.
        auto response = send(request);
        if (!response || response->status != 429 || retries >= options.maxRateLimitRetries) {
            return response;
        }
        const auto header = response->Header("Retry-After");
        const auto asked = header ? psyclient::RetryAfterDelay(*header) : std::nullopt;
        // A missing or unreadable header falls back to the default, and the cap applies to both.
        // If the service asks for 3600 seconds and the cap is 60, the wait is 60.
        const auto delay = std::min(asked.value_or(options.defaultRetryAfter), options.maxRetryAfter);
        log::Info("Ballchasing rate limited, waiting before asking again",
                  {{"Storage", config.Name}, {"seconds", static_cast<std::int64_t>(delay.count())}});
        if (!wait(delay)) {
            return Fail("upload canceled", errc::kCanceled);
        }
    }
}

bool Ballchasing::SortsIntoGroups() const
{
    // A group token already settles the group, so none is resolved for it even when groups are
    // configured.
    return config.Groups.has_value() && !IsGroupToken(config.Token);
}

std::vector<std::string> Ballchasing::GroupPath(const ReplayUpload& replayUpload) const
{
    std::vector<std::string> path;
    // Without group settings the path is empty; ResolveGroup then gives an empty id and
    // ForgetGroups does nothing.
    if (!config.Groups) {
        return path;
    }
    path.push_back(GroupName(config.Groups->Root.empty() ? std::string("Orbisend") : config.Groups->Root));
    // Levels follow the configured order, and an unknown level name is skipped. With an empty root
    // and the levels player and month, a replay of "Anna" from March 2024 gives "Orbisend",
    // "Anna", "2024-03".
    for (const std::string& level : config.Groups->Levels) {
        if (level == config::kGroupLevelPlayer) {
            path.push_back(GroupName(replayUpload.PlayerName));
        } else if (level == config::kGroupLevelPlaylist) {
            path.push_back(GroupName(playlistName(replayUpload.Replay.Match.Playlist)));
        } else if (level == config::kGroupLevelMonth) {
            path.push_back(GroupName(FormatLocalTime(replayUpload.Replay.Match.RecordStartTimestamp, "%Y-%m")));
        }
    }
    return path;
}

// Has three outcomes: an error when the service could not be asked, an empty optional when no
// group has this name, and otherwise the id. ResolveGroup creates a group only on the second.
Result<std::optional<std::string>> Ballchasing::findGroup(const std::string& parent, const std::string& name)
{
    psyclient::HttpRequest request;
    request.method = "GET";
    std::map<std::string, std::string> query{{"name", name}, {"creator", "me"}};
    if (!parent.empty()) {
        query["group"] = parent;
    }
    request.url = psyclient::MergeQuery(config.URL + "/groups", query);
    auto response = paced("groups", request);
    if (!response) {
        return Fail(response.error());
    }
    if (response->status != 200) {
        return Fail(Error("failed to list the groups: " + response->statusLine + "\n" + CapText(response->body))
                        .WithReason(response->statusLine));
    }
    auto reply = DecodeJSON(response->body);
    if (!reply || !reply->is_object()) {
        return Fail("failed to list the groups: the reply is not a JSON object");
    }
    const auto list = reply->find("list");
    // A reply without a list counts as "no such group" rather than as a failure.
    if (list == reply->end() || !list->is_array()) {
        return std::optional<std::string>{};
    }
    // The name filter may match more than the name itself; only the exact name is this group.
    for (const auto& group : *list) {
        if (!group.is_object()) {
            continue;
        }
        const auto id = group.find("id");
        const auto groupName = group.find("name");
        // The types are checked before get_ref, which throws on a value of another type. The first
        // exact match wins.
        if (id != group.end() && id->is_string() && groupName != group.end() && groupName->is_string()
            && groupName->get_ref<const std::string&>() == name && !id->get_ref<const std::string&>().empty()) {
            return std::optional<std::string>(id->get<std::string>());
        }
    }
    return std::optional<std::string>{};
}

Result<std::string> Ballchasing::createGroup(const std::string& parent, const std::string& name)
{
    psyclient::HttpRequest request;
    request.method = "POST";
    request.url = config.URL + "/groups";
    request.headers.emplace_back("Content-Type", "application/json");
    nlohmann::ordered_json body{{"name", name}};
    // An empty parent stands for the root level, so the field is left out.
    if (!parent.empty()) {
        body["parent"] = parent;
    }
    body["player_identification"] = "by-id";
    body["team_identification"] = "by-player-clusters";
    request.body = EncodeJSON(body);
    auto response = paced("groups", request);
    if (!response) {
        return Fail(response.error());
    }
    // A duplicate name is no failure when the group can be found. If the search comes back empty,
    // control falls through to the status check below, which reports the 400.
    if (response->status == 400 && ReplyError(response->body).find("duplicate name") != std::string::npos) {
        // Made meanwhile (another run, or by hand): it is there to be found.
        auto found = findGroup(parent, name);
        if (!found) {
            return Fail(found.error());
        }
        if (*found) {
            return **found;
        }
    }
    if (response->status != 201) {
        return Fail(Error("failed to create the group \"" + name + "\": " + response->statusLine + "\n"
                          + CapText(response->body))
                        .WithReason(response->statusLine));
    }
    auto reply = DecodeJSON(response->body);
    if (reply && reply->is_object()) {
        // An empty id must not get through: ResolveGroup would pass it on as the parent, where
        // empty means the root level.
        if (const auto id = reply->find("id"); id != reply->end() && id->is_string() && !id->get<std::string>().empty()) {
            log::Info("Ballchasing group created", {{"Storage", config.Name}, {"group", name}});
            return id->get<std::string>();
        }
    }
    return Fail("failed to create the group \"" + name + "\": the reply has no id");
}

// Each pass turns one name into an id: first from the history, then by searching, then by
// creating. The first error ends the walk, but ids remembered for earlier levels stay in the
// history.
Result<std::string> Ballchasing::ResolveGroup(const ReplayUpload& replayUpload)
{
    FuncDebug();
    std::string parent;
    for (const std::string& name : GroupPath(replayUpload)) {
        std::optional<std::string> id;
        if (options.history) {
            // The parent's id is part of the key, so groups of the same name under different
            // parents stay apart.
            id = options.history->GroupId(config.Name, parent, name);
        }
        if (!id) {
            auto found = findGroup(parent, name);
            if (!found) {
                return Fail(Error::Wrap("failed to find the upload's group: ", found.error()));
            }
            if (!*found) {
                auto made = createGroup(parent, name);
                if (!made) {
                    return Fail(Error::Wrap("failed to find the upload's group: ", made.error()));
                }
                *found = std::move(*made);
            }
            id = std::move(*found);
            if (options.history) {
                // A failed write to the history does not fail the upload; the id is still used for
                // this one.
                if (auto kept = options.history->SetGroupId(config.Name, parent, name, *id); !kept) {
                    log::Warn("Failed to remember a group in the upload history:", {{"err", kept.error()}});
                }
            }
        }
        // The id found here is the parent of the next name, and after the last name it is the leaf
        // that gets returned.
        parent = std::move(*id);
    }
    return parent;
}

void Ballchasing::ForgetGroups(const ReplayUpload& replayUpload)
{
    const auto path = GroupPath(replayUpload);
    if (!options.history || path.empty()) {
        return;
    }
    // The root is remembered under an empty parent, the same key ResolveGroup uses. If it is not
    // remembered, nothing is forgotten.
    if (auto root = options.history->GroupId(config.Name, "", path.front())) {
        if (auto forgotten = options.history->ForgetGroup(config.Name, *root); !forgotten) {
            log::Warn("Failed to forget a group in the upload history:", {{"err", forgotten.error()}});
        }
    }
}

Result<ProcessingStatus> Ballchasing::Status(const std::string& replayId)
{
    FuncDebug();
    psyclient::HttpRequest request;
    request.method = "GET";
    // Escaping keeps the id within a single path segment, whatever characters it holds.
    request.url = config.URL + "/replays/" + psyclient::EscapePathSegment(replayId);
    auto response = paced("replays", request);
    if (!response) {
        return Fail(response.error());
    }
    if (response->status != 200) {
        return Fail(Error("failed to ask for the replay's status: " + response->statusLine)
                        .WithReason(response->statusLine));
    }
    auto reply = DecodeJSON(response->body);
    if (!reply || !reply->is_object()) {
        return Fail("failed to ask for the replay's status: the reply is not a JSON object");
    }
    ProcessingStatus status;
    // A reply without a status text is still a success, with an empty status for the caller to
    // handle.
    if (const auto it = reply->find("status"); it != reply->end() && it->is_string()) {
        status.status = it->get<std::string>();
    }
    // "error" comes first; "reason" is used only when the former gave no text. The text is cut to
    // 200 bytes at a character boundary.
    for (const char* key : {"error", "reason"}) {
        if (const auto it = reply->find(key); it != reply->end() && it->is_string() && status.reason.empty()) {
            status.reason = std::string(CutUtf8(it->get<std::string>(), 200));
        }
    }
    return status;
}

void Ballchasing::AddMatchPart(psyclient::HttpRequest& request, const psyclient::Match& match) const
{
    // The match alone, never the entry around it: the entry's download address may carry a signature.
    // The record's content stays out of the log; its size is all a reader of the log needs.
    std::string record = EncodeJSON(nlohmann::ordered_json(match));
    // A record of exactly 65,536 bytes still goes along. A larger one is dropped whole, as a
    // shortened one would no longer be valid JSON.
    if (record.size() > kMaxMatchPartBytes) {
        log::Debug("Match record too large for the upload, sent without it",
                   {{"Storage", config.Name}, {"bytes", record.size()}, {"limit", kMaxMatchPartBytes}});
        return;
    }
    // Logged before the push below, which moves the record away and with it the size.
    log::Debug("Upload carries the match record", {{"Storage", config.Name}, {"bytes", record.size()}});
    request.multipart.push_back(
        psyclient::MultipartPart{.name = "match", .contentType = "application/json", .data = std::move(record)});
}

void Ballchasing::SetTitle(const std::string& fileName, const std::string& body)
{
    FuncDebug();
    // The shared decoder never throws, bounds the nesting, and its errors never quote the reply.
    auto replyId = [&body]() -> Result<std::string> {
        auto reply = DecodeJSON(body);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (!reply->is_object()) {
            return Fail("the reply is not a JSON object");
        }
        const auto it = reply->find("id");
        if (it == reply->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
            // Without an id the PATCH would go to the collection itself: never right.
            return Fail("the reply has no replay id");
        }
        return it->get<std::string>();
    }();
    if (!replyId) {
        log::Debug("Upload successful but failed to parse response id", {{"err", CapText(replyId.error().Text())}});
        return;
    }
    const std::string& id = *replyId;

    std::string title = fileName;
    // Only the last extension goes: "a.b.replay" becomes "a.b".
    if (const size_t dot = title.rfind('.'); dot != std::string::npos) {
        title.erase(dot);
    }
    psyclient::HttpRequest request;
    request.method = "PATCH";
    request.url = config.URL + "/replays/" + psyclient::EscapePathSegment(id);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = EncodeJSON(nlohmann::ordered_json{{"title", title}});
    // Sent without paced: it reserves no slot, and a 429 is logged like any other failed status.
    auto response = send(std::move(request));
    if (!response) {
        if (response.error().Is(psyclient::httperr::kInvalidRequest)) {
            log::Debug("Failed to create patch request", {{"err", response.error()}});
        } else {
            log::Debug("Failed to patch replay title", {{"err", response.error()}});
        }
        return;
    }
    if (response->status >= 200 && response->status <= 299) {
        log::Debug("Upload successful and title updated");
        return;
    }
    log::Debug("Upload successful but patch failed",
               {{"status", response->statusLine}, {"body", CapText(response->body)}});
}

} // namespace orbisend::upload
