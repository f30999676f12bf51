#pragma once

#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orbisend {

// An error value: the fixed English text the user or the log sees, plus an optional machine-readable
// code so callers can tell kinds apart without parsing text. A wrapping error keeps its cause, so
// `Is` finds a code anywhere down the chain.
class Error
{
public:
    Error() = default;
    explicit Error(std::string message, std::string_view kind = {})
        : text(std::move(message))
        , code(kind)
    {
    }

    // "prefix" followed by the cause's text, as in "failed to send request: connection refused".
    static Error Wrap(std::string_view prefix, const Error& cause, std::string_view code = {})
    {
        Error e(std::string(prefix) + cause.text, code);
        e.cause = std::make_shared<const Error>(cause);
        return e;
    }

    const std::string& Text() const { return text; }
    const std::string& Code() const { return code; }
    const Error* Cause() const { return cause.get(); }

    // A short reason for people (a service's own words), where the text is meant for the log.
    Error& WithReason(std::string why)
    {
        reason = std::move(why);
        return *this;
    }
    // The first reason down the chain; empty when none was given.
    const std::string& Reason() const
    {
        for (const Error* e = this; e != nullptr; e = e->cause.get()) {
            if (!e->reason.empty()) {
                return e->reason;
            }
        }
        return reason;
    }

    bool Is(std::string_view wanted) const
    {
        for (const Error* e = this; e != nullptr; e = e->cause.get()) {
            if (!e->code.empty() && e->code == wanted) {
                return true;
            }
        }
        return false;
    }

private:
    std::string text;
    std::string code;
    std::string reason;
    std::shared_ptr<const Error> cause;
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, std::string_view code = {})
{
    return std::unexpected(Error(std::move(text), code));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The system's words for an errno value.
inline std::string ErrnoText(int err) { return std::strerror(err); }

// Codes shared across subsystems.
namespace errc {
inline constexpr std::string_view kNotExist = "not_exist";
inline constexpr std::string_view kEOF = "eof";
inline constexpr std::string_view kDeadline = "deadline";
inline constexpr std::string_view kCanceled = "canceled";
} // namespace errc

} // namespace orbisend
