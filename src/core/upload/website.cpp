#include "core/upload/website.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/file_store.h"
#include "core/common/json_util.h"
#include "core/common/logger.h"
#include "core/upload/file_name.h"

namespace orbisend::upload {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }

// Form decoding of one query component; nullopt for a malformed escape (the pair is then dropped).
std::optional<std::string> QueryUnescape(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

} // namespace

std::string EscapePathSegment(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string MergeQuery(std::string_view url, const std::map<std::string, std::string>& params)
{
    if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
        url = url.substr(0, hash);
    }
    const size_t question = url.find('?');
    const std::string_view base = url.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view{} : url.substr(question + 1);
    if (params.empty() && query.empty()) {
        return std::string(base);
    }
    std::map<std::string, std::vector<std::string>> values;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pairs and pairs with ";" (no longer a separator) are dropped, as are bad escapes.
        if (pair.empty() || pair.find(';') != std::string_view::npos) {
            continue;
        }
        const size_t eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) {
            continue;
        }
        values[*key].push_back(std::move(*value));
    }
    for (const auto& [name, value] : params) {
        values[name].push_back(value);
    }
    std::string encoded;
    for (const auto& [name, list] : values) {
        for (const auto& value : list) {
            if (!encoded.empty()) {
                encoded += '&';
            }
            encoded += psyclient::QueryEscape(name);
            encoded += '=';
            encoded += psyclient::QueryEscape(value);
        }
    }
    std::string out(base);
    if (!encoded.empty()) {
        out += '?';
        out += encoded;
    }
    return out;
}

Website::Website(config::StoragePtr storageConfig, StorageOptions storageOptions)
    : config(std::move(storageConfig))
    , options(std::move(storageOptions))
    , client(ClientOptions(options.limits))
{
}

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

void Website::addAuthorization(psyclient::HttpRequest& request) const
{
    // The service expects the token itself, without a scheme word in front.
    if (config->NeedToken && !config->Token.empty()) {
        request.headers.emplace_back("Authorization", config->Token);
    }
}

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
    for (const char* key : {"error", "message"}) {
        const auto it = reply->find(key);
        if (it != reply->end() && it->is_string()) {
            std::string text(CutUtf8(it->get<std::string>(), 200));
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
    const std::string& name = window->get_ref<const std::string&>();
    if (name != "day" && name != "week") {
        return std::nullopt;
    }
    std::string text = "upload quota reached";
    if (const auto max = reply->find("max_uploads"); max != reply->end() && max->is_number_integer()) {
        text += " (" + std::to_string(max->get<std::int64_t>()) + " per " + name + ")";
    }
    return Error(text, name == "day" ? uploaderr::kQuotaDay : uploaderr::kQuotaWeek);
}

int intMember(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? static_cast<int>(it->get<std::int64_t>()) : -1;
}

} // namespace

void ScrubToken(std::string& text, std::string_view token)
{
    if (token.empty()) {
        return;
    }
    static constexpr std::string_view kMark = "***";
    // The search goes on behind the mark: a token the mark itself contains ("*", "**") is not found in it.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + kMark.size())) {
        text.replace(at, token.size(), kMark);
    }
}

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

void Website::readStored(const std::string& body, StoreResult& stored) const
{
    auto reply = DecodeJSON(body);
    if (!reply || !reply->is_object()) {
        return;
    }
    if (const auto id = reply->find("id"); id != reply->end() && id->is_string()) {
        stored.replayId = id->get<std::string>();
    }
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
        stored.link = site + "/replay/" + EscapePathSegment(stored.replayId);
    }
}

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
    const std::string name = replayUploadFileName(
        path, config->TemplateName, replayUpload, options.counter != nullptr ? *options.counter : ProcessNameCounter());

    psyclient::HttpRequest request;
    request.method = "POST";
    request.url =
        MergeQuery(config->URL + config->ReplayPath, config->URIParams.value_or(std::map<std::string, std::string>{}));
    request.multipart.push_back(psyclient::MultipartPart{
        .name = "file", .filename = name, .contentType = "application/octet-stream", .filePath = path});
    if (isBallchasing() && config->SendMatchData) {
        addMatchPart(request, replayUpload.Replay.Match);
    }
    request.stop = options.limits.stop;

    if (config->SendPing) {
        if (auto pinged = Ping(); !pinged) {
            return Fail(Error::Wrap("Website ping failed: ", pinged.error()));
        }
    }
    addAuthorization(request);

    Result<psyclient::HttpResponse> response;
    for (int retries = 0;; ++retries) {
        response = send(request);
        if (!response) {
            return Fail(response.error());
        }
        if (response->status != 429 || retries >= options.maxRateLimitRetries) {
            break;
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
        const bool waited =
            options.waitBeforeRetry ? options.waitBeforeRetry(delay) : SleepFor(delay, options.limits.stop);
        if (!waited) {
            return Fail("upload canceled", errc::kCanceled);
        }
    }

    StoreResult stored{.alreadyThere = false, .fileName = name, .replayId = {}, .link = {}};
    if (response->status == 201) {
        log::Debug("Upload successful", {{"Storage", config->Name}});
        readStored(response->body, stored);
        handleBallchasingRenaming(name, response->body);
        return stored;
    }
    if (response->status == 409) {
        log::Debug("Duplicate upload", {{"Storage", config->Name}});
        stored.alreadyThere = true;
        readStored(response->body, stored);
        return stored;
    }
    if (response->status == 429) {
        if (auto quota = quotaError(response->body)) {
            return Fail(std::move(*quota));
        }
    }
    return Fail(refusal(*response, "Upload failed: "));
}

Status Website::Ping()
{
    FuncDebug();
    if (!config->SendPing) {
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
    if (!reply || !reply->is_object()) {
        return account;
    }
    for (const auto& [key, member] : {std::pair{"name", &account.name}, std::pair{"type", &account.plan}}) {
        if (const auto it = reply->find(key); it != reply->end() && it->is_string()) {
            *member = std::string(CutUtf8(it->get<std::string>(), 100));
        }
    }
    if (const auto quota = reply->find("quota"); quota != reply->end() && quota->is_object()) {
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

bool Website::isBallchasing() const { return config->Name == options.ballchasingName; }

void Website::addMatchPart(psyclient::HttpRequest& request, const psyclient::Match& match) const
{
    // The match alone, never the entry around it: the entry's download address may carry a signature.
    // The record's content stays out of the log; its size is all a reader of the log needs.
    std::string record = EncodeJSON(nlohmann::ordered_json(match));
    if (record.size() > kMaxMatchPartBytes) {
        log::Debug("Match record too large for the upload, sent without it",
                   {{"Storage", config->Name}, {"bytes", record.size()}, {"limit", kMaxMatchPartBytes}});
        return;
    }
    log::Debug("Upload carries the match record", {{"Storage", config->Name}, {"bytes", record.size()}});
    request.multipart.push_back(
        psyclient::MultipartPart{.name = "match", .contentType = "application/json", .data = std::move(record)});
}

void Website::handleBallchasingRenaming(const std::string& fileName, const std::string& body)
{
    FuncDebug();
    if (!isBallchasing()) {
        return;
    }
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
    if (const size_t dot = title.rfind('.'); dot != std::string::npos) {
        title.erase(dot);
    }
    psyclient::HttpRequest request;
    request.method = "PATCH";
    request.url = config->URL + "/replays/" + EscapePathSegment(id);
    request.headers.emplace_back("Content-Type", "application/json");
    addAuthorization(request);
    request.body = EncodeJSON(nlohmann::ordered_json{{"title", title}});
    request.stop = options.limits.stop;
    auto response = send(request);
    if (!response) {
        if (response.error().Is(psyclient::httperr::kInvalidRequest)) {
            log::Debug("Failed to create patch request", {{"err", response.error()}});
        } else {
            log::Debug("Failed to patch replay title", {{"err", response.error()}});
        }
        return;
    }
    if (IsSuccess(response->status)) {
        log::Debug("Upload successful and title updated");
        return;
    }
    log::Debug("Upload successful but patch failed",
               {{"status", response->statusLine}, {"body", CapText(response->body)}});
}

} // namespace orbisend::upload
