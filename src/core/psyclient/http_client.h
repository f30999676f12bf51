#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace orbisend::psyclient {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: in-memory data, or the contents of a file on disk.
struct MultipartPart
{
    std::string name{};
    std::string filename{};    // empty for a plain field
    std::string contentType{}; // empty: the transport's default
    std::string data{};        // used when filePath is empty
    std::string filePath{};
};

// Error codes of HttpClient failures (Error::Is finds them; a time-out also carries errc::kDeadline).
namespace httperr {
// The request could not be built: a malformed address, or a header with a line break in it.
inline constexpr std::string_view kInvalidRequest = "http_invalid_request";
// The reply's head had arrived when the failure struck, so the body could not be read in full.
inline constexpr std::string_view kReadFailed = "http_read_failed";
// The reply's body was larger than the request allows; the transfer was abandoned.
inline constexpr std::string_view kBodyTooLarge = "http_body_too_large";
// The body file could not be opened or written.
inline constexpr std::string_view kWriteFailed = "http_write_failed";
} // namespace httperr

// The largest reply body kept in memory unless a request sets its own limit: service replies are small,
// and a hostile or broken peer must not be able to fill the memory.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{8} << 20;

// Limits shared by every request of one client.
struct HttpClientOptions
{
    // Total time limit of requests that set none themselves; none means only the stall guards below.
    std::optional<std::chrono::milliseconds> timeout{};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // A transfer slower than lowSpeedBytes per second for lowSpeedTime is aborted (whole seconds).
    long lowSpeedBytes = 1;
    std::chrono::seconds lowSpeedTime{60};
};

struct HttpRequest
{
    std::string method = "GET"; // GET, POST, PATCH (PUT, DELETE, HEAD work too)
    std::string url{};
    // Sent as given. No Content-Type is added for a raw body: the caller names its own. For a multipart
    // body the transport sets Content-Type itself (it carries the boundary) and drops the caller's.
    HttpHeaders headers{};
    std::string body{};                                 // sent as is (form or JSON text encoded by the caller)
    std::vector<MultipartPart> multipart{};             // when not empty, the body is multipart/form-data
    std::optional<std::chrono::milliseconds> timeout{}; // total time limit; none: the client's, if any
    // A stop request abandons the request in flight; Do then fails with errc::kCanceled.
    std::stop_token stop{};
    // The most body bytes kept in memory; a larger reply fails with httperr::kBodyTooLarge.
    size_t maxBodyBytes = kDefaultMaxBodyBytes;
    // When set, the body of a 2xx reply is written to this file (created or truncated) instead of
    // `body`, under maxFileBytes; the bodies of other replies stay in `body` under maxBodyBytes. The
    // file belongs to the caller, who removes it also when Do fails.
    std::optional<std::filesystem::path> bodyFile{};
    // The most bytes written to bodyFile; a longer reply fails with httperr::kBodyTooLarge as soon as it
    // passes the limit. None: no limit.
    std::optional<std::uint64_t> maxFileBytes{};
};

struct HttpResponse
{
    long status = 0;
    std::string statusLine{}; // "404 Not Found"; the standard phrase when the server sends none
    HttpHeaders headers{};    // of the last response, in arrival order
    std::string body{};       // empty when the body went to the request's bodyFile
    bool bodyInFile = false;

    // First header with this name, compared case-insensitively.
    std::optional<std::string> Header(std::string_view name) const;
};

// A thin layer over libcurl, one easy handle per request, so any thread may use one client. TLS peers
// and host names are always verified; SSL_CERT_FILE names a CA bundle to trust instead of the
// system's; proxies come from the environment. Every request has a connect time-out and a low-speed
// abort, so a stalled peer fails instead of blocking for good.
class HttpClient final
{
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions clientOptions);
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A transport failure is an error; any HTTP status, 4xx and 5xx included, is a response.
    // Redirects are followed (up to 10; from https only to https); the response is the last one.
    [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& request) const;

    const HttpClientOptions& Options() const { return options; }

private:
    HttpClientOptions options;
};

// How long a Retry-After value asks to wait from `now`: delay-seconds ("120"), or an HTTP date ("Wed, 21
// Oct 2015 07:28:00 GMT"), which is English whatever the user's locale; a date gone by asks for no wait.
// None when the value is neither.
std::optional<std::chrono::seconds>
RetryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The standard reason phrase of a status code ("Not Found" for 404), empty for an unknown code.
std::string_view StandardReasonPhrase(long status);

// Escapes a query component: letters, digits and "-_.~" stay, a space becomes "+", every other byte
// becomes "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// Form decoding of one query component ("+" is a space); nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view in);
// `url` with its own query merged with `params` (each added as a further value of its name) and
// encoded in the standard form encoding, names in ascending order. A fragment is dropped; so are own
// pairs with a bad escape or a ";" in them.
std::string MergeQuery(std::string_view url, const std::map<std::string, std::string>& params);
// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~), for one path segment.
std::string EscapePathSegment(std::string_view text);

} // namespace orbisend::psyclient
