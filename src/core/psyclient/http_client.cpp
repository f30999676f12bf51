/*
 * Sends one HTTP request per call through libcurl and holds the URL helpers that go with it. Do
 * checks the request, sets up an easy handle and lets Perform drive it, while the body, header and
 * progress callbacks fill a Transfer that lives on Do's stack. Afterwards Do turns libcurl's
 * result code and the notes left in that Transfer into either a response or an error with a code.
 * A stop request reaches a running transfer in two ways: a wake-up of the wait and a check in the
 * progress callback. The helpers at the end escape, unescape and merge query strings and read
 * Retry-After values, without touching any transfer.
 */
#include "core/psyclient/http_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


#include "core/common/utf8.h"
#include "core/psyclient/curl_library.h"
#include "core/psyclient/trust_store.h"

namespace orbisend::psyclient {

namespace {

// These deleters let unique_ptr own libcurl objects, so every early return in Do and its helpers
// frees what was built so far. unique_ptr skips the deleter for a null pointer.
struct EasyCleanup
{
    void operator()(CURL* h) const { LoadedCurl().easy_cleanup(h); }
};
struct SlistFree
{
    void operator()(curl_slist* l) const { LoadedCurl().slist_free_all(l); }
};
struct MimeFree
{
    void operator()(curl_mime* m) const { LoadedCurl().mime_free(m); }
};
struct UrlCleanup
{
    void operator()(CURLU* u) const { LoadedCurl().url_cleanup(u); }
};
struct MultiCleanup
{
    void operator()(CURLM* m) const { LoadedCurl().multi_cleanup(m); }
};

// The easy handle leaves the multi handle before either is cleaned up.
class MultiMembership
{
public:
    MultiMembership(CURLM* m, CURL* e)
        : multi(m)
        , easy(e)
    {
    }
    // A copy would remove the same easy handle from the multi handle twice.
    MultiMembership(const MultiMembership&) = delete;
    MultiMembership& operator=(const MultiMembership&) = delete;
    ~MultiMembership() { LoadedCurl().multi_remove_handle(multi, easy); }

private:
    CURLM* multi;
    CURL* easy;
};

// Wakes the transfer loop out of its wait so a stop request ends the request at once rather than at
// the loop's next periodic check.
struct WakeMulti
{
    // Not owned: the multi handle must outlive the stop callback that holds this. The call comes
    // from whichever thread requests the stop, and multi_wakeup is the multi function libcurl
    // allows from another thread.
    CURLM* multi;
    void operator()() const noexcept { LoadedCurl().multi_wakeup(multi); }
};

// Compares ASCII names without regard to case. The size test comes first because std::equal reads
// as many characters from b as a has. The lambda takes unsigned char since std::tolower is
// undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool HasHeader(const HttpHeaders& headers, std::string_view name)
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// The characters HTTP permits in a token, the form of both method names and header names.
bool IsTokenChar(unsigned char c)
{
    return std::isalnum(c) != 0
           || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is no token. Spaces, colons and line breaks are not token characters, so a name
// that passes cannot end early or start another header line.
bool IsToken(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return IsTokenChar(c); });
}

// A line break in a header would let a value smuggle in headers of its own.
bool IsSafeHeaderValue(std::string_view s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Strips line ends only at the back, which is where libcurl's header lines carry them. The blank
// line "\r\n" that closes a head therefore becomes empty, which OnHeader relies on.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Together with a Location header, these statuses mark a head that another response will follow,
// so OnHeader does not count it as the final one.
bool IsFollowedRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks collect while one transfer runs.
struct Transfer
{
    HttpResponse response;
    // Status of the latest head, or 0 while no valid status line has been read. It decides where
    // body bytes go.
    long headStatus = 0;
    std::string reason;
    bool hasLocation = false;
    // The head of the response that will be returned is complete: a failure now is a read failure.
    bool headComplete = false;

    size_t maxBodyBytes = kDefaultMaxBodyBytes;
    // Tells a write error caused by a size limit from one caused by the disk; libcurl reports the
    // same code for both.
    bool bodyTooLarge = false;
    // Null when the body belongs in memory. It points into the caller's request, which must stay
    // alive until the transfer ends.
    const std::filesystem::path* bodyFile = nullptr;
    // Empty means no limit on the file; the memory body, in contrast, is always limited.
    std::optional<std::uint64_t> maxFileBytes;
    std::uint64_t fileBytes = 0;
    // Stays -1 until the first body bytes of a 2xx reply arrive, so an error reply leaves the
    // caller's file untouched.
    int fd = -1;
    std::string writeError;
    std::stop_token stop;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Closes the file when a transfer fails midway. Whatever was written by then stays on disk.
    ~Transfer()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    bool openFile()
    {
        // Callers usually hand over a fresh empty file. Truncating it anyway (O_TRUNC) would make ext4
        // write the whole body to disk at close, its guard for files rewritten in place: truncate only a
        // file that holds something.
        fd = ::open(bodyFile->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            writeError = "cannot create " + bodyFile->string() + ": " + std::strerror(errno);
            return false;
        }
        // The size decides about truncation: an empty file skips ftruncate, and a file with old
        // content is cut to zero so that no old tail remains behind a shorter body.
        struct stat st{};
        if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
            writeError = "cannot create " + bodyFile->string() + ": " + std::strerror(errno);
            return false;
        }
        response.bodyInFile = true;
        return true;
    }

    bool writeFile(const char* data, size_t size)
    {
        // write may take fewer bytes than offered, so the loop moves on by what was accepted: of
        // 1000 bytes with 600 taken, the next round offers the remaining 400. An interrupted call
        // is simply repeated.
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                writeError = "cannot write " + bodyFile->string() + ": " + std::strerror(errno);
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    bool closeFile()
    {
        // The descriptor is given up before close runs, so the destructor cannot close it again
        // even when close reports an error. With no file open this succeeds without doing
        // anything.
        const int closing = std::exchange(fd, -1);
        if (closing >= 0 && ::close(closing) != 0) {
            writeError = "cannot write " + bodyFile->string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Only a 2xx body goes to the file. The body of a 404, say, is collected in response.body
    // under maxBodyBytes, where the caller can read the service's error text.
    bool streamsToFile() const { return bodyFile != nullptr && headStatus >= 200 && headStatus < 300; }
};

// Returning less than was handed over makes libcurl abandon the transfer with a write error, which Do
// turns into the reason recorded here.
size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->streamsToFile()) {
        // Subtracting from the limit, with the count capped at the limit, avoids both an
        // overflowing sum and an unsigned underflow.
        if (t->maxFileBytes && n > *t->maxFileBytes - std::min(*t->maxFileBytes, t->fileBytes)) {
            t->bodyTooLarge = true;
            return 0;
        }
        if ((t->fd < 0 && !t->openFile()) || !t->writeFile(data, n)) {
            return 0;
        }
        // Counted only after the whole chunk was written, so the next limit check works with what
        // the file really holds.
        t->fileBytes += n;
        return n;
    }
    // With a limit of 100 and 90 bytes stored, 10 are left: a chunk of 10 still fits and one of 20
    // is refused. Nothing of a refused chunk is stored.
    if (n > t->maxBodyBytes - std::min(t->maxBodyBytes, t->response.body.size())) {
        t->bodyTooLarge = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Do then
// reports as canceled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* t = static_cast<const Transfer*>(user);
    return t->stop.stop_requested() ? 1 : 0;
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// Every path returns the full length, since a shorter count would abort the transfer; lines that
// make no sense are skipped instead.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect, a 100 Continue or a proxy's CONNECT reply).
        t->response.headers.clear();
        // All notes about the head start afresh here, so the headers, reason and status that Do
        // reads belong to the last response and not to a redirect before it.
        t->headComplete = false;
        t->hasLocation = false;
        t->reason.clear();
        t->headStatus = 0;
        // For "HTTP/1.1 404 Not Found" the rest after trimming is "404 Not Found", giving code
        // "404" and reason "Not Found". "HTTP/2 200" has no second space, so its reason stays
        // empty. A line without any space leaves the status at 0.
        std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
        rest = Trim(rest);
        const size_t space = rest.find(' ');
        const std::string_view code = rest.substr(0, space);
        if (code.size() == 3
            && std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) {
            t->headStatus = std::strtol(std::string(code).c_str(), nullptr, 10);
        }
        t->reason = space == std::string_view::npos ? std::string() : std::string(Trim(rest.substr(space + 1)));
        return line.size();
    }
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
        // The blank line ends a head, but not each head is the final one: a 100 is interim, and a
        // 302 with a Location leads to another request. A 302 without a Location is returned to
        // the caller and so counts as complete.
        if (t->headStatus >= 200 && !(IsFollowedRedirect(t->headStatus) && t->hasLocation)) {
            t->headComplete = true;
        }
        return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
        // An obsolete folded continuation of the previous header.
        t->response.headers.back().second += " ";
        t->response.headers.back().second += trimmed;
        return line.size();
    }
    const size_t colon = trimmed.find(':');
    // A line without a colon is not a header. It is passed over rather than failing the reply.
    if (colon == std::string_view::npos) {
        return line.size();
    }
    std::string name(Trim(trimmed.substr(0, colon)));
    std::string value(Trim(trimmed.substr(colon + 1)));
    if (EqualFold(name, "Location")) {
        t->hasLocation = true;
    }
    // Repeated names are kept as separate entries in the order received.
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return line.size();
}

Error InvalidRequest(std::string text) { return Error(std::move(text), httperr::kInvalidRequest); }

// Turns the caller's headers into the list libcurl expects and adds entries that switch off
// libcurl's own defaults. The caller owns the result and must keep it until the transfer is over,
// because CURLOPT_HTTPHEADER does not copy it.
Result<std::unique_ptr<curl_slist, SlistFree>>
BuildHeaderList(const HttpRequest& request, bool isMultipart, bool hasBody)
{
    std::unique_ptr<curl_slist, SlistFree> list;
    const auto append = [&](const std::string& line) -> bool {
        // On failure slist_append returns null and leaves the old list intact, so it stays owned
        // here and is freed on return.
        curl_slist* next = LoadedCurl().slist_append(list.get(), line.c_str());
        if (next == nullptr) {
            return false;
        }
        (void)list.release();
        // The head pointer may be the same as before. The old pointer is released first because
        // reset would otherwise free the very list it is about to own.
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        if (!IsToken(name)) {
            return std::unexpected(InvalidRequest("invalid header field name \"" + name + "\""));
        }
        if (!IsSafeHeaderValue(value)) {
            // The value is not quoted back: it may be a credential.
            return std::unexpected(InvalidRequest("invalid header field value for \"" + name + "\""));
        }
        if (isMultipart && EqualFold(name, "Content-Type")) {
            continue; // the transport's own carries the boundary
        }
        // "Name;" is curl's way of sending a header with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            return std::unexpected(Error("out of memory building the request headers"));
        }
    }
    // Send only what the caller asked for: no default form Content-Type for raw bodies, and no
    // "Expect: 100-continue" pause before larger bodies, which some servers never answer.
    if (hasBody && !isMultipart && !HasHeader(request.headers, "Content-Type") && !append("Content-Type:")) {
        return std::unexpected(Error("out of memory building the request headers"));
    }
    // A header name followed by a colon and nothing else tells libcurl to leave that header out.
    if (!HasHeader(request.headers, "Expect") && !append("Expect:")) {
        return std::unexpected(Error("out of memory building the request headers"));
    }
    return list;
}

// The address's scheme in lower case, once it is known to be http or https.
Result<std::string> CheckURL(const std::string& url)
{
    std::unique_ptr<CURLU, UrlCleanup> parsed(LoadedCurl().url());
    if (!parsed) {
        return Fail("out of memory parsing the address");
    }
    // With no flags set, libcurl does not guess a missing scheme, so a bare host name fails here.
    if (CURLUcode rc = LoadedCurl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return Fail(InvalidRequest(std::string("invalid address: ") + LoadedCurl().url_strerror(rc)));
    }
    char* scheme = nullptr;
    if (LoadedCurl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
        return Fail(InvalidRequest("invalid address: no scheme"));
    }
    // Copied before the release, because the string that url_get hands out is freed by the next
    // call.
    const std::string lower(scheme);
    LoadedCurl().release(scheme);
    if (lower != "http" && lower != "https") {
        return Fail(InvalidRequest("unsupported protocol scheme \"" + lower + "\""));
    }
    return lower;
}

// The parts keep their order. The mime structure is tied to the easy handle and must be freed
// before it, which holds in Do because it is declared after the handle.
Result<std::unique_ptr<curl_mime, MimeFree>> BuildMime(CURL* easy, const std::vector<MultipartPart>& parts)
{
    std::unique_ptr<curl_mime, MimeFree> mime(LoadedCurl().mime_init(easy));
    if (!mime) {
        return std::unexpected(Error("out of memory building the multipart body"));
    }
    for (const MultipartPart& p : parts) {
        curl_mimepart* part = LoadedCurl().mime_addpart(mime.get());
        if (part == nullptr || LoadedCurl().mime_name(part, p.name.c_str()) != CURLE_OK) {
            return std::unexpected(Error("out of memory building the multipart body"));
        }
        CURLcode rc;
        // A non-empty path wins over in-memory data. libcurl reads the file's content during the
        // transfer, so the file must still be there then.
        if (!p.filePath.empty()) {
            rc = LoadedCurl().mime_filedata(part, p.filePath.c_str());
            if (rc != CURLE_OK) {
                return std::unexpected(Error("cannot read " + p.filePath + ": " + LoadedCurl().easy_strerror(rc)));
            }
        } else {
            // The explicit size lets the data contain zero bytes.
            rc = LoadedCurl().mime_data(part, p.data.data(), p.data.size());
        }
        // Must follow mime_filedata, which sets the part's file name from the path; a name given
        // by the caller then replaces it.
        if (rc == CURLE_OK && !p.filename.empty()) {
            rc = LoadedCurl().mime_filename(part, p.filename.c_str());
        }
        if (rc == CURLE_OK && !p.contentType.empty()) {
            rc = LoadedCurl().mime_type(part, p.contentType.c_str());
        }
        if (rc != CURLE_OK) {
            return std::unexpected(Error(std::string("cannot build the multipart body: ") + LoadedCurl().easy_strerror(rc)));
        }
    }
    return mime;
}

// Every option that could fail is a programming error or out of memory; collect the first one.
class EasyOptions
{
public:
    explicit EasyOptions(CURL* h)
        : easy(h)
    {
    }
    // After the first failure later calls do nothing, so Code reports the original error and Do
    // needs a single check at the end. libcurl reads its number options as long or curl_off_t,
    // hence the 1L literals and the casts at the call sites.
    template <class T> void Set(CURLoption option, T value)
    {
        if (rc == CURLE_OK) {
            rc = LoadedCurl().easy_setopt(easy, option, value);
        }
    }
    CURLcode Code() const { return rc; }

private:
    CURL* easy;
    CURLcode rc = CURLE_OK;
};

// Runs the transfer on a multi handle of its own, so a stop request can wake the wait at once; the
// progress callback ends the transfer when it sees the request. The stop is checked before the first
// byte goes out too.
Result<CURLcode> Perform(CURL* easy, const std::stop_token& stop)
{
    if (stop.stop_requested()) {
        return CURLE_ABORTED_BY_CALLBACK;
    }
    std::unique_ptr<CURLM, MultiCleanup> multi(LoadedCurl().multi_init());
    if (!multi) {
        return Fail("cannot create a libcurl handle");
    }
    // The multi handle does not own the easy handle; Do still reads the status from it after this
    // function returns.
    if (CURLMcode mc = LoadedCurl().multi_add_handle(multi.get(), easy); mc != CURLM_OK) {
        return Fail(std::string("cannot start the request: ") + LoadedCurl().multi_strerror(mc));
    }
    MultiMembership membership(multi.get(), easy);
    // Declared last so that it is destroyed first. The destructor of stop_callback waits for a
    // callback running on another thread, so WakeMulti cannot touch a multi handle that is already
    // gone.
    std::optional<std::stop_callback<WakeMulti>> wake;
    // A default token can never be stopped and needs no callback. If the stop came since the check
    // above, emplace runs the callback at once and the next poll returns without waiting.
    if (stop.stop_possible()) {
        wake.emplace(stop, WakeMulti{multi.get()});
    }
    for (;;) {
        int running = 0;
        if (CURLMcode mc = LoadedCurl().multi_perform(multi.get(), &running); mc != CURLM_OK) {
            return Fail(std::string("request failed: ") + LoadedCurl().multi_strerror(mc));
        }
        if (running == 0) {
            int left = 0;
            // The multi handle carries one transfer, so once nothing is running its DONE message
            // holds the result. The value is copied out before the handles are separated.
            while (CURLMsg* msg = LoadedCurl().multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    return msg->data.result;
                }
            }
            return Fail("request failed: the transfer ended without a result");
        }
        // Checked after each round of work and before the next wait, so a wake-up by WakeMulti
        // leads here after one more multi_perform.
        if (stop.stop_requested()) {
            return CURLE_ABORTED_BY_CALLBACK;
        }
        // libcurl shortens the wait to its own next time-out.
        if (CURLMcode mc = LoadedCurl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
            return Fail(std::string("request failed: ") + LoadedCurl().multi_strerror(mc));
        }
    }
}

} // namespace

// Returns the first match when a header occurs more than once. An empty string means the header
// was present without a value, while nullopt means it was absent.
std::optional<std::string> HttpResponse::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

HttpClient::HttpClient()
    : HttpClient(HttpClientOptions{})
{
}

HttpClient::HttpClient(HttpClientOptions clientOptions)
    : options(std::move(clientOptions))
{
}

// Every handle and buffer is local to the call, so concurrent calls share no transfer state and no
// connection is kept for a later request. A status such as 404 or 500 is a successful result here;
// errors are kept for requests that could not be sent or replies that could not be read.
Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const
{
    if (const auto& curl = Curl(); !curl) {
        return Fail(curl.error());
    }
    // Checked because the method goes into the request line as it stands. Comparisons with it
    // further down are case-sensitive.
    if (!IsToken(request.method)) {
        return Fail(InvalidRequest("invalid method \"" + request.method + "\""));
    }
    auto scheme = CheckURL(request.url);
    if (!scheme) {
        return std::unexpected(scheme.error());
    }

    // Declared before the header list and the mime structure, so it is cleaned up after both.
    std::unique_ptr<CURL, EasyCleanup> easy(LoadedCurl().easy_init());
    if (!easy) {
        return Fail("cannot create a libcurl handle");
    }
    const bool isMultipart = !request.multipart.empty();
    const bool isPost = request.method == "POST";
    // POST, PATCH and PUT count as having a body even when it is empty, so they go out with a
    // length of zero rather than with none.
    const bool sendsBody =
        isMultipart || !request.body.empty() || isPost || request.method == "PATCH" || request.method == "PUT";
    auto headerList = BuildHeaderList(request, isMultipart, sendsBody);
    if (!headerList) {
        return std::unexpected(headerList.error());
    }
    std::unique_ptr<curl_mime, MimeFree> mime;
    if (isMultipart) {
        auto built = BuildMime(easy.get(), request.multipart);
        if (!built) {
            return std::unexpected(built.error());
        }
        mime = std::move(*built);
    }

    Transfer transfer;
    transfer.maxBodyBytes = request.maxBodyBytes;
    transfer.bodyFile = request.bodyFile ? &*request.bodyFile : nullptr;
    transfer.maxFileBytes = request.maxFileBytes;
    transfer.stop = request.stop;
    // Starts empty so that an unset buffer can be told from a message by its first character.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    EasyOptions o(easy.get());
    o.Set(CURLOPT_NOSIGNAL, 1L); // signals are process-wide; time-outs must not use them across threads
    o.Set(CURLOPT_ERRORBUFFER, errorBuffer);
    o.Set(CURLOPT_URL, request.url.c_str());
    o.Set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that started over TLS never continues in the clear: a redirect must not carry its
    // body (form fields with codes and tokens) to a plain-text address.
    o.Set(CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
    o.Set(CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect ends the request with an error, which also breaks redirect loops.
    o.Set(CURLOPT_MAXREDIRS, 10L);
    o.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    o.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    o.Set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    o.Set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // The trust store is found where this system keeps it (SSL_CERT_FILE first, which libcurl ignores on
    // its own), not where the build machine kept it; proxies come from the environment through
    // libcurl's defaults (http_proxy, https_proxy, no_proxy...).
    if (const std::string caFile = TrustedCaFile(); !caFile.empty()) {
        o.Set(CURLOPT_CAINFO, caFile.c_str());
        o.Set(CURLOPT_PROXY_CAINFO, caFile.c_str());
        // The directory is used only if the variable is set and not empty. Null clears the
        // directory libcurl was built with.
        const char* caDir = std::getenv("SSL_CERT_DIR");
        o.Set(CURLOPT_CAPATH, caDir != nullptr && *caDir != '\0' ? caDir : nullptr);
        o.Set(CURLOPT_PROXY_CAPATH, caDir != nullptr && *caDir != '\0' ? caDir : nullptr);
    }
    o.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    // Ends a transfer that stays below this rate for the whole low-speed time, so a stalled
    // download fails even when no total time limit is set.
    o.Set(CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
    o.Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    // The request's own limit takes precedence over the client's. With neither, the total time is
    // unlimited.
    if (auto limit = request.timeout ? request.timeout : options.timeout) {
        // libcurl takes 0 as "no limit", so a limit of zero or less becomes 1 ms and expires
        // almost at once instead of never.
        o.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(limit->count(), 1)));
    }
    o.Set(CURLOPT_HTTPHEADER, headerList->get());
    o.Set(CURLOPT_WRITEFUNCTION, &OnBody);
    o.Set(CURLOPT_WRITEDATA, &transfer);
    o.Set(CURLOPT_HEADERFUNCTION, &OnHeader);
    o.Set(CURLOPT_HEADERDATA, &transfer);
    o.Set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    o.Set(CURLOPT_XFERINFODATA, &transfer);
    // libcurl leaves the progress callback uncalled by default; without this line OnProgress would
    // never see a stop request.
    o.Set(CURLOPT_NOPROGRESS, 0L);

    if (request.method == "GET" && !sendsBody) {
        o.Set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        o.Set(CURLOPT_NOBODY, 1L);
    } else {
        if (isMultipart) {
            o.Set(CURLOPT_MIMEPOST, mime.get());
        } else if (sendsBody) {
            // The size is given because the body may contain zero bytes. libcurl keeps only the
            // pointer, so request.body must not change until the transfer is over.
            o.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            o.Set(CURLOPT_POSTFIELDS, request.body.data());
        }
        // The body options already make the request a POST, so other methods only replace the
        // word. POST is left out because libcurl repeats a custom method after redirects, whereas
        // a plain POST can turn into a GET after a 303.
        if (!isPost) {
            o.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
    if (o.Code() != CURLE_OK) {
        return Fail(std::string("cannot set up the request: ") + LoadedCurl().easy_strerror(o.Code()));
    }

    auto performed = Perform(easy.get(), request.stop);
    if (!performed) {
        return std::unexpected(performed.error());
    }
    CURLcode rc = *performed;
    if (rc == CURLE_OK && transfer.bodyFile != nullptr) {
        // A 2xx reply without a body still leaves the (empty) file the caller asked for.
        LoadedCurl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &transfer.headStatus);
        // Closing belongs to the success path because some write errors surface only at close. For
        // a reply outside 2xx no file was opened and both steps pass.
        if ((transfer.streamsToFile() && transfer.fd < 0 && !transfer.openFile()) || !transfer.closeFile()) {
            return Fail(transfer.writeError, httperr::kWriteFailed);
        }
    }
    // Tested before the other failures, since a stop can surface under various codes. A transfer
    // that finished before the stop was noticed still returns its response.
    if (transfer.stop.stop_requested() && rc != CURLE_OK) {
        return Fail("request canceled", errc::kCanceled);
    }
    // The limit quoted is the one OnBody applied, since both choose by streamsToFile.
    if (rc == CURLE_WRITE_ERROR && transfer.bodyTooLarge) {
        const std::uint64_t limit =
            transfer.streamsToFile() ? transfer.maxFileBytes.value_or(0) : transfer.maxBodyBytes;
        return Fail("response body larger than " + std::to_string(limit) + " bytes", httperr::kBodyTooLarge);
    }
    if (rc == CURLE_WRITE_ERROR && !transfer.writeError.empty()) {
        return Fail(transfer.writeError, httperr::kWriteFailed);
    }
    if (rc != CURLE_OK) {
        // The buffer usually holds more detail than the general text for the code, such as the
        // host that could not be resolved.
        std::string text = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(LoadedCurl().easy_strerror(rc));
        std::string_view code;
        // Connecting too slowly, stalling below the low-speed limit and exceeding the total time
        // all give this one code.
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            code = errc::kDeadline;
        } else if (rc == CURLE_URL_MALFORMAT) {
            code = httperr::kInvalidRequest;
        }
        Error err(std::move(text), code);
        // Once the final head has arrived the service has answered, so callers can tell a reply
        // cut short from a request that got none.
        if (transfer.headComplete) {
            return Fail(Error::Wrap("", err, httperr::kReadFailed));
        }
        return Fail(std::move(err));
    }

    HttpResponse response = std::move(transfer.response);
    LoadedCurl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    // The reason is used only if it came with the status being returned. HTTP/2 sends none, so the
    // standard phrase fills in: 404 becomes "404 Not Found", and a code without a known phrase
    // stays a bare number.
    std::string reason = response.status == transfer.headStatus ? transfer.reason : std::string();
    if (reason.empty()) {
        reason = StandardReasonPhrase(response.status);
    }
    response.statusLine = std::to_string(response.status);
    if (!reason.empty()) {
        response.statusLine += " " + reason;
    }
    return response;
}

// Accepts both forms of a Retry-After value, a number of seconds or a date. nullopt means the
// value could not be read, which differs from a delay of zero.
std::optional<std::chrono::seconds> RetryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now)
{
    value = Trim(value);
    if (value.empty()) {
        return std::nullopt;
    }
    // Nine digits at most keep the number within a 32-bit long: 999999999 fits, while ten digits
    // might not and would make std::stol throw. "120" gives two minutes.
    if (value.size() <= 9 && std::ranges::all_of(value, [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::chrono::seconds(std::stol(std::string(value)));
    }
    // libcurl's date parser knows the English names on its own; strptime would read them in the
    // language of the user's desktop.
    const time_t at = LoadedCurl().getdate(std::string(value).c_str(), nullptr);
    if (at == -1) {
        return std::nullopt;
    }
    // Dropping the fraction of now rounds the wait up: at 100.7 s, a date at 130 s gives 30 s
    // rather than 29.3 s, so a retry does not come early.
    const auto delay =
        std::chrono::sys_seconds(std::chrono::seconds(at)) - std::chrono::time_point_cast<std::chrono::seconds>(now);
    // A date already past means no wait, never a negative one.
    return std::max(delay, std::chrono::seconds(0));
}

// The views point to string literals and stay valid for the life of the program.
std::string_view StandardReasonPhrase(long status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Requested Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    // An empty view lets Do leave the phrase out instead of inventing one.
    default:
        return {};
    }
}

// Works byte by byte, so each byte of a UTF-8 character gets its own escape: "é" becomes "%C3%A9".
// "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // char may be signed; without the cast, bytes above 127 could shift to a negative index
        // into kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            // A real plus sign takes the branch below and becomes "%2B", so the two stay distinct
            // when QueryUnescape reads them back.
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

namespace {

// Returns -1 for anything but a hex digit, which QueryUnescape uses as its validity test.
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

} // namespace

// The reverse of QueryEscape. One bad escape rejects the whole text instead of passing it through
// half decoded.
std::optional<std::string> QueryUnescape(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            // Both digits must lie inside the text: "%41" has its last digit at index 2 of 3 and
            // passes, while "%4" is refused before in[i + 2] is read.
            if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
                return std::nullopt;
            }
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// QueryEscape does not suit a path: its plus sign means a space only in a query, and in a path it
// is a literal plus.
std::string EscapePathSegment(std::string_view text)
{
    return PercentEncode(text);
}

// Adds params to the query already in the address and encodes everything anew. "/p?b=2&a=1#top"
// with a=3 becomes "/p?a=1&a=3&b=2": the fragment is gone, keys are sorted, and a param joins an
// existing value instead of replacing it.
std::string MergeQuery(std::string_view url, const std::map<std::string, std::string>& params)
{
    // The fragment goes first, so a question mark inside it is not taken for the start of a query.
    if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
        url = url.substr(0, hash);
    }
    const size_t question = url.find('?');
    const std::string_view base = url.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view{} : url.substr(question + 1);
    if (params.empty() && query.empty()) {
        return std::string(base);
    }
    // The map sorts the keys, while each vector keeps the values of a repeated key in their
    // original order.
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
        // A key without "=" gets an empty value, so "flag" is written back as "flag=".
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
            encoded += QueryEscape(name);
            encoded += '=';
            encoded += QueryEscape(value);
        }
    }
    std::string out(base);
    // If every pair was dropped and there were no params, no lone question mark is left behind.
    if (!encoded.empty()) {
        out += '?';
        out += encoded;
    }
    return out;
}

} // namespace orbisend::psyclient
