/*
 * Checks and orders version strings by the rules of Semantic Versioning, with a required leading
 * "v" and the short forms "v1" and "v1.2" allowed. parse splits a string into parts or rejects it,
 * and both IsValidVersion and CompareVersions rest on it. Numbers stay text throughout, so a long
 * one cannot overflow. Text that may lack the "v" has to pass through NormalizeVersion first.
 */
#include "core/shell/version.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace orbisend::shell {
namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isIdentChar(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool isNumeric(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// The views point into the string given to parse, which must outlive them. The defaults make "v1"
// equal to "v1.0.0".
struct Parsed
{
    std::string_view major;
    std::string_view minor = "0";
    std::string_view patch = "0";
    std::string_view prerelease; // without the "-"
};

// A number without leading zeros; consumes it from `rest`.
std::optional<std::string_view> takeNumber(std::string_view& rest)
{
    size_t n = 0;
    while (n < rest.size() && isDigit(rest[n])) {
        ++n;
    }
    // "0" is a number but "01" is not. On failure `rest` is left as it was; on success "10.2"
    // gives "10" and leaves ".2".
    if (n == 0 || (n > 1 && rest[0] == '0')) {
        return std::nullopt;
    }
    std::string_view number = rest.substr(0, n);
    rest.remove_prefix(n);
    return number;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros unless `build`.
bool validIdentifiers(std::string_view list, bool build)
{
    if (list.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t dot = list.find('.', start);
        // Without a further dot the identifier runs to the end. A trailing dot, as in "rc.",
        // leaves an empty last identifier, which is refused.
        const std::string_view ident = list.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (ident.empty() || !std::all_of(ident.begin(), ident.end(), isIdentChar)) {
            return false;
        }
        // "rc.01" is thus refused as a pre-release but accepted as build metadata.
        if (!build && isNumeric(ident) && ident.size() > 1 && ident[0] == '0') {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

std::optional<Parsed> parse(std::string_view v)
{
    if (v.empty() || v[0] != 'v') {
        return std::nullopt;
    }
    v.remove_prefix(1);
    Parsed p;
    auto major = takeNumber(v);
    if (!major) {
        return std::nullopt;
    }
    p.major = *major;
    if (v.empty()) {
        return p;
    }
    // A suffix needs all three numbers, so "v1-rc" fails here.
    if (v[0] != '.') {
        return std::nullopt;
    }
    v.remove_prefix(1);
    auto minor = takeNumber(v);
    if (!minor) {
        return std::nullopt;
    }
    p.minor = *minor;
    if (v.empty()) {
        return p;
    }
    if (v[0] != '.') {
        return std::nullopt;
    }
    v.remove_prefix(1);
    auto patch = takeNumber(v);
    if (!patch) {
        return std::nullopt;
    }
    p.patch = *patch;
    if (!v.empty() && v[0] == '-') {
        // The pre-release ends at the first plus: for "-rc.1+5" plus is 5, the four characters
        // "rc.1" are taken, and "+5" remains for the build check.
        const size_t plus = v.find('+');
        const std::string_view pre = v.substr(1, plus == std::string_view::npos ? plus : plus - 1);
        if (!validIdentifiers(pre, false)) {
            return std::nullopt;
        }
        p.prerelease = pre;
        v.remove_prefix(1 + pre.size());
    }
    // Build metadata is checked but not stored, so versions that differ only in it compare as
    // equal.
    if (!v.empty() && v[0] == '+') {
        if (!validIdentifiers(v.substr(1), true)) {
            return std::nullopt;
        }
        v = {};
    }
    if (!v.empty()) {
        return std::nullopt;
    }
    return p;
}

int sign(int x)
{
    return (x > 0) - (x < 0);
}

// Numbers without leading zeros: the longer is greater, equal lengths compare digit by digit.
int compareNumbers(std::string_view a, std::string_view b)
{
    // "10" beats "9" by length, where a plain text comparison would put "9" higher.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return sign(a.compare(b));
}

int comparePrerelease(std::string_view a, std::string_view b)
{
    // Also covers two releases, both empty, so at most one side is empty in the tests below.
    if (a == b) {
        return 0;
    }
    if (a.empty()) {
        return 1; // a release ranks above its pre-releases
    }
    if (b.empty()) {
        return -1;
    }
    // Identifiers are compared in pairs and the first difference decides: for "rc.2" and "rc.10"
    // the "rc" parts tie, then 2 is below 10 as a number.
    while (!a.empty() && !b.empty()) {
        const size_t da = a.find('.');
        const size_t db = b.find('.');
        const std::string_view ia = a.substr(0, da);
        const std::string_view ib = b.substr(0, db);
        const bool na = isNumeric(ia);
        const bool nb = isNumeric(ib);
        int c = 0;
        if (na && nb) {
            c = compareNumbers(ia, ib);
        } else if (na != nb) {
            c = na ? -1 : 1; // numeric identifiers rank below alphanumeric ones
        } else {
            c = sign(ia.compare(ib));
        }
        if (c != 0) {
            return c;
        }
        a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
        b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
    }
    // Equal so far: the one with more identifiers ranks higher.
    if (a.empty() && b.empty()) {
        return 0;
    }
    // One list ran out first: "rc" ranks below "rc.1".
    return a.empty() ? -1 : 1;
}

} // namespace

bool IsValidVersion(std::string_view version)
{
    return parse(version).has_value();
}

int CompareVersions(std::string_view a, std::string_view b)
{
    const auto pa = parse(a);
    const auto pb = parse(b);
    if (!pa || !pb) {
        // An invalid version ranks below a valid one, and two invalid ones are equal, so there is
        // an answer for any input.
        return pa ? 1 : (pb ? -1 : 0);
    }
    if (int c = compareNumbers(pa->major, pb->major); c != 0) {
        return c;
    }
    if (int c = compareNumbers(pa->minor, pb->minor); c != 0) {
        return c;
    }
    if (int c = compareNumbers(pa->patch, pb->patch); c != 0) {
        return c;
    }
    return comparePrerelease(pa->prerelease, pb->prerelease);
}

std::string NormalizeVersion(std::string_view version)
{
    // An empty string stays empty and so remains invalid; nothing else is checked here.
    if (version.empty() || version[0] == 'v') {
        return std::string(version);
    }
    return "v" + std::string(version);
}

} // namespace orbisend::shell
