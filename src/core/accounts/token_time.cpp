#include "core/accounts/token_time.h"

#include <cctype>
#include <string>

#include "core/common/logger.h"

namespace orbisend::accounts {

namespace {

class Cursor
{
public:
    explicit Cursor(std::string_view input)
        : text(input)
    {
    }

    // Exactly `width` decimal digits.
    bool Digits(size_t width, int& out)
    {
        if (text.size() - at < width) {
            return false;
        }
        int value = 0;
        for (size_t i = 0; i < width; ++i) {
            const char c = text[at + i];
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        at += width;
        out = value;
        return true;
    }
    bool Take(char wanted)
    {
        if (at < text.size() && text[at] == wanted) {
            ++at;
            return true;
        }
        return false;
    }
    bool TakeAnyOf(std::string_view set, char& out)
    {
        if (at < text.size() && set.find(text[at]) != std::string_view::npos) {
            out = text[at++];
            return true;
        }
        return false;
    }
    // Fractional seconds after the dot, as nanoseconds (digits beyond nine are dropped).
    bool Fraction(std::chrono::nanoseconds& out)
    {
        size_t digits = 0;
        long long value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
            if (digits < 9) {
                value = value * 10 + (text[at] - '0');
            }
            ++digits;
            ++at;
        }
        if (digits == 0) {
            return false;
        }
        for (size_t i = digits; i < 9; ++i) {
            value *= 10;
        }
        out = std::chrono::nanoseconds(value);
        return true;
    }
    bool AtEnd() const { return at == text.size(); }

private:
    std::string_view text;
    size_t at = 0;
};

} // namespace

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text)
{
    using namespace std::chrono;
    auto bad = [&] { return Fail("parsing time \"" + std::string(text) + "\": not an RFC 3339 date-time"); };
    Cursor c(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    if (!c.Digits(4, y) || !c.Take('-') || !c.Digits(2, mo) || !c.Take('-') || !c.Digits(2, d)
        || !c.TakeAnyOf("Tt", sep) || !c.Digits(2, h) || !c.Take(':') || !c.Digits(2, mi) || !c.Take(':')
        || !c.Digits(2, s)) {
        return bad();
    }
    nanoseconds fraction{0};
    if (c.Take('.') && !c.Fraction(fraction)) {
        return bad();
    }
    minutes offset{0};
    char zone = 0;
    if (c.TakeAnyOf("Zz", zone)) {
    } else if (c.TakeAnyOf("+-", zone)) {
        int oh = 0, om = 0;
        if (!c.Digits(2, oh) || !c.Take(':') || !c.Digits(2, om) || oh > 23 || om > 59) {
            return bad();
        }
        offset = hours(oh) + minutes(om);
        if (zone == '-') {
            offset = -offset;
        }
    } else {
        return bad();
    }
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!c.AtEnd() || !date.ok() || h > 23 || mi > 59 || s > 60) {
        return bad();
    }
    const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction;
    return time_point_cast<system_clock::duration>(local - offset);
}

bool IsBeforeExpiry(std::string_view expiresAt, std::chrono::system_clock::time_point now)
{
    auto expiry = ParseRFC3339(expiresAt);
    if (!expiry) {
        log::Debug("Failed to parse expire date:", {{"err", expiry.error()}});
        return false;
    }
    return now < *expiry - kTokenExpiryMargin;
}

} // namespace orbisend::accounts
