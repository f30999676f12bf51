#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/browser/cdp_fd.h"
#include "core/common/error.h"

// A minimal Chrome DevTools Protocol client over the browser's --remote-debugging-pipe. A pipe instead of
// a TCP debugging port: any local process can connect to a port and read the user's Epic session, while
// the pipe's descriptors belong to this process and the browser alone.
namespace orbisend::cdp {

using Clock = std::chrono::steady_clock;

// Error code of TargetClosedError, for callers that branch without reading text.
inline constexpr std::string_view kTargetClosed = "target_closed";

// "target closed: <detail>": what every command gets once its page, or the whole browser, is gone.
Error TargetClosedError(std::string_view detail);
// The error of a wait that ran past its deadline (code errc::kDeadline).
Error DeadlineError();
// The error of a wait ended by a stop request (code errc::kCanceled).
Error CanceledError();

struct Event
{
    std::string method;
    std::string sessionId;
    nlohmann::json params;
};

// One connection to one browser. Synchronous and confined to the thread that drives the sign-in: a call
// writes its command and reads messages until its reply arrives, keeping the events met on the way. Every
// wait has a deadline, so a browser that stops answering cannot block the caller for good.
class Pipe final
{
public:
    // Takes the connected stream socket whose other end is the browser's descriptors 3 and 4.
    explicit Pipe(UniqueFd socket);
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Sends `method` (to the page session `sessionId`, or to the browser when empty) and returns the
    // reply's "result" member. A protocol error reply becomes an error with the browser's message.
    [[nodiscard]] Result<nlohmann::json> Call(std::string_view method,
                                              const nlohmann::ordered_json& params,
                                              std::string_view sessionId,
                                              Clock::time_point deadline);

    // Waits for the event `method` of `sessionId`; events that arrived since the last DiscardEvents count.
    [[nodiscard]] Status WaitForEvent(std::string_view sessionId, std::string_view method, Clock::time_point deadline);
    void DiscardEvents();

    // Reads and handles incoming messages until `until`, or less when the connection ends, so a closed
    // browser is noticed while the caller waits.
    void Idle(Clock::time_point until);

    // From now on every wait for the browser also ends, with CanceledError(), as soon as a stop is
    // requested on `stop` (at once when one already is). A token without a stop state lets waits run to
    // their deadlines again, so the browser can still be told to close after a stop. Writes are not cut
    // short: a half-written command would garble the next one.
    void StopWaitsOn(std::stop_token stop);

    bool IsConnected() const { return socket.IsValid(); }
    // Ends the connection; the browser reads end-of-file.
    void Disconnect();

private:
    [[nodiscard]] Status send(const std::string& message, Clock::time_point deadline);
    // One whole incoming message, or an error when the connection ended or the deadline passed.
    [[nodiscard]] Result<nlohmann::json> nextMessage(Clock::time_point deadline);
    [[nodiscard]] Status readSome(Clock::time_point deadline);
    void keepEvent(nlohmann::json message);
    void endConnection(Error why);
    Error connectionError() const;
    // Ends the connection after a failed read or write with errno `err` (0 for end-of-file).
    Error lostConnection(int err);

    UniqueFd socket;
    std::string inbox;
    size_t scanned = 0;
    int64_t lastId = 0;
    std::deque<Event> events;
    std::set<std::string, std::less<>> detachedSessions;
    std::optional<Error> ended;

    // Wakes the reading thread's poll from the thread that requests the stop.
    struct Waker
    {
        int fd;
        void operator()() const noexcept;
    };
    UniqueFd wake; // an eventfd, readable once a stop was requested
    std::stop_token stopWaits;
    std::optional<std::stop_callback<Waker>> onStop; // declared last: gone before `wake` closes
};

// The text member `key` of a JSON object; empty when absent or not a text.
std::string TextMember(const nlohmann::json& object, const char* key);

// Replaces escaped lone UTF-16 surrogates ("\ud800" without its partner) by "\ufffd". The browser escapes
// broken page text that way, and a strict JSON reader would otherwise reject the whole message.
std::string ReplaceLoneSurrogates(std::string_view json);

} // namespace orbisend::cdp
