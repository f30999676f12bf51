/*
 * Streams one HTTP GET through libcurl into a caller's sink. StreamGet checks the address,
 * configures a handle and blocks in easy_perform, which calls onBody for arriving data and
 * onProgress for cancellation. Both callbacks share one Transfer on StreamGet's stack, where they
 * leave the reason when they end the transfer. That reason is reported ahead of libcurl's own
 * error.
 */
#include "core/shell/download.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/psyclient/curl_library.h"

namespace orbisend::shell {
namespace {

struct EasyCleanup
{
    void operator()(CURL* easy) const { psyclient::LoadedCurl().easy_cleanup(easy); }
};

struct Transfer
{
    const BodySink* sink = nullptr;
    std::uint64_t maxBytes = 0;
    std::uint64_t received = 0;
    std::stop_token stop;
    std::optional<Error> failure; // why a callback ended the transfer
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Counted before the sink sees the chunk, so the sink never gets more than maxBytes. With a
    // limit of 10 and two chunks of 6, the second makes 12 and is refused whole; a body of exactly
    // 10 passes.
    t->received += n;
    if (t->received > t->maxBytes) {
        t->failure = Error("the download exceeds " + std::to_string(t->maxBytes) + " bytes", streamerr::kTooLarge);
        return CURL_WRITEFUNC_ERROR;
    }
    if (auto ok = (*t->sink)(std::string_view(data, n)); !ok) {
        t->failure = ok.error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return makes libcurl abort, so a stop request takes effect at the next progress
    // call rather than at once.
    if (t->stop.stop_requested()) {
        t->failure = Error("download canceled", errc::kCanceled);
        return 1;
    }
    return 0;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

Result<long> StreamGet(const std::string& url,
                       const StreamOptions& options,
                       const BodySink& sink,
                       std::stop_token stop)
{
    const bool isHttps = startsWith(url, "https://");
    if (!isHttps && !startsWith(url, "http://")) {
        return Fail("unsupported address: only http and https can be downloaded");
    }
    if (const auto& curl = psyclient::Curl(); !curl) {
        return Fail(curl.error());
    }
    std::unique_ptr<CURL, EasyCleanup> easy(psyclient::LoadedCurl().easy_init());
    if (!easy) {
        return Fail("cannot create a libcurl handle");
    }
    CURL* h = easy.get();
    Transfer transfer;
    transfer.sink = &sink;
    transfer.maxBytes = options.maxBytes;
    transfer.stop = stop;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    CURLcode set = CURLE_OK;
    // Keeps the first error and skips the options after it, so one check before the transfer
    // covers them all. Integer options must arrive as long, hence the L suffixes and casts.
    auto opt = [&](CURLoption o, auto value) {
        if (set == CURLE_OK) {
            set = psyclient::LoadedCurl().easy_setopt(h, o, value);
        }
    };
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_ERRORBUFFER, errorBuffer);
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    // A download that starts on http may move to https, but one that starts on https must stay
    // there.
    opt(CURLOPT_REDIR_PROTOCOLS_STR, isHttps ? "https" : "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 1L);
    opt(CURLOPT_MAXREDIRS, 10L);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
        opt(CURLOPT_CAINFO, caFile);
        opt(CURLOPT_PROXY_CAINFO, caFile);
    }
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    opt(CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
    opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    if (options.timeout) {
        // libcurl reads 0 as no limit at all, so a timeout of 0 or less becomes 1 ms.
        opt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(options.timeout->count(), 1)));
    }
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_WRITEFUNCTION, &onBody);
    opt(CURLOPT_WRITEDATA, &transfer);
    // libcurl calls the progress function only when NOPROGRESS is off; without this line `stop`
    // would have no effect.
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &onProgress);
    opt(CURLOPT_XFERINFODATA, &transfer);
    if (set != CURLE_OK) {
        return Fail(std::string("cannot set up the request: ") + psyclient::LoadedCurl().easy_strerror(set));
    }

    const CURLcode rc = psyclient::LoadedCurl().easy_perform(h);
    // Checked before rc, which would only say that a callback ended the transfer and lose the
    // sink's error or the kCanceled code.
    if (transfer.failure) {
        return Fail(*transfer.failure);
    }
    if (rc != CURLE_OK) {
        // The connect limit and the stall guard also end in CURLE_OPERATION_TIMEDOUT, so kDeadline
        // covers them as well as the total timeout.
        return Fail(errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(psyclient::LoadedCurl().easy_strerror(rc)),
                    rc == CURLE_OPERATION_TIMEDOUT ? errc::kDeadline : std::string_view());
    }
    // An HTTP error status such as 404 is still a success here, and its body has gone to the sink;
    // the caller must check the status.
    long status = 0;
    psyclient::LoadedCurl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

} // namespace orbisend::shell
