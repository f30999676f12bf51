/*
 * Runs blocking request-and-reply calls over one socket that carries NUL-terminated JSON in both
 * directions. Call writes a command through send, then takes messages from nextMessage, which cuts
 * them out of inbox and refills it through readSome. Call, WaitForEvent and Idle hand the events
 * they meet to keepEvent, so an event or a lost page session is recorded whichever of them is
 * reading. When the connection ends, endConnection stores the first reason, and later sends and
 * reads report it. StopWaitsOn adds a second descriptor to the poll in readSome, so another thread
 * can cut a wait short.
 */
#include "core/browser/cdp_pipe.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "core/common/json_util.h"

namespace orbisend::cdp {

namespace {

// Replies carry whole page texts; anything near this size is not a protocol message.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;
// Events are only looked at while a navigation is awaited; older ones are of no use.
constexpr size_t kMaxKeptEvents = 1024;

bool containsNoCase(std::string_view text, std::string_view word)
{
    return std::ranges::search(text,
                               word,
                               [](char a, char b) {
                                   // std::tolower is undefined for negative values, and bytes of
                                   // non-ASCII text can be negative as plain char, hence the
                                   // casts.
                                   return std::tolower(static_cast<unsigned char>(a))
                                          == std::tolower(static_cast<unsigned char>(b));
                               })
               .begin()
           != text.end();
}

// Milliseconds left until `deadline`, rounded up so a wait never ends just before it; 0 when passed.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // With 0.3 ms left this gives 1; rounding down would give 0 and make the callers' loops spin
    // until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps the value within poll's int. With five minutes left poll returns after one
    // minute, so callers must check the clock before they treat a zero result as a timeout.
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Reads exactly four hex digits, in either case, starting at `pos`. "d83d" builds up as 13, 216,
// 3459, 55357 (0xD83D). On false, `value` may hold a partial number and must not be used.
bool parseHex4(std::string_view text, size_t pos, unsigned& value)
{
    if (pos + 4 > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    return true;
}

} // namespace

std::string TextMember(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error TargetClosedError(std::string_view detail)
{
    return Error("target closed: " + std::string(detail), kTargetClosed);
}

Error DeadlineError() { return Error("timed out waiting for the browser", errc::kDeadline); }

Error CanceledError() { return Error("the sign-in was stopped", errc::kCanceled); }

void Pipe::Waker::operator()() const noexcept
{
    const std::uint64_t one = 1;
    // An eventfd takes exactly eight bytes and adds them to its counter. The result can be
    // ignored: a non-blocking write is refused only when the counter is nearly full, and then the
    // descriptor is readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void Pipe::StopWaitsOn(std::stop_token stop)
{
    // Unregistering waits for a callback running on another thread, so nothing writes to `wake` after this.
    onStop.reset();
    stopWaits = std::move(stop);
    // A default-constructed token lands here. With `wake` closed, readSome polls the socket alone.
    if (!stopWaits.stop_possible()) {
        wake.Reset();
        return;
    }
    if (!wake.IsValid()) {
        wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    } else {
        // The eventfd is reused, so a count left by an earlier stop has to be read away. Otherwise
        // poll would report it at once every time and readSome would spin. With nothing pending
        // the read just fails, as the descriptor is non-blocking.
        std::uint64_t pending = 0;
        [[maybe_unused]] const ssize_t drained = ::read(wake.Get(), &pending, sizeof pending);
    }
    if (!wake.IsValid()) {
        return; // without an eventfd a stop is still seen, only later: when the current poll ends
    }
    // If the stop was already requested, constructing the callback runs Waker right here on this
    // thread.
    onStop.emplace(stopWaits, Waker{wake.Get()});
}

std::string ReplaceLoneSurrogates(std::string_view json)
{
    if (json.find("\\u") == std::string_view::npos) {
        return std::string(json);
    }
    std::string out;
    out.reserve(json.size());
    size_t i = 0;
    while (i < json.size()) {
        // A backslash that is the very last byte has no partner to read and is copied like an
        // ordinary character.
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out += json[i++];
            continue;
        }
        unsigned unit = 0;
        if (json[i + 1] != 'u' || !parseHex4(json, i + 2, unit)) {
            // Any other escape, \\ included, is copied whole so its second character is never re-read.
            out.append(json.substr(i, 2));
            i += 2;
            continue;
        }
        const bool isHigh = unit >= 0xD800 && unit <= 0xDBFF;
        const bool isLow = unit >= 0xDC00 && unit <= 0xDFFF;
        unsigned next = 0;
        if (isHigh && i + 12 <= json.size() && json[i + 6] == '\\' && json[i + 7] == 'u' && parseHex4(json, i + 8, next)
            && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(json.substr(i, 12));
            i += 12;
        } else if (isHigh || isLow) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(json.substr(i, 6));
            i += 6;
        }
    }
    return out;
}

Pipe::Pipe(UniqueFd connection)
    : socket(std::move(connection))
{
}

void Pipe::Disconnect() { endConnection(TargetClosedError("the connection was closed")); }

void Pipe::endConnection(Error why)
{
    socket.Reset();
    // The first reason wins. A Disconnect after a failed read closes nothing further and leaves
    // the original error in place.
    if (!ended) {
        ended = std::move(why);
    }
}

// The fallback serves a Pipe built from an invalid descriptor, which is disconnected although
// nothing has set `ended`.
Error Pipe::connectionError() const { return ended.value_or(TargetClosedError("the connection was closed")); }

Error Pipe::lostConnection(int err)
{
    // End-of-file, EPIPE and ECONNRESET are all ways in which the other end's departure shows up,
    // so they share one message.
    endConnection(err == 0 || err == EPIPE || err == ECONNRESET
                      ? TargetClosedError("the browser ended the connection")
                      : TargetClosedError(std::string("the connection failed: ") + std::strerror(err)));
    return connectionError();
}

Status Pipe::send(const std::string& message, Clock::time_point deadline)
{
    std::string_view rest(message.data(), message.size() + 1); // the terminating NUL ends the message
    while (!rest.empty()) {
        if (!IsConnected()) {
            return Fail(connectionError());
        }
        // MSG_NOSIGNAL: a browser gone away must give an error here, not a SIGPIPE that ends the program.
        const ssize_t n = ::send(socket.Get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A stream socket may accept only part of the message; the loop goes on with the
            // remainder.
            rest.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{socket.Get(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
            // Zero before the deadline only means that the one-minute cap ran out. Poll errors
            // also go back to the loop, where the next send reports a broken socket.
            if (ready == 0 && Clock::now() >= deadline) {
                return Fail(DeadlineError());
            }
            continue;
        }
        return Fail(lostConnection(n < 0 ? errno : 0));
    }
    return {};
}

Status Pipe::readSome(Clock::time_point deadline)
{
    char chunk[65536];
    for (;;) {
        if (!IsConnected()) {
            return Fail(connectionError());
        }
        // Tested before each poll, so a stop ends the wait even while the browser keeps sending
        // data.
        if (stopWaits.stop_requested()) {
            return Fail(CanceledError());
        }
        pollfd p[2] = {{socket.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
        const int ready = ::poll(p, wake.IsValid() ? 2 : 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return Fail(DeadlineError());
            }
            continue;
        }
        if (ready > 0 && p[0].revents == 0) {
            continue; // only the stop request: seen at the top
        }
        // A hang-up or socket error also leads here: recv first yields the bytes still buffered,
        // then 0 or the errno. MSG_DONTWAIT keeps a false readiness report from blocking past the
        // deadline.
        const ssize_t n = ::recv(socket.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            inbox.append(chunk, static_cast<size_t>(n));
            return {};
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        return Fail(lostConnection(n < 0 ? errno : 0));
    }
}

Result<nlohmann::json> Pipe::nextMessage(Clock::time_point deadline)
{
    for (;;) {
        // Bytes before `scanned` are known to hold no NUL, so a large message arriving in many
        // chunks is not searched from its start each time. Messages already in `inbox` are
        // returned without a look at the socket, the deadline or the stop token.
        const size_t end = inbox.find('\0', scanned);
        if (end != std::string::npos) {
            auto message = DecodeJSON(ReplaceLoneSurrogates(std::string_view(inbox).substr(0, end)));
            inbox.erase(0, end + 1);
            // The bytes behind the removed message have not been searched yet and may already
            // contain further whole messages.
            scanned = 0;
            if (message && message->is_object()) {
                return std::move(*message);
            }
            continue; // not a protocol message: nothing can be matched against it
        }
        scanned = inbox.size();
        // Complete messages were taken out above, so this measures a single unfinished one.
        if (inbox.size() > kMaxMessageBytes) {
            endConnection(Error("the browser sent a message larger than 64 MiB"));
            return Fail(connectionError());
        }
        if (auto got = readSome(deadline); !got) {
            return std::unexpected(got.error());
        }
    }
}

void Pipe::keepEvent(nlohmann::json message)
{
    Event event{TextMember(message, "method"), TextMember(message, "sessionId"), {}};
    if (auto params = message.find("params"); params != message.end()) {
        event.params = std::move(*params);
    }
    // The two events name the lost session in different places: the first in its params, the
    // second by the session it arrives on. An absent id stores an empty string, which matches
    // nothing because lookups require a non-empty session id.
    if (event.method == "Target.detachedFromTarget") {
        detachedSessions.insert(TextMember(event.params, "sessionId"));
    } else if (event.method == "Inspector.detached" && !event.sessionId.empty()) {
        detachedSessions.insert(event.sessionId);
    }
    events.push_back(std::move(event));
    // The oldest event goes first. Dropping a detach event loses nothing, since its session is
    // already in `detachedSessions`.
    if (events.size() > kMaxKeptEvents) {
        events.pop_front();
    }
}

Result<nlohmann::json> Pipe::Call(std::string_view method,
                                  const nlohmann::ordered_json& params,
                                  std::string_view sessionId,
                                  Clock::time_point deadline)
{
    // Looks the set up afresh on each use, because keepEvent may have added the session meanwhile.
    // Browser-level commands, with an empty session id, are never affected.
    auto pageGone = [&] { return !sessionId.empty() && detachedSessions.contains(sessionId); };
    if (!IsConnected()) {
        return Fail(connectionError());
    }
    if (pageGone()) {
        return Fail(TargetClosedError("the page was closed"));
    }
    const int64_t id = ++lastId;
    nlohmann::ordered_json command;
    command["id"] = id;
    command["method"] = method;
    // The params member is sent even when the caller has none: null becomes {}.
    command["params"] = params.is_null() ? nlohmann::ordered_json::object() : params;
    if (!sessionId.empty()) {
        command["sessionId"] = sessionId;
    }
    if (auto sent = send(EncodeJSON(command), deadline); !sent) {
        return std::unexpected(sent.error());
    }
    for (;;) {
        auto message = nextMessage(deadline);
        if (!message) {
            return std::unexpected(message.error());
        }
        if (message->contains("method")) {
            keepEvent(std::move(*message));
            // A detached session never answers again: the browser drops its pending commands.
            if (pageGone()) {
                return Fail(TargetClosedError("the page was closed"));
            }
            continue;
        }
        const auto replyId = message->find("id");
        // If command 7 timed out and command 8 is waiting, the reply to 7 is skipped here. The
        // type test must precede get, which throws on a non-number.
        if (replyId == message->end() || !replyId->is_number_integer() || replyId->get<int64_t>() != id) {
            continue; // a late reply to a command whose wait already ended
        }
        if (const auto error = message->find("error"); error != message->end()) {
            const std::string text = TextMember(*error, "message");
            if (containsNoCase(text, "session with given id not found")) {
                // Remembering the session lets later calls for it fail before anything is sent.
                detachedSessions.insert(std::string(sessionId));
                return Fail(TargetClosedError("the page was closed"));
            }
            return Fail("the browser refused " + std::string(method) + ": " + text);
        }
        const auto result = message->find("result");
        // A reply without a result gives an empty object, so callers can look up members without a
        // special case.
        return result != message->end() ? std::move(*result) : nlohmann::json::object();
    }
}

Status Pipe::WaitForEvent(std::string_view sessionId, std::string_view method, Clock::time_point deadline)
{
    for (;;) {
        while (!events.empty()) {
            // Events are consumed in order of arrival: those before the match are dropped, those
            // behind it stay queued for the next wait.
            const Event event = std::move(events.front());
            events.pop_front();
            if (event.method == method && event.sessionId == sessionId) {
                return {};
            }
        }
        // Checked only once the queue is empty, so an awaited event that came in before the page
        // went away still counts as success.
        if (!sessionId.empty() && detachedSessions.contains(sessionId)) {
            return Fail(TargetClosedError("the page was closed"));
        }
        auto message = nextMessage(deadline);
        if (!message) {
            return std::unexpected(message.error());
        }
        if (message->contains("method")) {
            keepEvent(std::move(*message));
        }
    }
}

// Only the queue is emptied; sessions known to be detached stay recorded.
void Pipe::DiscardEvents() { events.clear(); }

void Pipe::Idle(Clock::time_point until)
{
    while (IsConnected()) {
        auto message = nextMessage(until);
        // Reaching `until` is the normal way out. A stop request or a lost connection ends the
        // loop too, and the caller learns of the latter from IsConnected or its next call.
        if (!message) {
            return;
        }
        if (message->contains("method")) {
            keepEvent(std::move(*message));
        }
    }
}

} // namespace orbisend::cdp
