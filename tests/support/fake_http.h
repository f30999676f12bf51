#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orbisend::testing {

// Unsets the proxy variables (and SSL_CERT_FILE/SSL_CERT_DIR) for the scope, so requests reach the
// local fakes directly and trust only what a test asks for, whatever the machine's environment holds.
class ScopedDirectNetwork
{
public:
    ScopedDirectNetwork();
    ~ScopedDirectNetwork();
    ScopedDirectNetwork(const ScopedDirectNetwork&) = delete;
    ScopedDirectNetwork& operator=(const ScopedDirectNetwork&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// One part of a multipart/form-data request as the server received it.
struct ReceivedPart
{
    std::string name{};
    std::string filename{};
    std::string contentType{};
    std::string content{};
};

// A request as the fake server received it. For multipart requests the server parses the parts into
// `parts` and leaves `body` empty.
struct RecordedRequest
{
    std::string method{};
    std::string path{};   // without the query; a proxy sees the absolute address here
    std::string target{}; // the request target as sent, query included
    std::multimap<std::string, std::string> query{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::vector<ReceivedPart> parts{}; // in name order

    // First header with this name, compared case-insensitively.
    std::optional<std::string> Header(std::string_view name) const;
    size_t HeaderCount(std::string_view name) const;
    // The body decoded as application/x-www-form-urlencoded ('+' is a space, %XX a byte).
    std::map<std::string, std::string> Form() const;
};

// What the fake answers. `delay` holds the reply back (it ends early when the server stops).
struct FakeReply
{
    int status = 200;
    std::string body{};
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// An in-process cpp-httplib server on 127.0.0.1 with an ephemeral port, plain or TLS. It records every
// request and answers from per-route overrides (method and path) first, then from the fallback handler,
// which subclasses or tests set; without either it answers 404. Any thread may call any member.
class FakeHttpServer
{
public:
    struct Tls
    {
        std::string certFile{};
        std::string keyFile{};
    };

    // Starts serving at once; with `tls` it speaks HTTPS with that certificate.
    explicit FakeHttpServer(std::optional<Tls> tls = std::nullopt);
    virtual ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int Port() const { return port; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string BaseURL() const;

    void Override(const std::string& method, const std::string& path, FakeHandler handler);
    void Override(const std::string& method, const std::string& path, FakeReply reply);
    void ClearOverrides();
    void SetFallback(FakeHandler handler);

    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
    size_t CountOf(std::string_view method, std::string_view path) const;
    void ClearRequests();

    // Stops serving and ends every delayed reply; the destructor does it too. Subclasses call it first
    // in their destructors so no handler runs on a half-destroyed object.
    void Stop();

private:
    struct Impl;
    FakeReply answer(const RecordedRequest& request);
    void waitOrStop(std::chrono::milliseconds delay);

    std::unique_ptr<Impl> impl;
    int port = 0;
    bool isTls = false;
    std::thread serverThread;

    mutable std::mutex mu;
    std::condition_variable stopCv;
    bool stopping = false;
    std::vector<RecordedRequest> requests;
    std::map<std::pair<std::string, std::string>, FakeHandler> overrides;
    FakeHandler fallback;
};

// A raw TCP peer on 127.0.0.1 for replies cpp-httplib cannot produce (a status line without a reason
// phrase, a body cut short, a stall after the headers). For each connection it reads the request head
// and body (by Content-Length), writes `reply` byte for byte, then keeps the connection open for `hold`
// (ended early by the destructor) and closes it.
class ScriptedTcpServer final
{
public:
    explicit ScriptedTcpServer(std::string reply, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    ~ScriptedTcpServer();
    ScriptedTcpServer(const ScriptedTcpServer&) = delete;
    ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

    int Port() const { return port; }
    std::string BaseURL() const;
    // The raw request heads and bodies received so far.
    std::vector<std::string> Received() const;

private:
    void serve();
    void handle(int fd);

    std::string reply;
    std::chrono::milliseconds hold;
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mu;
    std::condition_variable stopCv;
    std::vector<std::string> received;
    std::thread acceptThread;
};

} // namespace orbisend::testing
