/*
 * Sends a replay to a web service and turns the HTTP reply into a stored result or a coded error.
 * An upload passes through local checks, an optional ping, an optional group lookup and then the
 * post loop, which waits out rate limits. Requests made here and those handed over by the
 * ballchasing client meet in send, where the token is removed from the reply before other code
 * reads it. The helpers that read JSON replies treat a malformed body as "nothing known" rather
 * than as a failure, so the HTTP status alone decides between success and refusal.
 */
#include "core/upload/website.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <tuple>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/common/file_store.h"
#include "core/common/json_util.h"
#include "core/common/logger.h"
#include "core/upload/file_name.h"

namespace orbisend::upload {

// The client is built from the member options, since storageOptions has been moved from by then;
// this relies on options being declared before client. The storage config must not be null, as the
// body dereferences it at once.
Website::Website(config::StoragePtr storageConfig, StorageOptions storageOptions)
    : config(std::move(storageConfig))
    , options(std::move(storageOptions))
    , client(ClientOptions(options.limits))
{
    // The callback keeps a pointer to this object, which stays valid because Website cannot be
    // copied or moved and owns the ballchasing client that holds it.
    if (IsBallchasing(*config, options.ballchasingName)) {
        ballchasing.emplace(
            *config, options, [this](psyclient::HttpRequest request) { return sendSigned(std::move(request)); });
    }
}

// Only an empty URL counts as not ready. The two predefined names merely select a message that
// tells the user which setting to fill in; the error code is the same in all three cases.
Status Website::Ready() const
{
    if (!config->URL.empty()) {
        return {};
    }
    if (config->IsPredefined && config->Name == options.zandorName) {
        return Fail("ZandorServiceHost is not configured", uploaderr::kNotConfigured);
    }
    if (config->IsPredefined && config->Name == options.ballchasingName) {
        return Fail("BallchasingServiceHost is not configured", uploaderr::kNotConfigured);
    }
    return Fail("the storage's URL is not configured", uploaderr::kNotConfigured);
}

// A storage that needs no token, or has none set, sends its request without the header instead of
// with an empty one.
void Website::addAuthorization(psyclient::HttpRequest& request) const
{
    // The service expects the token itself, without a scheme word in front.
    if (config->NeedToken && !config->Token.empty()) {
        request.headers.emplace_back("Authorization", config->Token);
    }
}

// A missing header and one that cannot be parsed both fall back to the default delay. The cap
// applies to either source: with a maximum of 60 seconds, a reply asking for 3600 waits 60, and
// one asking for 5 waits 5.
std::chrono::seconds Website::retryDelay(const psyclient::HttpResponse& response) const
{
    const auto header = response.Header("Retry-After");
    const auto delay = header ? psyclient::RetryAfterDelay(*header) : std::nullopt;
    return std::min(delay.value_or(options.defaultRetryAfter), options.maxRetryAfter);
}

namespace {

// The service's own reason from a JSON reply ({"error": "..."}), one line and bounded.
std::string serviceReason(const std::string& body)
{
    auto reply = DecodeJSON(body);
    if (!reply || !reply->is_object()) {
        return {};
    }
    // "error" takes precedence, but one that is not a string is passed over and "message" gets its
    // turn.
    for (const char* key : {"error", "message"}) {
        const auto it = reply->find(key);
        if (it != reply->end() && it->is_string()) {
            std::string text(CutUtf8(it->get<std::string>(), 200));
            // Each line break becomes one space, so "a\r\nb" ends up with two spaces between the
            // letters.
            std::replace_if(
                text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            return text;
        }
    }
    return {};
}

// A quota reply: {"window": "day" | "week", "max_uploads": N}; nullopt for any other 429.
std::optional<Error> quotaError(const std::string& body)
{
    auto reply = DecodeJSON(body);
    if (!reply || !reply->is_object()) {
        return std::nullopt;
    }
    const auto window = reply->find("window");
    if (window == reply->end() || !window->is_string()) {
        return std::nullopt;
    }
    // The reference points into reply, which stays alive until the function returns, so no copy is
    // needed.
    const std::string& name = window->get_ref<const std::string&>();
    if (name != "day" && name != "week") {
        return std::nullopt;
    }
    std::string text = "upload quota reached";
    // The limit only enriches the text; without it the reply still counts as a quota reply. A
    // window of "day" with max_uploads 50 gives "upload quota reached (50 per day)" and the daily
    // code.
    if (const auto max = reply->find("max_uploads"); max != reply->end() && max->is_number_integer()) {
        text += " (" + std::to_string(max->get<std::int64_t>()) + " per " + name + ")";
    }
    return Error(text, name == "day" ? uploaderr::kQuotaDay : uploaderr::kQuotaWeek);
}

// A refusal that is about the upload's group (a group the owner no longer has).
bool mentionsGroup(const std::string& body)
{
    std::string reason = serviceReason(body);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(reason.begin(), reason.end(), reason.begin(), [](unsigned char c) { return std::tolower(c); });
    return reason.find("group") != std::string::npos;
}

int intMember(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? static_cast<int>(it->get<std::int64_t>()) : -1;
}

} // namespace

void ScrubToken(std::string& text, std::string_view token)
{
    // An empty token would match at each position, and the loop below would insert marks without
    // end.
    if (token.empty()) {
        return;
    }
    static constexpr std::string_view kMark = "***";
    // The search goes on behind the mark: a token the mark itself contains ("*", "**") is not found in it.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + kMark.size())) {
        text.replace(at, token.size(), kMark);
    }
}

// A transport failure is passed on unchanged; only a received reply has its body and status line
// scrubbed. New requests should go through here rather than call the client directly, because
// refusal and the log rely on the scrubbing.
Result<psyclient::HttpResponse> Website::send(const psyclient::HttpRequest& request)
{
    auto response = client.Do(request);
    if (response) {
        // A service that echoes the key back must not put it into our log, history or journal: the reply
        // is scrubbed here, before any part of it goes anywhere.
        ScrubToken(response->body, config->Token);
        ScrubToken(response->statusLine, config->Token);
    }
    return response;
}

// Builds two texts: the full error with the prefix, status line and capped body, and a short
// reason with the status line and the service's own words if it gave any. Statuses outside the
// switch, such as 500, keep an empty code, so callers cannot tell from the code how lasting they
// are.
Error Website::refusal(const psyclient::HttpResponse& response, std::string_view prefix) const
{
    // The reply was scrubbed of the key as it came (send).
    const std::string reason = serviceReason(response.body);
    std::string_view code;
    switch (response.status) {
    case 400:
    case 413:
        code = uploaderr::kRefused;
        break;
    case 401:
    case 403:
        code = uploaderr::kBlocked;
        break;
    case 429:
        code = uploaderr::kRateLimited;
        break;
    default:
        break;
    }
    Error refused(std::string(prefix) + response.statusLine + "\n" + CapText(response.body), code);
    refused.WithReason(reason.empty() ? response.statusLine : response.statusLine + ": " + reason);
    return refused;
}

// Fills in what the reply offers and leaves the rest of stored untouched. A body that is not a
// JSON object is no error, because the status has already settled that the replay is stored.
void Website::readStored(const std::string& body, StoreResult& stored) const
{
    auto reply = DecodeJSON(body);
    if (!reply || !reply->is_object()) {
        return;
    }
    if (const auto id = reply->find("id"); id != reply->end() && id->is_string()) {
        stored.replayId = id->get<std::string>();
    }
    // A location is taken only if it is an absolute web address; a relative one falls through to
    // the link built from the id.
    if (const auto location = reply->find("location");
        location != reply->end() && location->is_string()
        && (location->get_ref<const std::string&>().starts_with("https://")
            || location->get_ref<const std::string&>().starts_with("http://"))) {
        stored.link = location->get<std::string>();
    } else if (!stored.replayId.empty()) {
        // The service's pages sit at the root of its API's host: ".../api" gives ".../replay/<id>".
        std::string site = config->URL;
        if (const size_t scheme = site.find("://"); scheme != std::string::npos) {
            if (const size_t path = site.find('/', scheme + 3); path != std::string::npos) {
                site.erase(path);
            }
        }
        // The id comes from the reply, so it is escaped to stay a single path segment.
        stored.link = site + "/replay/" + psyclient::EscapePathSegment(stored.replayId);
    }
}

// The request is built once and sent again unchanged after each wait. That works because the file
// part holds a path rather than an open stream.
Result<psyclient::HttpResponse> Website::post(const std::string& path,
                                              const std::string& name,
                                              const std::map<std::string, std::string>& params,
                                              const ReplayUpload& replayUpload)
{
    psyclient::HttpRequest request;
    request.method = "POST";
    request.url = psyclient::MergeQuery(config->URL + config->ReplayPath, params);
    request.multipart.push_back(psyclient::MultipartPart{
        .name = "file", .filename = name, .contentType = "application/octet-stream", .filePath = path});
    if (ballchasing && config->SendMatchData) {
        ballchasing->AddMatchPart(request, replayUpload.Replay.Match);
    }
    request.stop = options.limits.stop;
    addAuthorization(request);

    Result<psyclient::HttpResponse> response;
    // Retries count the resends, not the sends: with maxRateLimitRetries at 3 there are at most
    // four sends and three waits. The last 429 is returned as a plain response without a quota
    // check, so the caller has to look for a quota itself.
    for (int retries = 0;; ++retries) {
        response = send(request);
        if (!response) {
            return response;
        }
        if (response->status != 429 || retries >= options.maxRateLimitRetries) {
            return response;
        }
        // A used-up quota does not end by waiting a few seconds.
        if (auto quota = quotaError(response->body)) {
            return Fail(std::move(*quota));
        }
        // The service limits its request rate: not a failed replay, but a reason to wait.
        const std::chrono::seconds delay = retryDelay(*response);
        log::Info("Upload rate limited, waiting before sending again",
                  {{"Storage", config->Name},
                   {"seconds", static_cast<std::int64_t>(delay.count())},
                   {"attempt", retries + 1}});
        // A wait function from the options replaces the normal sleep. Either one returns false
        // when the wait was cut short, which ends the upload as canceled.
        const bool waited =
            options.waitBeforeRetry ? options.waitBeforeRetry(delay) : SleepFor(delay, options.limits.stop);
        if (!waited) {
            return Fail("upload canceled", errc::kCanceled);
        }
    }
}

// Anything that can fail locally is checked before the network is used. A returned StoreResult
// covers a new replay, a duplicate and a storage with sending turned off; other outcomes are
// errors.
Result<StoreResult> Website::UploadReplay(const std::string& path, const ReplayUpload& replayUpload)
{
    FuncDebug();
    if (!config->SendReplay) {
        return StoreResult{};
    }
    // The transport reads the file as it sends; check now that it can be read at all.
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
        return Fail(Error::Wrap("Failed to open file: ", SystemError("open " + path, errno)));
    } else {
        ::close(fd);
    }
    if (auto ready = Ready(); !ready) {
        return Fail(ready.error());
    }
    // The name is made once, ahead of the loops, so that resends carry the same file name and the
    // counter is not consulted again.
    const std::string name = replayUploadFileName(
        path, config->TemplateName, replayUpload, options.counter != nullptr ? *options.counter : ProcessNameCounter());

    const bool groupToken = ballchasing && IsGroupToken(config->Token);
    // This is a copy, so removing or setting the group below never changes the stored
    // configuration.
    auto params = config->URIParams.value_or(std::map<std::string, std::string>{});
    if (groupToken) {
        // The token names its group; naming another one is refused.
        params.erase("group");
    }
    if (config->SendPing) {
        if (auto pinged = Ping(); !pinged) {
            return Fail(Error::Wrap("Website ping failed: ", pinged.error()));
        }
    }
    const bool grouped = ballchasing && ballchasing->SortsIntoGroups();
    Result<psyclient::HttpResponse> response;
    // Runs at most twice: a second round happens only when the first reply is a 400 whose reason
    // mentions a group. Without the attempt check, a service that keeps refusing the group would
    // be asked forever.
    for (int attempt = 0;; ++attempt) {
        if (grouped) {
            auto group = ballchasing->ResolveGroup(replayUpload);
            if (!group) {
                return Fail(group.error());
            }
            // The resolved group replaces one set in the configured parameters, and on the second
            // round also the group that was refused.
            params["group"] = *group;
        }
        response = post(path, name, params, replayUpload);
        if (!response) {
            return Fail(response.error());
        }
        // A group deleted on the website: the upload names a group its owner no longer has.
        if (!grouped || attempt > 0 || response->status != 400 || !mentionsGroup(response->body)) {
            break;
        }
        log::Info("The upload's group is gone, making it again", {{"Storage", config->Name}});
        ballchasing->ForgetGroups(replayUpload);
    }
    if (!response) {
        return Fail(response.error());
    }

    StoreResult stored{.alreadyThere = false, .fileName = name, .replayId = {}, .link = {}};
    if (response->status == 201) {
        log::Debug("Upload successful", {{"Storage", config->Name}});
        readStored(response->body, stored);
        // A group token is good for the upload alone: the title and the status cannot be asked for.
        if (ballchasing && !groupToken) {
            ballchasing->SetTitle(name, response->body);
            stored.processing = !stored.replayId.empty();
        }
        return stored;
    }
    // A duplicate is a success, and its reply is read for the id and link of the existing replay.
    // No title is set and no processing is announced for it.
    if (response->status == 409) {
        log::Debug("Duplicate upload", {{"Storage", config->Name}});
        stored.alreadyThere = true;
        readStored(response->body, stored);
        return stored;
    }
    // Catches the quota replies that post returned unexamined because its retries were used up or
    // set to zero. Without this they would be reported as ordinary rate limiting.
    if (response->status == 429) {
        if (auto quota = quotaError(response->body)) {
            return Fail(std::move(*quota));
        }
    }
    return Fail(refusal(*response, "Upload failed: "));
}

// Succeeds without a request when pinging is off or a group token is in use, so success does not
// prove that the token was accepted.
Status Website::Ping()
{
    FuncDebug();
    // A group upload token is refused by every endpoint but the upload: never sent to the ping.
    if (!config->SendPing || (ballchasing && IsGroupToken(config->Token))) {
        return {};
    }
    auto account = Account();
    if (!account) {
        return Fail(account.error());
    }
    // A run sends nothing to a service that has said it will take nothing more.
    if (account->maxDay >= 0 && account->usedDay >= account->maxDay) {
        return Fail("upload quota reached (" + std::to_string(account->maxDay) + " per day)", uploaderr::kQuotaDay);
    }
    // A limit of -1 means the reply named none, and the check is skipped. With a limit of 50, 49
    // used passes and 50 fails; an unknown count of -1 passes any limit.
    if (account->maxWeek >= 0 && account->usedWeek >= account->maxWeek) {
        return Fail("upload quota reached (" + std::to_string(account->maxWeek) + " per week)", uploaderr::kQuotaWeek);
    }
    return {};
}

Result<ServiceAccount> Website::Account()
{
    FuncDebug();
    if (auto ready = Ready(); !ready) {
        return Fail(ready.error());
    }
    psyclient::HttpRequest request;
    request.method = "GET";
    request.url = config->URL + config->PingPath;
    request.stop = options.limits.stop;
    addAuthorization(request);
    auto response = send(request);
    if (!response) {
        return Fail(response.error());
    }
    if (response->status != 200) {
        return Fail(refusal(*response, "Token is invalid: "));
    }
    ServiceAccount account;
    auto reply = DecodeJSON(response->body);
    // A 200 without a JSON object still shows that the token was accepted, so the account is
    // returned with its unknown values, and Ping then finds no quota to enforce.
    if (!reply || !reply->is_object()) {
        return account;
    }
    for (const auto& [key, member] : {std::pair{"name", &account.name}, std::pair{"type", &account.plan}}) {
        if (const auto it = reply->find(key); it != reply->end() && it->is_string()) {
            *member = std::string(CutUtf8(it->get<std::string>(), 100));
        }
    }
    if (const auto quota = reply->find("quota"); quota != reply->end() && quota->is_object()) {
        // Each row ties a quota window to the two members it fills. A window the reply lacks
        // leaves both at -1.
        for (const auto& [key, used, max] : {std::tuple{"day", &account.usedDay, &account.maxDay},
                                             std::tuple{"week", &account.usedWeek, &account.maxWeek}}) {
            if (const auto window = quota->find(key); window != quota->end() && window->is_object()) {
                *used = intMember(*window, "used");
                *max = intMember(*window, "max");
            }
        }
    }
    return account;
}

Result<ProcessingStatus> Website::ProcessingState(const std::string& replayId)
{
    // Fails locally, without a request, since the status can only be asked of the ballchasing
    // client and not with a group token.
    if (!ballchasing || IsGroupToken(config->Token)) {
        return Fail("the storage tells no processing status");
    }
    return ballchasing->Status(replayId);
}

// Takes the request by value, so the header and stop token go onto its own copy. A stop token
// already set by the ballchasing client is overwritten with the one for this storage.
Result<psyclient::HttpResponse> Website::sendSigned(psyclient::HttpRequest request)
{
    addAuthorization(request);
    request.stop = options.limits.stop;
    return send(request);
}

} // namespace orbisend::upload
