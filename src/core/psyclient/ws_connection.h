#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace orbisend::psyclient {

// The channel's messages are small JSON texts; a megabyte leaves ample room.
inline constexpr size_t kMaxWsMessageBytes = size_t{1} << 20;

struct WsDialOptions
{
    // Sent in the upgrade request with the names spelled exactly as given.
    std::vector<std::pair<std::string, std::string>> headers;
    // Limits connecting plus the TLS and WebSocket handshakes together, so a stalled peer cannot hold
    // the caller for good.
    std::chrono::milliseconds dialTimeout{30000};
    // How long Close waits for the peer to answer the close frame before dropping the connection.
    std::chrono::milliseconds closeTimeout{5000};
    // A longer message from the peer fails the read (and the connection): what the peer sends is held
    // in memory whole.
    size_t maxMessageBytes = kMaxWsMessageBytes;
};

// The parts of a ws:// or wss:// address.
struct WsAddress
{
    bool secure = false;
    std::string host; // without brackets for IPv6 literals
    std::string port;
    std::string hostHeader; // the authority as written, for the Host header
    std::string target;     // path and query, "/" at least
};

[[nodiscard]] Result<WsAddress> ParseWsAddress(std::string_view url);

// One RFC 6455 client connection. All socket work happens on the connection's own I/O thread: callers
// on any thread hand reads, writes and the close over to it and wait for the outcome, so the TLS stream
// is never touched by two threads at once. Writes are queued and go out one at a time, in order. One
// reader at a time.
//
// wss:// verifies the peer's certificate chain and host name and sends SNI; SSL_CERT_FILE, when set,
// names the CA bundle trusted instead of the system's. No proxy is ever used.
class WsConnection
{
public:
    virtual ~WsConnection() = default;

    [[nodiscard]] static Result<std::unique_ptr<WsConnection>> Dial(std::string_view url, const WsDialOptions& options);

    // The next whole message, text or binary, as bytes.
    [[nodiscard]] virtual Result<std::string> Read() = 0;
    // One text frame.
    [[nodiscard]] virtual Status WriteText(std::string text) = 0;
    // Sends a close frame with status 1000 (its failure is ignored), waits a bounded time for the peer's
    // answer, then closes the socket; the result is the socket's close error. A pending Read fails.
    [[nodiscard]] virtual Status Close() = 0;
};

} // namespace orbisend::psyclient
