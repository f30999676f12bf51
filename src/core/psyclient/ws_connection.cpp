/*
 * Turns a ws or wss URL into a connected WebSocket whose blocking calls are carried out by one
 * private thread. The factory at the end parses the URL, builds a TLS context if the scheme needs
 * one, and runs a dial that chains resolve, connect, TLS handshake and upgrade as callbacks. Dial,
 * read, write and close all post a lambda to the io_context and block on a future that a later
 * callback fulfils. The callbacks share the write queue and the close state without a lock,
 * because a single thread runs them. Reading and writing need a finished dial, so the factory
 * returns a connection only after one succeeded.
 */
#include "core/psyclient/ws_connection.h"

#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "core/psyclient/trust_store.h"

namespace orbisend::psyclient {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string lowerASCII(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Expects an IPv6 literal without brackets, the form ParseWsAddress stores. The error_code
// overload is used because a host name is an ordinary answer here, not an exception.
bool isIPAddress(const std::string& host)
{
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Must not run on the I/O thread: it would block the one thread able to fulfil the promise. A
// promise destroyed without a value makes get() throw, which becomes an ordinary failure here.
template <class T> T await(std::future<T>& f)
{
    try {
        return f.get();
    } catch (const std::future_error&) {
        // Only when the I/O thread dropped the operation, which happens when the connection is torn down.
        return Fail("websocket connection is gone");
    }
}

Result<std::unique_ptr<ssl::context>> makeTlsContext()
{
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The tls_client method negotiates a version with the server; this sets the lowest one
    // accepted.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    // The same trust store as the HTTP client: SSL_CERT_FILE (tests serve wss:// with their own CA, and
    // then the system store is not trusted at all), else where this system keeps its CA bundle.
    const std::string bundle = TrustedCaFile();
    if (!bundle.empty()) {
        ctx->load_verify_file(bundle, ec);
        // A bundle that was named but cannot be loaded fails the dial; there is no fallback to the
        // default paths.
        if (ec) {
            return Fail("failed to load the CA bundle " + bundle + ": " + ec.message());
        }
    } else {
        ctx->set_default_verify_paths(ec);
        if (ec) {
            return Fail("failed to load the system CA certificates: " + ec.message());
        }
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// One implementation serves both stream types. The kSecure branches are resolved at compile time,
// so the plain version never instantiates calls on a TLS layer it does not have.
template <class Stream> class Connection final : public WsConnection
{
    static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;

public:
    Connection(WsAddress addr, WsDialOptions opts, std::unique_ptr<ssl::context> tls)
        : address(std::move(addr))
        , options(std::move(opts))
        , tlsContext(std::move(tls))
        , ws(makeStream(ioc, tlsContext.get()))
        , resolver(ioc)
        , dialTimer(ioc)
        , work(net::make_work_guard(ioc))
    {
        // Started in the body, when the members the thread will use have all been constructed.
        ioThread = std::jthread([this] { ioc.run(); });
    }

    ~Connection() override
    {
        // The socket belongs to the I/O thread, so even teardown is posted there. Cancelling and
        // closing make pending operations complete with an error, which releases callers' promises
        // and lets the loop run dry.
        net::post(ioc, [this] {
            beast::error_code ignored;
            resolver.cancel();
            dialTimer.cancel();
            auto& socket = beast::get_lowest_layer(ws).socket();
            if (socket.is_open()) {
                socket.close(ignored);
            }
        });
        // Without dropping the guard, run() would never return and the join would hang. The lambda
        // posted above still runs, since run() returns only once no work is left.
        work.reset();
        ioThread.join();
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Status Dial()
    {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        net::post(ioc, [this, done] {
            dialDone = done;
            dialTimer.expires_after(options.dialTimeout);
            dialTimer.async_wait([this](beast::error_code ec) {
                // finishDial cancels the timer, which normally arrives here as an error. If the
                // timer had already expired, its handler comes without one, and the empty dialDone
                // then keeps it from closing a connection that was just established.
                if (ec || !dialDone) {
                    return;
                }
                // Set before the cancel and close, so that the step they abort is reported as a
                // timeout instead of a cancelled operation. The promise is fulfilled by that
                // step's own handler, not here.
                dialTimedOut = true;
                resolver.cancel();
                beast::error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
            });
            resolver.async_resolve(
                address.host, address.port, [this](beast::error_code ec, const tcp::resolver::results_type& results) {
                    if (ec) {
                        finishDial(ec);
                        return;
                    }
                    // Tries the resolved endpoints in turn until one connects; the single dial
                    // timer covers all the attempts together.
                    beast::get_lowest_layer(ws).async_connect(
                        results, [this](beast::error_code connectError, const tcp::endpoint&) {
                            if (connectError) {
                                finishDial(connectError);
                            } else {
                                startTls();
                            }
                        });
                });
        });
        return await(result);
    }

    Result<std::string> Read() override
    {
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto result = done->get_future();
        net::post(ioc, [this, done] {
            ws.async_read(readBuffer, [this, done](beast::error_code ec, size_t) {
                if (ec) {
                    done->set_value(Fail(ec.message()));
                    return;
                }
                std::string text = beast::buffers_to_string(readBuffer.data());
                // async_read appends to the buffer, so without this the next result would begin
                // with the current message.
                readBuffer.consume(readBuffer.size());
                done->set_value(std::move(text));
            });
        });
        return await(result);
    }

    Status WriteText(std::string text) override
    {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        net::post(ioc, [this, done, text = std::move(text)]() mutable {
            // Texts queued before Close still go out; those arriving after it are refused, so the
            // queue is sure to drain.
            if (closeStarted) {
                done->set_value(Fail("websocket connection is closing"));
                return;
            }
            writeQueue.push_back(PendingWrite{std::move(text), done});
            // A size of 1 means the queue was empty and nothing is in flight. With 2 or more, the
            // handler of the running write gets to this one; starting it here would overlap two
            // writes, which Beast forbids.
            if (writeQueue.size() == 1) {
                startWrite();
            }
        });
        return await(result);
    }

    Status Close() override
    {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        net::post(ioc, [this, done] {
            // A repeated Close reports success at once, without waiting for the first to finish.
            if (closeStarted) {
                done->set_value(Status{});
                return;
            }
            closeStarted = true;
            // Also the signal to startWrite's handler: with two texts queued, both are sent, and
            // the second one's handler finds the queue empty and starts the close.
            closeDone = done;
            // A close frame must not cut into a data frame that is still going out.
            if (writeQueue.empty()) {
                startClose();
            }
        });
        return await(result);
    }

private:
    struct PendingWrite
    {
        std::string text;
        std::shared_ptr<std::promise<Status>> done;
    };

    // The two stream types take different constructor arguments, and a member initializer cannot
    // choose between them by itself.
    static Stream makeStream(net::io_context& context, ssl::context* tls)
    {
        if constexpr (kSecure) {
            return Stream(context, *tls);
        } else {
            return Stream(context);
        }
    }

    void startTls()
    {
        if constexpr (kSecure) {
            auto& tlsStream = ws.next_layer();
            // SNI carries host names only; an address literal is checked against the certificate's IP entries.
            if (!isIPAddress(address.host)
                && SSL_set_tlsext_host_name(tlsStream.native_handle(), address.host.c_str()) != 1) {
                finishDial(Error("failed to set the TLS server name"));
                return;
            }
            tlsStream.set_verify_mode(ssl::verify_peer);
            // A valid chain only shows that a trusted CA issued the certificate; this callback
            // also ties it to the host dialled. It has to be in place before the handshake starts.
            tlsStream.set_verify_callback(ssl::host_name_verification(address.host));
            tlsStream.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
                if (ec) {
                    finishDial(ec);
                } else {
                    startUpgrade();
                }
            });
        } else {
            startUpgrade();
        }
    }

    void startUpgrade()
    {
        ws.read_message_max(options.maxMessageBytes);
        // Beast's own timeouts are off during the upgrade, as dialTimer already limits the whole
        // dial.
        ws.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        // The headers are captured by value because the stream keeps the decorator. set() replaces
        // a field of the same name, ignoring case, so a name listed twice keeps its last value.
        ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) {
                req.set(name, value);
            }
        }));
        ws.async_handshake(address.hostHeader, address.target, [this](beast::error_code ec) {
            if (ec) {
                finishDial(ec);
                return;
            }
            // Beast applies its handshake timeout to the closing handshake too, which is how
            // closeTimeout takes effect. The idle timeout stays off, so a read may wait
            // indefinitely on a quiet channel.
            ws.set_option(websocket::stream_base::timeout{options.closeTimeout, websocket::stream_base::none(), false});
            finishDial(Status{});
        });
    }

    // Failed network steps of the dial report here, where an error caused by the deadline gets its
    // own message.
    void finishDial(beast::error_code ec)
    {
        if (dialTimedOut) {
            finishDial(Error("timed out while connecting"));
        } else {
            finishDial(Error(ec.message()));
        }
    }

    void finishDial(const Error& error) { finishDial(Status(std::unexpected(error))); }

    void finishDial(Status status)
    {
        dialTimer.cancel();
        // Emptying dialDone ensures the promise is fulfilled once, as a second set_value would
        // throw, and tells a late timer handler that the dial is over.
        if (auto done = std::exchange(dialDone, nullptr)) {
            done->set_value(std::move(status));
        }
    }

    // Needs a non-empty queue and no write in flight.
    void startWrite()
    {
        ws.text(true);
        // The buffer only points at the queued text, so the entry stays in the queue until the
        // handler runs. Appending to a deque leaves references to its elements valid, so WriteText
        // may add more meanwhile.
        ws.async_write(net::buffer(writeQueue.front().text), [this](beast::error_code ec, size_t) {
            PendingWrite finished = std::move(writeQueue.front());
            writeQueue.pop_front();
            finished.done->set_value(ec ? Status(Fail(ec.message())) : Status{});
            // A failed write does not discard the rest: the following texts are tried as well, and
            // their callers get their own results.
            if (!writeQueue.empty()) {
                startWrite();
            } else if (closeDone) {
                startClose();
            }
        });
    }

    // Needs closeDone set and no write in flight.
    void startClose()
    {
        ws.async_close(websocket::close_code::normal, [this](beast::error_code) {
            // The close frame is best effort; what counts is releasing the socket.
            beast::error_code ec;
            auto& socket = beast::get_lowest_layer(ws).socket();
            // A socket that is already closed counts as success, since ec stays clear.
            if (socket.is_open()) {
                socket.close(ec);
            }
            auto done = std::exchange(closeDone, nullptr);
            done->set_value(ec ? Status(Fail(ec.message())) : Status{});
        });
    }

    const WsAddress address;
    const WsDialOptions options;
    // Declaration order matters from here on: the stream, resolver and timer are built on ioc, and
    // the stream also on tlsContext, so both must come first and be destroyed later.
    net::io_context ioc;
    std::unique_ptr<ssl::context> tlsContext;
    Stream ws;
    tcp::resolver resolver;
    net::steady_timer dialTimer;
    beast::flat_buffer readBuffer;

    // Touched only on the I/O thread.
    std::shared_ptr<std::promise<Status>> dialDone;
    bool dialTimedOut = false;
    std::deque<PendingWrite> writeQueue;
    bool closeStarted = false;
    std::shared_ptr<std::promise<Status>> closeDone;

    // Keeps run() from returning while no operation is pending, such as between two calls.
    net::executor_work_guard<net::io_context::executor_type> work;
    std::jthread ioThread;
};

} // namespace

Result<WsAddress> ParseWsAddress(std::string_view url)
{
    auto malformed = [] { return Fail("malformed ws or wss URL"); };
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return malformed();
    }
    WsAddress out;
    const std::string scheme = lowerASCII(url.substr(0, schemeEnd));
    if (scheme == "ws") {
        out.secure = false;
        out.port = "80";
    } else if (scheme == "wss") {
        out.secure = true;
        out.port = "443";
    } else {
        return malformed();
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    const size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Credentials in the URL are refused, not ignored.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return malformed();
    }
    std::string_view portText;
    bool hasPort = false;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return malformed();
        }
        out.host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return malformed();
            }
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // An IPv6 literal without brackets fails further down: fe80::1 splits into host fe80 and
        // port text ":1", which is not all digits.
        const size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
    }
    if (out.host.empty()) {
        return malformed();
    }
    if (hasPort) {
        // hasPort tells "host:" from "host": the first has an empty port and is refused, the
        // second keeps the scheme's default.
        if (portText.empty() || portText.size() > 5
            || portText.find_first_not_of("0123456789") != std::string_view::npos) {
            return malformed();
        }
        out.port = portText;
    }
    out.hostHeader = authority;
    tail = tail.substr(0, tail.find('#'));
    // A request target must start with a slash, so a tail of ?x=1 becomes /?x=1 and an empty one
    // becomes /.
    out.target = (tail.empty() || tail.front() != '/') ? "/" + std::string(tail) : std::string(tail);
    return out;
}

Result<std::unique_ptr<WsConnection>> WsConnection::Dial(std::string_view url, const WsDialOptions& options)
{
    auto address = ParseWsAddress(url);
    if (!address) {
        return Fail(address.error());
    }
    if (address->secure) {
        auto tls = makeTlsContext();
        if (!tls) {
            return Fail(tls.error());
        }
        auto conn = std::make_unique<Connection<SecureStream>>(std::move(*address), options, std::move(*tls));
        // On failure conn is destroyed on the way out, which closes the socket and joins its
        // thread before the caller sees the error.
        if (auto st = conn->Dial(); !st) {
            return Fail(st.error());
        }
        return conn;
    }
    auto conn = std::make_unique<Connection<PlainStream>>(std::move(*address), options, nullptr);
    if (auto st = conn->Dial(); !st) {
        return Fail(st.error());
    }
    return conn;
}

} // namespace orbisend::psyclient
