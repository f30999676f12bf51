/*
 * Runs local peers for a test's HTTP client and keeps what the client sent. In the cpp-httplib
 * server, one handler copies a request into a record, logs it, looks up an answer (override, then
 * fallback, then 404), waits out the reply's delay and sends it. The raw socket server takes
 * connections one after another, logs the bytes it read and replies with a fixed string. Both
 * serve on their own thread, guard the log with a mutex, and pair a stop flag with a condition
 * variable so that shutdown can cut waits short before it joins. A separate scope guard takes
 * proxy and certificate variables out of the environment and puts them back.
 */
#include "support/fake_http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace orbisend::testing {

namespace {

// The length test comes first because std::equal reads as many characters from b as a has. Taking
// unsigned char keeps bytes above 127 from reaching tolower as negative values, which is
// undefined.
bool EqualFold(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Returns -1 for a character that is not a hex digit; FormUnescape relies on that to tell a real
// escape from a stray percent sign.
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

// Decodes in one pass, so decoded characters are not decoded again: "a%2Bb+c" becomes "a+b c". A
// percent sign without two hex digits after it is kept as it stands, so "5%" stays "5%".
std::string FormUnescape(std::string_view in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Splits on '&' and the first '=' before decoding, so an escaped %26 or %3D stays inside its
// value. "a=1&&b" gives a="1" and b="": empty pairs are skipped and a name without '=' gets an
// empty value.
std::multimap<std::string, std::string> ParseQuery(std::string_view rest)
{
    std::multimap<std::string, std::string> out;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const size_t eq = pair.find('=');
        out.emplace(FormUnescape(pair.substr(0, eq)),
                    eq == std::string_view::npos ? std::string() : FormUnescape(pair.substr(eq + 1)));
    }
    return out;
}

} // namespace

ScopedDirectNetwork::ScopedDirectNetwork()
{
    for (const char* name : {"http_proxy",
                             "HTTP_PROXY",
                             "https_proxy",
                             "HTTPS_PROXY",
                             "all_proxy",
                             "ALL_PROXY",
                             "no_proxy",
                             "NO_PROXY",
                             "SSL_CERT_FILE",
                             "SSL_CERT_DIR"}) {
        const char* value = std::getenv(name);
        // The value is copied before unsetenv, since the pointer from getenv may not outlive it.
        // An unset variable is saved as nullopt, so the destructor can tell it from one set to an
        // empty string.
        saved.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
        ::unsetenv(name);
    }
}

ScopedDirectNetwork::~ScopedDirectNetwork()
{
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

// Returns nullopt for a missing header, which keeps it distinct from a header sent with an empty
// value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const
{
    return static_cast<size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); }));
}

// When a name is repeated the last value wins: "a=1&a=2" gives a="2". A multipart request gives an
// empty map, because its body is left empty.
std::map<std::string, std::string> RecordedRequest::Form() const
{
    std::map<std::string, std::string> out;
    for (auto& [key, value] : ParseQuery(body)) {
        out[key] = value;
    }
    return out;
}

// Keeps httplib out of the header; the base pointer holds either the plain or the TLS server.
struct FakeHttpServer::Impl
{
    std::unique_ptr<httplib::Server> server;
};

FakeHttpServer::FakeHttpServer(std::optional<Tls> tls)
    : impl(std::make_unique<Impl>())
    , isTls(tls.has_value())
{
    if (tls) {
        impl->server = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
    } else {
        impl->server = std::make_unique<httplib::Server>();
    }
    // A TLS server whose certificate or key did not load is caught here, before a thread exists
    // that would have to be joined.
    if (!impl->server->is_valid()) {
        throw std::runtime_error("fake HTTP server: invalid set-up (certificate or key not loadable)");
    }

    // Runs on httplib's worker threads, possibly several at once, so shared members are touched
    // under mu.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        for (const auto& [key, value] : req.headers) {
            // cpp-httplib adds these itself; they were not sent by the client.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
                continue;
            }
            rec.headers.emplace_back(key, value);
        }
        if (req.is_multipart_form_data()) {
            for (const auto& [name, file] : req.files) {
                rec.parts.push_back({name, file.filename, file.content_type, file.content});
            }
        } else {
            rec.body = req.body;
        }
        if (const size_t q = req.target.find('?'); q != std::string::npos) {
            rec.query = ParseQuery(std::string_view(req.target).substr(q + 1));
        }
        {
            // The request is logged before it is answered, so a handler, or a test waiting on a
            // delayed reply, already finds it. The lock ends with this block because answer() and
            // waitOrStop() take mu again.
            std::lock_guard lock(mu);
            requests.push_back(rec);
        }
        FakeReply reply = answer(rec);
        waitOrStop(reply.delay);
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) {
            res.set_header(key, value);
        }
        // A 204 without a body is sent without a content type; other statuses get one even when
        // the body is empty.
        if (!reply.body.empty() || reply.status != 204) {
            res.set_content(reply.body, reply.contentType);
        }
    };
    // The pattern accepts every path, since the choice by method and path is made in answer().
    const std::string any = ".*";
    impl->server->Get(any, handler);
    impl->server->Post(any, handler);
    impl->server->Put(any, handler);
    impl->server->Patch(any, handler);
    impl->server->Delete(any, handler);

    // The system picks the port here, before the thread starts, so Port() and BaseURL() can read
    // it without a lock.
    port = impl->server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("fake HTTP server: cannot bind to 127.0.0.1");
    }
    serverThread = std::thread([this] { impl->server->listen_after_bind(); });
    // stop() only ends a server that is running already; without this wait, a test that ends at once
    // would stop the server before its loop starts, and the join would never return.
    while (!impl->server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

// Sets the flag under the lock so that a reply about to wait cannot miss the wake-up, and wakes
// delayed replies before the join, which would otherwise last as long as their delays. A second
// call finds the thread no longer joinable and does nothing more.
void FakeHttpServer::Stop()
{
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    stopCv.notify_all();
    if (serverThread.joinable()) {
        impl->server->stop();
        serverThread.join();
    }
}

std::string FakeHttpServer::BaseURL() const
{
    return std::string(isTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

void FakeHttpServer::Override(const std::string& method, const std::string& path, FakeHandler handler)
{
    std::lock_guard lock(mu);
    // A second override for the same method and path replaces the first.
    overrides[{method, path}] = std::move(handler);
}

void FakeHttpServer::Override(const std::string& method, const std::string& path, FakeReply reply)
{
    // Must not hold mu here, because the other overload locks it.
    Override(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::ClearOverrides()
{
    std::lock_guard lock(mu);
    overrides.clear();
}

void FakeHttpServer::SetFallback(FakeHandler handler)
{
    std::lock_guard lock(mu);
    fallback = std::move(handler);
}

// Returns a copy, so the caller can walk it while workers go on appending.
std::vector<RecordedRequest> FakeHttpServer::Requests() const
{
    std::lock_guard lock(mu);
    return requests;
}

std::vector<RecordedRequest> FakeHttpServer::RequestsTo(std::string_view method, std::string_view path) const
{
    std::lock_guard lock(mu);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : requests) {
        if (r.method == method && r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

size_t FakeHttpServer::CountOf(std::string_view method, std::string_view path) const
{
    return RequestsTo(method, path).size();
}

void FakeHttpServer::ClearRequests()
{
    std::lock_guard lock(mu);
    requests.clear();
}

// Copies the handler under the lock and calls it afterwards, so a handler may itself call Override
// or Requests. Handlers can therefore run in parallel and must guard their own state.
FakeReply FakeHttpServer::answer(const RecordedRequest& request)
{
    FakeHandler handler;
    {
        std::lock_guard lock(mu);
        if (auto it = overrides.find({request.method, request.path}); it != overrides.end()) {
            handler = it->second;
        } else {
            handler = fallback;
        }
    }
    // This also covers an override set to an empty function: it answers 404 and does not pass to
    // the fallback.
    if (!handler) {
        return FakeReply{.status = 404, .body = "no route", .contentType = "text/plain"};
    }
    return handler(request);
}

void FakeHttpServer::waitOrStop(std::chrono::milliseconds delay)
{
    if (delay.count() <= 0) {
        return;
    }
    std::unique_lock lock(mu);
    // Returns at once if the server is already stopping.
    stopCv.wait_for(lock, delay, [this] { return stopping; });
}

ScriptedTcpServer::ScriptedTcpServer(std::string replyBytes, std::chrono::milliseconds holdFor)
    : reply(std::move(replyBytes))
    , hold(holdFor)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        throw std::runtime_error("scripted server: socket failed");
    }
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below writes the chosen port back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 16) != 0
        || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd);
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    acceptThread = std::thread([this] { serve(); });
}

// The serving thread looks at the flag between its 20 ms polls. It is joined before the listening
// socket is closed, so it cannot poll a closed descriptor.
ScriptedTcpServer::~ScriptedTcpServer()
{
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    stopCv.notify_all();
    acceptThread.join();
    ::close(listenFd);
}

std::string ScriptedTcpServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> ScriptedTcpServer::Received() const
{
    std::lock_guard lock(mu);
    return received;
}

// Handles one connection to its end, hold time included, before accepting the next; later clients
// wait in the listen backlog. The short poll is what lets the loop notice the stop flag.
void ScriptedTcpServer::serve()
{
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        handle(fd);
        ::close(fd);
    }
}

// Reads until the head and the announced body are in, then replies. A head of 40 bytes with
// Content-Length 5 gives wanted = 40 + 4 + 5 = 49. If the peer closes early, what arrived is still
// logged and the reply is still tried.
void ScriptedTcpServer::handle(int fd)
{
    std::string in;
    size_t wanted = std::string::npos;
    char buf[4096];
    while (!stopping && (wanted == std::string::npos || in.size() < wanted)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        in.append(buf, static_cast<size_t>(n));
        if (wanted == std::string::npos) {
            // Searches the whole input again, so a blank line split across two reads is found.
            const size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            size_t length = 0;
            std::string head = in.substr(0, end);
            // Lower-cases a copy of the head for the search; the logged bytes keep their spelling.
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                // 17 is the length of the searched text, line break and colon included; stoul
                // skips the blank after it.
                length = std::stoul(head.substr(at + 17));
            }
            wanted = end + 4 + length;
        }
    }
    {
        std::lock_guard lock(mu);
        // Logged before the reply goes out, so a client that has its reply finds the request in
        // Received().
        received.push_back(in);
    }
    size_t sent = 0;
    while (sent < reply.size()) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a signal that would end the test process.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
    std::unique_lock lock(mu);
    stopCv.wait_for(lock, hold, [this] { return stopping.load(); });
}

} // namespace orbisend::testing
