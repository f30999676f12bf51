#pragma once

#include <chrono>
#include <concepts>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

// Structured key=value text logging. Two loggers exist: the default logger, whose DEBUG records are
// dropped unless the call itself carries component=orbisend (libraries and the game-service client log
// through it), and the program logger, which adds component=orbisend and is what the program's own code
// uses through log::Debug/Info/Warn/Error.
namespace orbisend::log {

enum class Level : int
{
    Debug = -4,
    Info = 0,
    Warn = 4,
    Error = 8,
};

std::string_view LevelName(Level level);
// "debug", "info", "warn", "error" exactly; anything else is INFO.
Level ParseLevel(const char* text);

// One key=value attribute. The value is kept as the text the line will show.
struct Attr
{
    std::string key;
    std::string value;

    Attr(std::string k, std::string v)
        : key(std::move(k))
        , value(std::move(v))
    {
    }
    Attr(std::string k, std::string_view v)
        : key(std::move(k))
        , value(v)
    {
    }
    Attr(std::string k, const char* v)
        : key(std::move(k))
        , value(v == nullptr ? "" : v)
    {
    }
    Attr(std::string k, const orbisend::Error& err)
        : key(std::move(k))
        , value(err.Text())
    {
    }
    template <std::integral T>
    Attr(std::string k, T v)
        : key(std::move(k))
    {
        if constexpr (std::same_as<T, bool>) {
            value = v ? "true" : "false";
        } else {
            value = std::to_string(v);
        }
    }
    Attr(std::string k, double v);
};

struct Record
{
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view message;
    std::span<const Attr> attrs;
};

// Destination of finished lines. Implementations never report errors to the caller.
class Writer
{
public:
    virtual ~Writer() = default;
    virtual void Write(std::string_view bytes) = 0;
};

// Writes the same bytes to every file descriptor in order, under one mutex, so lines from different
// threads neither interleave nor reorder between standard output and the log file. An output whose reader
// has gone (a pipe closed at the other end: `orbisend --headless | head`) is dropped at its first failed
// write, and the others say so once.
class SafeMultiWriter final : public Writer
{
public:
    explicit SafeMultiWriter(std::vector<int> fds);
    void Write(std::string_view bytes) override;

private:
    std::mutex mu;
    std::vector<int> fds;
};

class Handler
{
public:
    virtual ~Handler() = default;
    virtual bool Enabled(Level level) const = 0;
    virtual void Handle(const Record& record) = 0;
    virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
};

class TextHandler final : public Handler
{
public:
    TextHandler(std::shared_ptr<Writer> out, Level minLevel, std::vector<Attr> preset = {});
    bool Enabled(Level level) const override;
    void Handle(const Record& record) override;
    std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

private:
    std::shared_ptr<Writer> out;
    Level minLevel;
    std::vector<Attr> preset;
};

// Keeps DEBUG records only when the call's own attributes say component=orbisend.
class AppFilterHandler final : public Handler
{
public:
    explicit AppFilterHandler(std::shared_ptr<TextHandler> inner);
    bool Enabled(Level level) const override;
    void Handle(const Record& record) override;
    // Adding attributes yields the text handler itself: the program logger is not filtered.
    std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

private:
    std::shared_ptr<TextHandler> inner;
};

class Logger
{
public:
    explicit Logger(std::shared_ptr<Handler> handler);

    bool Enabled(Level level) const;
    void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
    void Log(Level level, std::string_view message, std::span<const Attr> attrs) const;
    Logger With(std::vector<Attr> attrs) const;

private:
    std::shared_ptr<Handler> handler;
};

// One text line for a record, with a trailing newline; exposed for tests and benchmarks.
std::string FormatLine(const Record& record, std::span<const Attr> preset);
// Appends `text` bare or quoted, by the quoting rules of the text format.
void AppendValue(std::string& out, std::string_view text);

// Outside text (a reply body, a channel message) is cut to this many bytes before it goes into a log
// line or an error text, so a hostile peer cannot flood the log.
inline constexpr size_t kMaxOutsideText = 1024;
// `text` itself when it fits, else its first bytes up to a character boundary and "…(N bytes cut)".
std::string CutOutsideText(std::string_view text, size_t limit = kMaxOutsideText);

// Installs the default and program loggers over `out` at `level`. SetLogger uses it; tests call it with
// a writer of their own.
void Install(std::shared_ptr<Writer> out, Level level);

// The full start-up set-up: level from SLOG_LEVEL, the log file truncated and prefixed by the banner,
// standard output plus the file as outputs, standard error pointed at the file. Never fails: without the
// file, lines go to standard output only. Without `toTerminal` (a command that talks to the user on the
// terminal) the lines go to the file only and standard error stays where it is.
void SetLogger(const std::string& logFile, bool toTerminal = true);

Logger Default();
Logger Program();

inline void Debug(std::string_view message, std::initializer_list<Attr> attrs = {})
{
    Program().Log(Level::Debug, message, attrs);
}
inline void Info(std::string_view message, std::initializer_list<Attr> attrs = {})
{
    Program().Log(Level::Info, message, attrs);
}
inline void Warn(std::string_view message, std::initializer_list<Attr> attrs = {})
{
    Program().Log(Level::Warn, message, attrs);
}
inline void Error(std::string_view message, std::initializer_list<Attr> attrs = {})
{
    Program().Log(Level::Error, message, attrs);
}

namespace detail {
void TraceCall(const std::source_location& where);
std::string QualifiedName(std::string_view prettyFunction);
} // namespace detail

} // namespace orbisend::log

namespace orbisend {

// Function-entry trace: with FUNC_DEBUG=true (read on every call) and the DEBUG level, logs
// "[qualified::Name:line]". When tracing is off this is one environment lookup and a compare.
inline void FuncDebug(const std::source_location where = std::source_location::current())
{
    const char* flag = std::getenv("FUNC_DEBUG");
    if (flag != nullptr && std::strcmp(flag, "true") == 0) [[unlikely]] {
        log::detail::TraceCall(where);
    }
}

} // namespace orbisend
