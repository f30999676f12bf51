/*
 * Plays both halves of a game service on loopback: an HTTP endpoint that answers the sign-in call,
 * and the WebSocket channel whose address and tokens that answer carries. Incoming calls, upgrades
 * and frames are logged and compared with the expected protocol; a mismatch becomes a recorded
 * violation, and in strict mode an error reply as well. HTTP calls run on httplib's threads, while
 * sessions live on a single I/O thread, so work on them from other threads is posted there. One
 * mutex guards the logs and the configured answers, and a condition variable wakes tests that wait
 * for a change.
 */
#include "support/fake_psynet.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orbisend::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Ping and pong are complete frames without a request ID or signature, so onMessage has to pick
// out pings before it parses headers.
constexpr std::string_view kPingText = "PsyPing: \r\n\r\n";
constexpr std::string_view kPongText = "PsyPong: \r\n\r\n";
// At least one digit is required: "PsyNetMessage_X_12" matches and "PsyNetMessage_X_" does not.
const std::regex kRequestIDPattern("^PsyNetMessage_X_[0-9]+$");

bool equalFold(std::string_view a, std::string_view b)
{
    // Comparing the lengths first keeps std::equal from reading past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips blanks and tabs from both ends: for " a b\t" first is 1 and the last kept index is 3, so
// 3 characters, "a b", remain. Text of blanks alone gives an empty string.
std::string trim(std::string_view s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// Hides the stream type, so that plain and TLS sessions, which are different template instances,
// fit in one list.
class SessionBase
{
public:
    virtual ~SessionBase() = default;
    // Both run on the I/O thread.
    virtual void Send(std::string text) = 0;
    // Cuts the TCP connection without a WebSocket close frame.
    virtual void Drop() = 0;
};

} // namespace

// Returns a copy of the first match; nullopt means the header was not sent, as opposed to sent
// empty.
std::optional<std::string> PsyHttpCall::Header(std::string_view name) const
{
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// Signs "-" followed by the body with HMAC-SHA256 and encodes the result in base64, so the body
// "{}" is signed as "-{}". Both the HTTP call and channel requests are checked against it.
std::string FakePsyNet::Sign(std::string_view body)
{
    const std::string message = "-" + std::string(body);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(),
         kSigningKey.data(),
         static_cast<int>(kSigningKey.size()),
         reinterpret_cast<const unsigned char*>(message.data()),
         message.size(),
         mac.data(),
         &len);
    // A 32-byte digest encodes to 44 characters plus a terminating null, which fits. A longer
    // digest would need a larger array: 64 bytes encode to 88 characters.
    std::array<unsigned char, 64> b64{};
    const int n = EVP_EncodeBlock(b64.data(), mac.data(), static_cast<int>(len));
    return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(n));
}

// Puts the body after the blank line unchanged and unchecked, so a handler can use it to send
// malformed replies too.
std::string FakePsyNet::ReplyFrame(std::string_view requestID, std::string_view body)
{
    return "PsyResponseID: " + std::string(requestID) + "\r\n\r\n" + std::string(body);
}

// A success carries both keys, with Error set to null.
std::string FakePsyNet::ResultFrame(std::string_view requestID, const nlohmann::json& result)
{
    return ReplyFrame(requestID, nlohmann::json{{"Result", result}, {"Error", nullptr}}.dump());
}

// Holds the servers, their threads and the shared state, and checks the protocol. The threads
// start in the constructor and are joined in the destructor, which is why they can use a plain
// pointer to this object.
struct FakePsyNet::Impl
{
    explicit Impl(FakePsyNetOptions options);
    ~Impl();

    // Must be called without mu, which it locks itself and which is not recursive. The counter
    // goes up on the calling thread, where the strict checks compare it before and after.
    void violation(std::string text)
    {
        ++threadViolations;
        if (onViolation) {
            onViolation(text);
        }
        {
            std::lock_guard lock(mu);
            violations.push_back(std::move(text));
        }
        cv.notify_all();
    }

    // Breaches recorded on the calling thread; each call or frame is handled on one thread from start to
    // end, so the difference across its handling counts its own breaches.
    static inline thread_local size_t threadViolations = 0;

    // Changes the state under the lock, then wakes WaitUntil. The change must not lock mu or call
    // violation().
    template <class F> void record(F&& change)
    {
        {
            std::lock_guard lock(mu);
            change();
        }
        cv.notify_all();
    }

    void handleHttp(const httplib::Request& req, httplib::Response& res);
    void checkAuthBody(const std::string& body);
    nlohmann::json authResult() const;
    std::string channelURL() const;
    // Checks the upgrade request; false refuses the connection.
    bool checkUpgrade(const http::request<http::string_body>& req);
    // Frames to send back for one received message.
    std::vector<std::string> onMessage(const std::string& text);
    std::vector<std::string> defaultReply(const PsyChannelRequest& request);

    void accept();
    template <class Stream> void startSession(tcp::socket socket);

    // What the fake has seen and how it answers, guarded by mu.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<PsyHttpCall> httpCalls;
    std::vector<PsyUpgrade> upgrades;
    std::vector<PsyChannelRequest> requests;
    size_t pings = 0;
    // Holds the codes of connections that ended with a close frame; one that was cut adds nothing.
    std::vector<int> closeCodes;
    std::vector<std::string> violations;
    // Goes up when an upgrade is completed and down when that connection's read fails or it is
    // closed.
    size_t openConnections = 0;
    int authStatus = 200;
    // While empty, the built-in sign-in result is sent.
    std::optional<std::string> authBody;
    // The key is the full service text with its version, such as "Players/GetProfile v1".
    std::map<std::string, RequestHandler> handlers;
    nlohmann::json historyResult = {{"Matches", nlohmann::json::array()}};
    std::map<std::string, nlohmann::json> profiles;
    bool answerPings = true;
    TicketCheck ticketCheck;
    // Set in the constructor before the threads start and not changed later, so strict and
    // onViolation are read without the lock.
    bool strict = false;
    std::function<void(const std::string&)> onViolation;

    bool rpcSecure = false;
    std::unique_ptr<httplib::Server> httpServer;
    int httpPort = 0;
    std::thread httpThread;

    bool secure = false;
    net::io_context ioc;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    int wsPort = 0;
    // Weak pointers, because a session is kept alive by its own pending operations; the list must
    // not prolong its life.
    std::vector<std::weak_ptr<SessionBase>> sessions; // I/O thread only
    // Keeps ioc.run() going when no operation is pending, so later posts still run. The destructor
    // releases it.
    net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(ioc)};
    std::thread ioThread;
};

namespace {

// One channel connection, from the optional TLS handshake through the upgrade to reading and
// writing frames. Handlers capture a shared pointer to the session, so it lives as long as an
// operation is pending and goes away after the last one. Its members need no lock, since its code
// runs on the I/O thread.
template <class Stream> class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>>
{
    static constexpr bool kSecure = std::is_same_v<Stream, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

public:
    Session(FakePsyNet::Impl& owner, Stream stream)
        : fake(owner)
        , ws(std::move(stream))
    {
    }

    // Must be called after the session is held by a shared_ptr, because shared_from_this fails
    // before that. If the TLS handshake fails, no new operation is started and the session is
    // released.
    void Start()
    {
        if constexpr (kSecure) {
            ws.next_layer().async_handshake(ssl::stream_base::server,
                                            [self = this->shared_from_this()](beast::error_code ec) {
                                                if (!ec) {
                                                    self->readUpgrade();
                                                }
                                            });
        } else {
            readUpgrade();
        }
    }

    void Send(std::string text) override
    {
        // The client may see the handshake done before its accept handler has run here: what is pushed
        // meanwhile waits, and the handler sends it.
        out.push_back(std::move(text));
        // Beast allows one write at a time on a stream. A size of 1 after the push means that
        // nothing is in flight; with a larger queue, the completion of the current write sends the
        // next frame.
        if (accepted && out.size() == 1) {
            writeNext();
        }
    }

    // Closing the socket makes the pending read fail, and its handler then lowers the open count.
    // Errors are ignored because the socket may already be closed.
    void Drop() override
    {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

private:
    // Reads the upgrade as a plain HTTP request from the layer below the WebSocket stream, so the
    // headers can be checked before the handshake is accepted or refused.
    void readUpgrade()
    {
        http::async_read(
            ws.next_layer(), buffer, upgrade, [self = this->shared_from_this()](beast::error_code ec, size_t) {
                if (ec) {
                    return;
                }
                if (!self->fake.checkUpgrade(self->upgrade)) {
                    self->refuse();
                    return;
                }
                // Gives the handshake 5 seconds, but sets no idle timeout and sends no keep-alive
                // pings, so a quiet connection stays open while a test waits.
                self->ws.set_option(
                    websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
                self->ws.async_accept(self->upgrade, [self](beast::error_code acceptError) {
                    if (acceptError) {
                        return;
                    }
                    // From here Send may write. Frames queued during the handshake are started a
                    // few lines below, since no running write would pick them up.
                    self->accepted = true;
                    self->fake.record([&] { ++self->fake.openConnections; });
                    self->readNext();
                    if (!self->out.empty()) {
                        self->writeNext();
                    }
                });
            });
    }

    // Answers 403 over HTTP/1.1 and closes the connection once that is written. The response is
    // shared with the handler because it must outlive the asynchronous write.
    void refuse()
    {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
        res->prepare_payload();
        http::async_write(
            ws.next_layer(), *res, [self = this->shared_from_this(), res](beast::error_code, size_t) { self->Drop(); });
    }

    // Keeps one read pending and starts the next after the current frame has been handled, so
    // frames are processed in the order received.
    void readNext()
    {
        ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                // A close frame from the peer gives its code, for example 1000 for a normal
                // closure. Another failure, such as a dropped socket, gives -1, which is not
                // logged.
                const int code = ec == websocket::error::closed ? static_cast<int>(self->ws.reason().code) : -1;
                // The count and the code change under one lock, so a waiting test sees both
                // together.
                self->fake.record([&] {
                    --self->fake.openConnections;
                    if (code >= 0) {
                        self->fake.closeCodes.push_back(code);
                    }
                });
                return;
            }
            std::string text = beast::buffers_to_string(self->buffer.data());
            // Without this the next message would be appended to the one just handled.
            self->buffer.consume(self->buffer.size());
            // A binary frame is reported, yet still handled like a text frame.
            if (!self->ws.got_text()) {
                self->fake.violation("channel: binary frame received");
            }
            for (std::string& frame : self->fake.onMessage(text)) {
                self->Send(std::move(frame));
            }
            self->readNext();
        });
    }

    // Needs a non-empty queue and no write in flight. The frame stays at the front until the write
    // completes, because net::buffer refers to the string without copying it; appending to a deque
    // leaves that reference valid.
    void writeNext()
    {
        ws.text(true);
        ws.async_write(net::buffer(out.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->out.pop_front();
            // After a failed write the queued frames are discarded; the pending read deals with
            // the end of the connection.
            if (ec) {
                self->out.clear();
                return;
            }
            if (!self->out.empty()) {
                self->writeNext();
            }
        });
    }

    FakePsyNet::Impl& fake;
    Stream ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    std::deque<std::string> out;
    bool accepted = false;
};

} // namespace

// Starts the HTTP server, then prepares the channel. Both ports are known before the constructor
// returns, so the addresses handed to tests are complete.
FakePsyNet::Impl::Impl(FakePsyNetOptions options)
    : strict(options.strict)
    , onViolation(std::move(options.onViolation))
{
    const std::optional<FakeTlsIdentity>& channelTls = options.channelTls;
    if (options.rpcTls) {
        rpcSecure = true;
        httpServer = std::make_unique<httplib::SSLServer>(options.rpcTls->certFile.c_str(),
                                                          options.rpcTls->keyFile.c_str());
    } else {
        httpServer = std::make_unique<httplib::Server>();
    }
    // The patterns match every path, so a call to a wrong address reaches handleHttp and is
    // recorded instead of getting httplib's own 404.
    httpServer->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handleHttp(req, res); });
    httpServer->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handleHttp(req, res); });
    httpPort = httpServer->bind_to_any_port("127.0.0.1");
    httpThread = std::thread([this] { httpServer->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a fake torn down too early would never stop.
    while (!httpServer->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The context must be ready before the first accept, because startSession dereferences it for
    // secure connections.
    if (channelTls) {
        secure = true;
        tls.emplace(ssl::context::tls_server);
        tls->use_certificate_chain_file(channelTls->certFile);
        tls->use_private_key_file(channelTls->keyFile, ssl::context::pem);
    }
    const tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(loopback);
    acceptor.listen();
    // The endpoint was bound with port 0, so the port in use has to be read back.
    wsPort = acceptor.local_endpoint().port();
    // The first accept is queued before the I/O thread starts, so the thread has work from the
    // beginning.
    accept();
    ioThread = std::thread([this] { ioc.run(); });
}

// Ends the HTTP side first, then posts the channel's shutdown, since the acceptor and the sessions
// belong to the I/O thread. Closing them makes their pending operations fail, and with the work
// guard released run() returns once those handlers have finished.
FakePsyNet::Impl::~Impl()
{
    httpServer->stop();
    httpThread.join();
    net::post(ioc, [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
        for (auto& weak : sessions) {
            if (auto session = weak.lock()) {
                session->Drop();
            }
        }
    });
    work.reset();
    ioThread.join();
}

// Queues itself again after each connection. An error, such as the acceptor being closed by the
// destructor, ends the chain.
void FakePsyNet::Impl::accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            return;
        }
        if (secure) {
            startSession<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket));
        } else {
            startSession<websocket::stream<beast::tcp_stream>>(std::move(socket));
        }
        accept();
    });
}

// The local shared pointer ends with this function; the operation begun by Start() then keeps the
// session alive.
template <class Stream> void FakePsyNet::Impl::startSession(tcp::socket socket)
{
    std::shared_ptr<Session<Stream>> session;
    // Decided at compile time, because the TLS stream needs the context as a second argument and
    // the plain one is built from the socket alone.
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
        session = std::make_shared<Session<Stream>>(*this, Stream(std::move(socket)));
    } else {
        session = std::make_shared<Session<Stream>>(*this, Stream(std::move(socket), *tls));
    }
    // Removes finished sessions at each new connection, so the list does not grow with past ones.
    std::erase_if(sessions, [](const std::weak_ptr<SessionBase>& s) { return s.expired(); });
    sessions.push_back(session);
    session->Start();
}

// Logs the call, checks it, then answers in a fixed order: 404 for a wrong address, 400 for a
// breach in strict mode, a refused ticket, and last the configured reply.
void FakePsyNet::Impl::handleHttp(const httplib::Request& req, httplib::Response& res)
{
    PsyHttpCall call{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
        call.headers.emplace_back(name, value);
    }
    // Logged before the checks, so rejected calls show up in HttpCalls() too.
    record([&] { httpCalls.push_back(call); });
    // If the counter is 4 here and 6 after the checks, this call committed two breaches. Calls on
    // other threads do not disturb it, since the counter is per thread.
    const size_t breachesBefore = threadViolations;

    if (req.method != "POST" || req.path != "/rpc/Auth/AuthPlayer/v2") {
        violation("http: unexpected call " + req.method + " " + req.path);
        res.status = 404;
        return;
    }
    const std::pair<const char*, std::string> expected[] = {
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"User-Agent", "RL Win/" + std::string(kGameVersion) + " gzip (x86_64-pc-win32) curl-7.67.0 Schannel"},
        {"PsyBuildID", std::string(kBuildID)},
        {"PsyEnvironment", "Prod"},
        {"PsySig", Sign(req.body)},
    };
    for (const auto& [name, value] : expected) {
        // A header must appear exactly once; its value is compared only then, because
        // get_header_value would return just one of several.
        if (req.get_header_value_count(name) != 1) {
            violation("http: header " + std::string(name) + " sent " + std::to_string(req.get_header_value_count(name))
                      + " times");
        } else if (req.get_header_value(name) != value) {
            violation("http: header " + std::string(name) + " is \"" + req.get_header_value(name) + "\"");
        }
    }
    if (req.get_header_value_count("PsyRequestID") != 1
        || !std::regex_match(req.get_header_value("PsyRequestID"), kRequestIDPattern)) {
        violation("http: bad PsyRequestID \"" + req.get_header_value("PsyRequestID") + "\"");
    }
    checkAuthBody(req.body);
    // Without strict mode the breaches are only recorded and the call goes on to a normal answer.
    if (strict && threadViolations != breachesBefore) {
        res.status = 400;
        res.set_content(
            nlohmann::json{{"Result", nullptr},
                           {"Error", {{"Type", "InvalidRequest"}, {"Message", "the request breaks the protocol"}}}}
                .dump(),
            "application/json");
        return;
    }
    TicketCheck check;
    {
        std::lock_guard lock(mu);
        // Copied so that the check runs without the lock and may call the accessors of this fake.
        check = ticketCheck;
    }
    if (check) {
        std::optional<std::string> refusal;
        try {
            const auto body = nlohmann::json::parse(req.body);
            refusal = check(body.at("AuthTicket").get<std::string>(), body.at("PlayerID").get<std::string>());
        } catch (const nlohmann::json::exception&) {
            // A body that is not JSON, or lacks either field as a string, counts as a refusal.
            refusal = "no ticket";
        }
        if (refusal) {
            // A refused ticket is reported with status 200 and a filled Error, so a client has to
            // look into the body to notice it.
            res.status = 200;
            res.set_content(
                nlohmann::json{{"Result", nullptr}, {"Error", {{"Type", "InvalidAuthTicket"}, {"Message", *refusal}}}}
                    .dump(),
                "application/json");
            return;
        }
    }

    // Held while the reply is built from the configured values; authResult() can be called here
    // because it takes no lock.
    std::lock_guard lock(mu);
    res.status = authStatus;
    res.set_content(authBody ? *authBody : nlohmann::json{{"Result", authResult()}, {"Error", nullptr}}.dump(),
                    "application/json");
}

// Gives the client the address and the two tokens that checkUpgrade later expects back.
// PerConURLv2 leads to this fake's channel, while PerConURL names port 1 and does not.
nlohmann::json FakePsyNet::Impl::authResult() const
{
    return {
        {"IsLastChanceAuthBan", false},
        {"SessionID", kSessionID},
        {"VerifiedPlayerName", "Tarvik"},
        {"UseWebSocket", true},
        {"PerConURL", "ws://127.0.0.1:1/legacy"},
        {"PerConURLv2", channelURL()},
        {"PsyToken", kPsyToken},
        {"CountryRestrictions", nlohmann::json::array()},
    };
}

// The secure address uses a host name instead of an IP address, so for a client that checks names
// the certificate must be valid for localhost.
std::string FakePsyNet::Impl::channelURL() const
{
    return (secure ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(wsPort) + "/ws";
}

void FakePsyNet::Impl::checkAuthBody(const std::string& body)
{
    // The ordered type keeps the keys as they were sent; plain nlohmann::json would sort them and
    // hide a wrong order.
    nlohmann::ordered_json j;
    try {
        j = nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception&) {
        violation("http: body is not JSON");
        return;
    }
    const std::array<const char*, 13> order = {"Platform",
                                               "PlayerName",
                                               "PlayerID",
                                               "Language",
                                               "AuthTicket",
                                               "BuildRegion",
                                               "FeatureSet",
                                               "Device",
                                               "LocalFirstPlayerID",
                                               "bSkipAuth",
                                               "bSetAsPrimaryAccount",
                                               "EpicAuthTicket",
                                               "EpicAccountID"};
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys.push_back(it.key());
    }
    // One comparison catches missing, additional and misplaced keys. Returning here also means
    // that the lookups below find their keys.
    if (keys != std::vector<std::string>(order.begin(), order.end())) {
        violation("http: authentication body keys out of order: " + body);
        return;
    }
    const std::string account = j["PlayerID"].get<std::string>();
    // The account fields must agree with each other: with PlayerID "abc", LocalFirstPlayerID has
    // to be "Epic|abc|0" and EpicAccountID "abc". The two ticket fields must be equal, but the
    // ticket itself is judged by the ticket check.
    const bool good = j["Platform"] == "Epic" && j["Language"] == "INT" && j["BuildRegion"] == ""
                      && j["FeatureSet"] == "PrimeUpdate58_1" && j["Device"] == "PC"
                      && j["LocalFirstPlayerID"] == "Epic|" + account + "|0" && j["bSkipAuth"] == false
                      && j["bSetAsPrimaryAccount"] == true && j["EpicAuthTicket"] == j["AuthTicket"]
                      && j["EpicAccountID"] == account && !account.empty();
    if (!good) {
        violation("http: authentication body values wrong: " + body);
    }
}

// A breach here refuses the connection even without strict mode. Headers outside the list, such as
// Host, are ignored.
bool FakePsyNet::Impl::checkUpgrade(const http::request<http::string_body>& req)
{
    PsyUpgrade up{std::string(req.target()), {}};
    for (const auto& field : req) {
        up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record([&] { upgrades.push_back(up); });

    // Names must be spelled exactly so: the service's own peers send them this way.
    const std::pair<const char*, std::string> expected[] = {
        {"PsyBuildID", std::string(kBuildID)},
        {"User-Agent", "RL Win/" + std::string(kGameVersion) + " gzip"},
        {"PsyEnvironment", "Prod"},
        {"PsyToken", std::string(kPsyToken)},
        {"PsySessionID", std::string(kSessionID)},
    };
    bool ok = true;
    for (const auto& [name, value] : expected) {
        size_t seen = 0;
        for (const auto& [k, v] : up.headers) {
            // Matching without regard to case finds misspelled names as well: "psytoken" counts as
            // seen but is reported, because its spelling differs. An absent header ends with seen
            // at 0 and is reported below.
            if (equalFold(k, name)) {
                ++seen;
                if (k != name || v != value) {
                    violation("channel: upgrade header " + k + ": " + v);
                    ok = false;
                }
            }
        }
        if (seen != 1) {
            violation("channel: upgrade header " + std::string(name) + " sent " + std::to_string(seen) + " times");
            ok = false;
        }
    }
    return ok;
}

// Turns one received frame into the frames to send back. Pings are answered first; a request is
// split into headers and body, checked, logged, and then passed to the test's handler or the
// built-in reply.
std::vector<std::string> FakePsyNet::Impl::onMessage(const std::string& text)
{
    // Testing the prefix first lets a malformed ping be reported as one; it is still counted and
    // answered.
    if (text.starts_with("PsyPing")) {
        if (text != kPingText) {
            violation("channel: malformed ping \"" + text + "\"");
        }
        bool answer = false;
        record([&] {
            ++pings;
            answer = answerPings;
        });
        return answer ? std::vector<std::string>{std::string(kPongText)} : std::vector<std::string>{};
    }

    const size_t breachesBefore = threadViolations;
    PsyChannelRequest request{text, {}, {}, {}, {}};
    const size_t delimiter = text.find("\r\n\r\n");
    if (delimiter == std::string::npos) {
        violation("channel: frame without delimiter: " + text);
        // There is no request ID to reply to, so the frame is reported, not answered, and not
        // added to the logged requests.
        return {};
    }
    // In "PsyService: X\r\n\r\n{}" the delimiter is at 13, so the body starts at 17.
    request.body = text.substr(delimiter + 4);
    std::string_view head(text.data(), delimiter);
    while (!head.empty()) {
        const size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        const size_t sep = line.find(": ");
        if (sep == std::string_view::npos) {
            violation("channel: malformed header line \"" + std::string(line) + "\"");
        } else {
            request.headers.emplace_back(trim(line.substr(0, sep)), trim(line.substr(sep + 2)));
        }
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    }
    std::map<std::string, std::string> byName;
    for (const auto& [k, v] : request.headers) {
        // emplace keeps the first value of a repeated name and returns false for the later ones.
        if (!byName.emplace(k, v).second) {
            violation("channel: header " + k + " repeated");
        }
    }
    // Exactly these three names are allowed, spelled with this case; a fourth makes the size
    // wrong.
    if (byName.size() != 3 || !byName.contains("PsyService") || !byName.contains("PsyRequestID")
        || !byName.contains("PsySig")) {
        violation("channel: request headers wrong: " + text);
    }
    // A missing header reads as an empty string here, so the checks below report it rather than
    // throw.
    request.service = byName["PsyService"];
    request.requestID = byName["PsyRequestID"];
    if (!std::regex_match(request.requestID, kRequestIDPattern)) {
        violation("channel: bad PsyRequestID \"" + request.requestID + "\"");
    }
    if (byName["PsySig"] != Sign(request.body)) {
        violation("channel: bad PsySig for " + request.requestID);
    }
    try {
        const auto body = nlohmann::json::parse(request.body);
        // Two known services have their body shape checked; for others it is enough that the body
        // is JSON. The contains tests must come before the lookups, which need an existing key on
        // a const value.
        if (request.service == "Matches/GetMatchHistory v1") {
            if (body.size() != 1 || !body.contains("PlayerID") || !body["PlayerID"].is_string()
                || !std::regex_match(body["PlayerID"].get<std::string>(), std::regex("^Epic\\|[^|]+\\|0$"))) {
                violation("channel: match history body wrong: " + request.body);
            }
        } else if (request.service == "Players/GetProfile v1") {
            if (body.size() != 1 || !body.contains("PlayerIDs") || !body["PlayerIDs"].is_array()) {
                violation("channel: profile body wrong: " + request.body);
            }
        }
    } catch (const nlohmann::json::exception&) {
        violation("channel: body is not JSON: " + request.body);
    }

    RequestHandler handler;
    record([&] {
        requests.push_back(request);
        if (auto it = handlers.find(request.service); it != handlers.end()) {
            // Copied under the lock and called after it, so a handler may use the fake's own
            // accessors and setters.
            handler = it->second;
        }
    });
    // In strict mode a breach is answered with an error before a test's handler is reached. The
    // reply carries the request's ID so that the client can match it.
    if (strict && threadViolations != breachesBefore) {
        return {ReplyFrame(request.requestID,
                           nlohmann::json{{"Result", nullptr},
                                          {"Error",
                                           {{"Type", "InvalidRequest"}, {"Message", "the request breaks the protocol"}}}}
                               .dump())};
    }
    return handler ? handler(request) : defaultReply(request);
}

// Holds mu throughout, because it reads the configured results; it therefore must not call
// violation() or record().
std::vector<std::string> FakePsyNet::Impl::defaultReply(const PsyChannelRequest& request)
{
    std::lock_guard lock(mu);
    if (request.service == "Matches/GetMatchHistory v1") {
        return {ResultFrame(request.requestID, historyResult)};
    }
    if (request.service == "Players/GetProfile v1") {
        nlohmann::json list = nlohmann::json::array();
        try {
            const auto body = nlohmann::json::parse(request.body);
            for (const auto& id : body.at("PlayerIDs")) {
                const std::string key = id.get<std::string>();
                auto it = profiles.find(key);
                // Returns one entry per requested ID, in the order asked; a player without a
                // configured profile appears offline with an empty name.
                list.push_back(it != profiles.end() ? it->second
                                                    : nlohmann::json{{"PlayerID", key},
                                                                     {"PlayerName", ""},
                                                                     {"PresenceState", "Offline"},
                                                                     {"PresenceInfo", ""}});
            }
        } catch (const nlohmann::json::exception&) {
        }
        return {ResultFrame(request.requestID, {{"PlayerData", list}})};
    }
    // Appended directly, because mu is already held and violation() would lock it again.
    violations.push_back("channel: unknown service " + request.service);
    if (onViolation) {
        onViolation(violations.back());
    }
    return {ReplyFrame(
        request.requestID,
        nlohmann::json{{"Result", nullptr}, {"Error", {{"Type", "UnknownService"}, {"Message", request.service}}}}
            .dump())};
}

FakePsyNet::FakePsyNet(std::optional<FakeTlsIdentity> channelTls)
    : FakePsyNet(FakePsyNetOptions{.channelTls = std::move(channelTls)})
{
}

FakePsyNet::FakePsyNet(FakePsyNetOptions options)
    : impl(std::make_unique<Impl>(std::move(options)))
{
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
FakePsyNet::~FakePsyNet() = default;

// Sets just the RPC address and the signing key; the client learns the channel address from the
// sign-in reply.
config::ServiceSettings FakePsyNet::Settings() const
{
    config::ServiceSettings s;
    s.PsyNetRpcBase = RpcBase();
    s.PsyNetSigningKey = std::string(kSigningKey);
    return s;
}

// Ends in "/rpc", so a client adds "/Auth/AuthPlayer/v2" to reach the path that handleHttp
// accepts.
std::string FakePsyNet::RpcBase() const
{
    return (impl->rpcSecure ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl->httpPort) + "/rpc";
}

std::string FakePsyNet::ChannelURL() const { return impl->channelURL(); }

// Replaces the status and the whole body for later sign-in calls that pass the strict and ticket
// checks.
void FakePsyNet::SetAuthReply(int status, std::string body)
{
    std::lock_guard lock(impl->mu);
    impl->authStatus = status;
    impl->authBody = std::move(body);
}

// Returns the inner result, so a test that alters it must wrap it under "Result" before giving it
// to SetAuthReply.
nlohmann::json FakePsyNet::AuthResult() const { return impl->authResult(); }

// The handler replaces the built-in reply for that exact service text. It runs on the I/O thread,
// so while it blocks, no other frame is read or sent.
void FakePsyNet::SetHandler(const std::string& service, RequestHandler handler)
{
    std::lock_guard lock(impl->mu);
    impl->handlers[service] = std::move(handler);
}

void FakePsyNet::SetMatchHistoryResult(nlohmann::json result)
{
    std::lock_guard lock(impl->mu);
    impl->historyResult = std::move(result);
}

void FakePsyNet::SetProfile(const std::string& playerID, nlohmann::json playerData)
{
    std::lock_guard lock(impl->mu);
    impl->profiles[playerID] = std::move(playerData);
}

void FakePsyNet::SetTicketCheck(TicketCheck check)
{
    std::lock_guard lock(impl->mu);
    impl->ticketCheck = std::move(check);
}

// Turning answers off does not stop the counting in Pings().
void FakePsyNet::SetAnswerPings(bool answer)
{
    std::lock_guard lock(impl->mu);
    impl->answerPings = answer;
}

// Returns before anything is sent; the text goes unchanged to the sessions that are alive when the
// posted task runs.
void FakePsyNet::Push(std::string text)
{
    net::post(impl->ioc, [this, text = std::move(text)] {
        for (auto& weak : impl->sessions) {
            if (auto session = weak.lock()) {
                session->Send(text);
            }
        }
    });
}

// Also returns at once, so a test that needs the connections gone should wait for
// OpenConnections() to fall.
void FakePsyNet::DropConnections()
{
    net::post(impl->ioc, [this] {
        for (auto& weak : impl->sessions) {
            if (auto session = weak.lock()) {
                session->Drop();
            }
        }
    });
}

std::vector<PsyHttpCall> FakePsyNet::HttpCalls() const
{
    std::lock_guard lock(impl->mu);
    return impl->httpCalls;
}

std::vector<PsyUpgrade> FakePsyNet::Upgrades() const
{
    std::lock_guard lock(impl->mu);
    return impl->upgrades;
}

std::vector<PsyChannelRequest> FakePsyNet::ChannelRequests() const
{
    std::lock_guard lock(impl->mu);
    return impl->requests;
}

size_t FakePsyNet::Pings() const
{
    std::lock_guard lock(impl->mu);
    return impl->pings;
}

std::vector<int> FakePsyNet::CloseCodes() const
{
    std::lock_guard lock(impl->mu);
    return impl->closeCodes;
}

size_t FakePsyNet::OpenConnections() const
{
    std::lock_guard lock(impl->mu);
    return impl->openConnections;
}

std::vector<std::string> FakePsyNet::Violations() const
{
    std::lock_guard lock(impl->mu);
    return impl->violations;
}

bool FakePsyNet::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const
{
    // `ready` usually calls the accessors above, which take the lock themselves, so it runs unlocked
    // and the wait re-checks on every recorded change or every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        std::unique_lock lock(impl->mu);
        // Sleeps at most 20 ms at a time, because a change between the check of ready() and taking
        // the lock gives no wake-up here. With a 50 ms timeout and no changes, it looks again at
        // about 20, 40 and 50 ms.
        if (impl->cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)))
                == std::cv_status::timeout
            && std::chrono::steady_clock::now() >= until) {
            // Released before the last check, since the accessors used by ready() lock mu. That
            // check catches a change that arrived right at the deadline.
            lock.unlock();
            return ready();
        }
    }
    return true;
}

} // namespace orbisend::testing
