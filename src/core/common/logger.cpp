/*
 * Formats log records as key=value text lines and writes them to a set of file descriptors. A
 * Logger stamps each enabled record with the time and passes it to its handler; TextHandler turns
 * it into one line through FormatLine and gives that to a Writer shared by the handlers derived
 * from it. Install builds two handler chains over one writer and swaps them in under installMu;
 * until then Default and Program return loggers that drop everything. A Logger keeps the handler
 * it was made with, so one obtained earlier doesn't follow a later Install.
 */
#include "core/common/logger.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "core/common/utf8.h"

namespace orbisend::log {

namespace {

// Guards only the two pointers below. Default and Program copy a pointer out under it, so logging
// itself runs without this lock.
std::mutex installMu;
std::shared_ptr<Handler> defaultHandler;
std::shared_ptr<Handler> programHandler;

// Printable as a reader would expect: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Outside ASCII we exclude the controls, separators, format characters and private or non-characters.
bool isPrintable(int32_t cp)
{
    if (cp < 0x80) {
        return cp >= 0x20 && cp < 0x7F;
    }
    if (cp < 0xA0 || cp == 0xA0 || cp == 0xAD) {
        return false;
    }
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || cp == 0x205F
        || (cp >= 0x2060 && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)
        || cp == 0x061C || (cp >= 0x0600 && cp <= 0x0605) || cp == 0x06DD || cp == 0x070F || cp == 0x180E) {
        return false;
    }
    // The mask catches the last two code points of each plane, so 0xFFFE and 0x1FFFF both fail;
    // from 0xF0000 up lie the private-use planes.
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE) {
        return false;
    }
    return true;
}

bool needsQuoting(std::string_view s)
{
    if (s.empty()) {
        return true;
    }
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // A backslash alone doesn't force quotes: a\b stays bare, while a\b c becomes "a\\b
            // c", because the space asks for quoting and appendQuoted then doubles the backslash.
            if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) {
                return true;
            }
            ++i;
            continue;
        }
        auto [cp, len] = DecodeRune(s, i);
        if (cp < 0 || !isPrintable(cp)) {
            return true;
        }
        i += len;
    }
    return false;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int d = digits - 1; d >= 0; --d) {
        out += kHex[(v >> (4 * d)) & 0xF];
    }
}

void appendQuoted(std::string& out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    appendHex(out, "\\x", b, 2);
                } else {
                    out += static_cast<char>(b);
                }
            }
            ++i;
            continue;
        }
        auto [cp, len] = DecodeRune(s, i);
        if (cp < 0) {
            appendHex(out, "\\x", b, 2);
        } else if (isPrintable(cp)) {
            out.append(s.substr(i, len));
        } else if (cp < 0x10000) {
            appendHex(out, "\\u", static_cast<uint32_t>(cp), 4);
        } else {
            appendHex(out, "\\U", static_cast<uint32_t>(cp), 8);
        }
        i += len;
    }
    out += '"';
}

// RFC 3339 in local time; with milliseconds for lines, whole seconds for the banner.
std::string formatTime(std::chrono::system_clock::time_point tp, bool withMillis)
{
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    if (withMillis) {
        std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(millis));
        out += buf;
    }
    const long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        // The sign is taken off first so that hours and minutes divide as positive numbers: -12600
        // seconds gives 3 and 30, printed as -03:30.
        const long a = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
        out += buf;
    }
    return out;
}

void appendAttr(std::string& out, const Attr& a)
{
    out += ' ';
    AppendValue(out, a.key);
    out += '=';
    AppendValue(out, a.value);
}

// 0 when everything was written, else the error that stopped it.
int writeAll(int fd, std::string_view bytes)
{
    // write may take only part of the bytes, so the loop goes on with the rest.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            // A zero return sets no errno and could otherwise repeat for ever, so it is reported
            // as an I/O error.
            return EIO;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

} // namespace

std::string_view LevelName(Level level)
{
    switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "INFO";
}

Level ParseLevel(const char* text)
{
    const std::string_view v = text == nullptr ? "" : text;
    if (v == "debug") {
        return Level::Debug;
    }
    if (v == "warn") {
        return Level::Warn;
    }
    if (v == "error") {
        return Level::Error;
    }
    return Level::Info;
}

Attr::Attr(std::string k, double v)
    : key(std::move(k))
{
    // to_chars without a precision gives the shortest text that reads back as the same double,
    // whatever the locale, and that fits in 32 characters. On an error the value stays empty.
    std::array<char, 32> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    value.assign(buf.data(), ec == std::errc() ? end : buf.data());
}

// Serves keys, values and the message alike. Quoting escapes newlines, which keeps one record on
// one line.
void AppendValue(std::string& out, std::string_view text)
{
    if (needsQuoting(text)) {
        appendQuoted(out, text);
    } else {
        out.append(text);
    }
}

std::string FormatLine(const Record& record, std::span<const Attr> preset)
{
    std::string line;
    line.reserve(128);
    line += "time=";
    line += formatTime(record.time, true);
    line += " level=";
    line += LevelName(record.level);
    line += " msg=";
    AppendValue(line, record.message);
    for (const Attr& a : preset) {
        appendAttr(line, a);
    }
    for (const Attr& a : record.attrs) {
        appendAttr(line, a);
    }
    line += '\n';
    return line;
}

SafeMultiWriter::SafeMultiWriter(std::vector<int> outputs)
    : fds(std::move(outputs))
{
}

void SafeMultiWriter::Write(std::string_view bytes)
{
    std::lock_guard lock(mu);
    bool outputGone = false;
    // The predicate does the writing and runs once per descriptor. Only EPIPE drops an output;
    // after another error it stays in the list, and that line is lost or cut short there. write
    // returns EPIPE only if SIGPIPE is ignored, caught or blocked, as the signal's default action
    // ends the process. A dropped descriptor is not closed here.
    std::erase_if(fds, [&](int fd) {
        // Nobody will ever read that pipe again: later lines go to the other outputs only.
        const bool gone = writeAll(fd, bytes) == EPIPE;
        outputGone = outputGone || (gone && fd == STDOUT_FILENO);
        return gone;
    });
    if (outputGone) {
        const Record note{std::chrono::system_clock::now(),
                          Level::Warn,
                          "Standard output has no reader any more: the log goes on in the log file only",
                          {}};
        // Formatted and written directly: a Logger over this writer would come back into Write and
        // lock `mu` a second time on the same thread, which std::mutex doesn't allow.
        const std::string line = FormatLine(note, {});
        for (int fd : fds) {
            writeAll(fd, line);
        }
    }
}

TextHandler::TextHandler(std::shared_ptr<Writer> output, Level level, std::vector<Attr> attrs)
    : out(std::move(output))
    , minLevel(level)
    , preset(std::move(attrs))
{
}

bool TextHandler::Enabled(Level level) const
{
    return static_cast<int>(level) >= static_cast<int>(minLevel);
}

void TextHandler::Handle(const Record& record)
{
    // Doesn't check the level, which Logger::Log has done. The line is built before the writer
    // takes its lock, so threads wait for each other only while writing.
    out->Write(FormatLine(record, preset));
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const
{
    // Preset attributes come first, then the new ones; a repeated key isn't merged and appears
    // twice in the line. The new handler shares `out` and with it the lock.
    std::vector<Attr> all = preset;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<TextHandler>(out, minLevel, std::move(all));
}

AppFilterHandler::AppFilterHandler(std::shared_ptr<TextHandler> text)
    : inner(std::move(text))
{
}

bool AppFilterHandler::Enabled(Level level) const
{
    // True for Debug is not a promise: the attributes aren't known here, so Handle may still drop
    // the record.
    return inner->Enabled(level);
}

void AppFilterHandler::Handle(const Record& record)
{
    if (record.level == Level::Debug) {
        const Attr* component = nullptr;
        // There is no break, so the last component attribute decides: component=x followed by
        // component=orbisend is kept, the reverse order is dropped.
        for (const Attr& a : record.attrs) {
            if (a.key == "component") {
                component = &a;
            }
        }
        if (component == nullptr || component->value != "orbisend") {
            return;
        }
    }
    inner->Handle(record);
}

std::shared_ptr<Handler> AppFilterHandler::WithAttrs(std::vector<Attr> attrs) const
{
    return inner->WithAttrs(std::move(attrs));
}

Logger::Logger(std::shared_ptr<Handler> h)
    : handler(std::move(h))
{
}

bool Logger::Enabled(Level level) const
{
    return handler && handler->Enabled(level);
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const
{
    Log(level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view message, std::span<const Attr> attrs) const
{
    if (!Enabled(level)) {
        return;
    }
    // The record only holds views of the caller's message and attributes, so a handler that keeps
    // it beyond this call must copy them.
    handler->Handle(Record{std::chrono::system_clock::now(), level, message, attrs});
}

Logger Logger::With(std::vector<Attr> attrs) const
{
    return Logger(handler ? handler->WithAttrs(std::move(attrs)) : nullptr);
}

void Install(std::shared_ptr<Writer> out, Level level)
{
    auto text = std::make_shared<TextHandler>(std::move(out), level);
    auto filter = std::make_shared<AppFilterHandler>(text);
    auto program = filter->WithAttrs({Attr("component", "orbisend")});
    std::lock_guard lock(installMu);
    defaultHandler = std::move(filter);
    programHandler = std::move(program);
}

void SetLogger(const std::string& logFile, bool toTerminal)
{
    const Level level = ParseLevel(std::getenv("SLOG_LEVEL"));
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Install(std::make_shared<SafeMultiWriter>(std::vector<int>{toTerminal ? STDOUT_FILENO : STDERR_FILENO}), level);
        return;
    }
    writeAll(fd, "\n\n--- App Started at " + formatTime(std::chrono::system_clock::now(), false) + " ---\n");
    if (!toTerminal) {
        Install(std::make_shared<SafeMultiWriter>(std::vector<int>{fd}), level);
        return;
    }
    auto writer = std::make_shared<SafeMultiWriter>(std::vector<int>{STDOUT_FILENO, fd});
    // dup2 doesn't carry over the close-on-exec flag, so child programs still inherit the file as
    // standard error, although `fd` itself closes on exec. A failure isn't fatal: it is noted on
    // standard output and the loggers are installed all the same.
    if (::dup2(fd, STDERR_FILENO) < 0) {
        const std::string msg = std::string("Unable to redirect stderr: ") + std::strerror(errno) + "\n";
        writeAll(STDOUT_FILENO, msg);
    }
    Install(std::move(writer), level);
}

Logger Default()
{
    std::lock_guard lock(installMu);
    return Logger(defaultHandler);
}

Logger Program()
{
    std::lock_guard lock(installMu);
    return Logger(programHandler);
}

namespace detail {

// For example, "void ns::A::f(int) const [with T = int]" loses the bracketed part, then everything
// from the parenthesis that matches the last ")", then the return type, which leaves "ns::A::f".
std::string QualifiedName(std::string_view pretty)
{
    // GCC's form is "ret ns::Class::name(args) [with T = ...]": keep only "ns::Class::name".
    if (auto with = pretty.find(" [with "); with != std::string_view::npos) {
        pretty = pretty.substr(0, with);
    }
    // Drop trailing qualifiers after the parameter list, then the parameter list itself.
    size_t end = pretty.rfind(')');
    if (end != std::string_view::npos) {
        int depth = 0;
        // Counting is needed for parameters with parentheses of their own: in "f(void (*)(int))"
        // the depth reaches zero only at the first "(".
        for (size_t i = end + 1; i-- > 0;) {
            if (pretty[i] == ')') {
                ++depth;
            } else if (pretty[i] == '(' && --depth == 0) {
                pretty = pretty.substr(0, i);
                break;
            }
        }
    }
    // The name starts after the last space outside template brackets (the return type ends there).
    int angle = 0;
    for (size_t i = pretty.size(); i-- > 0;) {
        const char c = pretty[i];
        if (c == '>') {
            ++angle;
        } else if (c == '<') {
            --angle;
        } else if (c == ' ' && angle == 0) {
            return std::string(pretty.substr(i + 1));
        }
    }
    return std::string(pretty);
}

void TraceCall(const std::source_location& where)
{
    const Logger program = Program();
    if (!program.Enabled(Level::Debug) || where.line() == 0) {
        return;
    }
    const std::string name = QualifiedName(where.function_name());
    if (name.empty()) {
        return;
    }
    program.Log(Level::Debug, "[" + name + ":" + std::to_string(where.line()) + "]");
}

} // namespace detail

std::string CutOutsideText(std::string_view text, size_t limit)
{
    if (text.size() <= limit) {
        return std::string(text);
    }
    // Step back over continuation bytes so a character is never split.
    size_t end = limit;
    // text[end] is in range because the size is above the limit here. With limit 4, "abcé" has 5
    // bytes and byte 4 is a continuation byte, so `end` steps back to 3 and the result is "abc…(2
    // bytes cut)".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "…(" + std::to_string(text.size() - end) + " bytes cut)";
}

} // namespace orbisend::log
