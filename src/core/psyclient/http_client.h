#pragma once

#include <chrono>
#include <optional>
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
    std::string name;
    std::string filename;    // empty for a plain field
    std::string contentType; // empty: the transport's default
    std::string data;        // used when filePath is empty
    std::string filePath;
};

struct HttpRequest
{
    std::string method = "GET"; // GET, POST, PATCH
    std::string url;
    HttpHeaders headers;
    std::string body;                      // sent as is (form or JSON text encoded by the caller)
    std::vector<MultipartPart> multipart;  // when not empty, the body is multipart/form-data
    std::optional<std::chrono::milliseconds> timeout; // total time limit; none means only stall guards
};

struct HttpResponse
{
    long status = 0;
    std::string statusLine; // "404 Not Found"; the standard phrase when the server sends none
    HttpHeaders headers;
    std::string body;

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
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A transport failure is an error; any HTTP status, 4xx and 5xx included, is a response.
    [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& request) const;
};

} // namespace orbisend::psyclient
