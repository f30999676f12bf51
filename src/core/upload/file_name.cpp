/*
 * Builds the name under which a replay is uploaded, from a template with tokens such as {PLAYER},
 * or from the source path when the template is blank. replayUploadFileName collects the token
 * values, expands the template in one pass, cleans the result with sanitizeFileName and adds an
 * extension, all within kMaxFileNameBytes. Cleaning follows expansion, so a slash in a player's
 * name cannot end up in the file name. The UTF-8 helpers do not fail on malformed bytes but read
 * them one at a time.
 */
#include "core/upload/file_name.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

#include "core/common/logger.h"

namespace orbisend::upload {

namespace {

constexpr std::string_view kDefaultExtension = ".replay";

// Decodes the UTF-8 sequence starting at `s[i]`; a malformed byte reads as itself with length 1.
std::pair<char32_t, size_t> DecodeAt(std::string_view s, size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    char32_t cp = b0;
    // The lead byte gives the length and the top bits; each further byte adds six. For E2 80 83
    // the code point grows from 2 to 0x80 to 0x2003, an em space.
    if (b0 >= 0xC0 && b0 < 0xE0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        // ASCII, a stray continuation byte and anything from 0xF8 up end here as a single byte.
        return {b0, 1};
    }
    // A sequence cut off by the end of the text also reads as one byte, which keeps the loop below
    // within bounds.
    if (i + len > s.size()) {
        return {b0, 1};
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return {b0, 1};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// White space as Unicode defines it (the set a trim of "surrounding white space" removes).
bool IsUnicodeSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims both ends and returns a view into the same text, so the caller must keep that text alive.
std::string_view TrimUnicodeSpace(std::string_view s)
{
    while (!s.empty()) {
        const auto [cp, len] = DecodeAt(s, 0);
        if (!IsUnicodeSpace(cp)) {
            break;
        }
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        size_t start = s.size() - 1;
        // Walks back over continuation bytes to the likely start of the last character, looking at
        // four bytes at most, the longest sequence.
        while (start > 0 && IsContinuation(s[start]) && s.size() - start < 4) {
            --start;
        }
        auto [cp, len] = DecodeAt(s, start);
        // For "a" followed by a lone 0x85 the walk ends at "a", whose length of 1 does not reach
        // the end. The 0x85 is then judged alone and trimmed as white space.
        if (start + len != s.size()) {
            // Not a whole sequence ending here: look at the last byte alone.
            start = s.size() - 1;
            cp = static_cast<unsigned char>(s[start]);
        }
        if (!IsUnicodeSpace(cp)) {
            break;
        }
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string_view TrimChars(std::string_view s, std::string_view set)
{
    const size_t first = s.find_first_not_of(set);
    if (first == std::string_view::npos) {
        return {};
    }
    // Some character outside the set exists at this point, so the search from the back always
    // finds one.
    const size_t last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

bool EqualFoldAscii(std::string_view a, std::string_view b)
{
    // The sizes are compared first, since std::equal reads as many characters from b as a has. The
    // lambda takes unsigned char because tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string TwoDigits(int v)
{
    // Pads but never shortens: 5 gives "05" and 123 stays "123". The buffer has room for any
    // 32-bit int.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::tm LocalCalendar(std::time_t seconds)
{
    std::tm tm{};
    if (::localtime_r(&seconds, &tm) == nullptr) {
        // Out of the calendar's range: the epoch is a better name part than garbage.
        const std::time_t zero = 0;
        ::localtime_r(&zero, &tm);
    }
    return tm;
}

// Replaces every token in one pass from left to right; the values are never searched for tokens, so a
// player named "{NUM}" stays "{NUM}".
std::string ExpandTokens(std::string_view text, const std::array<std::pair<std::string_view, std::string>, 10>& tokens)
{
    std::string out;
    out.reserve(text.size() + 32);
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            bool replaced = false;
            for (const auto& [token, value] : tokens) {
                // The closing brace is part of each token, so {MIN} cannot match inside a longer
                // name. An unknown "{FOO}" matches nothing and is copied character by character.
                if (text.substr(i, token.size()) == token) {
                    out += value;
                    i += token.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced) {
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

} // namespace

// One counter for the whole process, built on first use, so numbering runs on across all who share
// it.
NameCounter& ProcessNameCounter()
{
    static NameCounter counter;
    return counter;
}

// The result includes the dot and is a view into the path. "x.tar.gz" gives ".gz", while "a.b/c"
// gives nothing, because the search stops at the slash.
std::string_view FileExtension(std::string_view path)
{
    for (size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (c == '/') {
            break;
        }
        if (c == '.') {
            return path.substr(i - 1);
        }
    }
    return {};
}

// An empty path gives ".", "/a/b//" gives "b" and "///" gives "/".
std::string FileBaseName(std::string_view path)
{
    if (path.empty()) {
        return ".";
    }
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text;
    }
    // The text is longer than maxBytes here, so text[end] is a valid first look. "aé" takes three
    // bytes; cut to 2, it would split the "é", so the end steps back to 1 and "a" remains.
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the sequence the cut would split.
    while (end > 0 && IsContinuation(text[end])) {
        --end;
    }
    return text.substr(0, end);
}

// " a/b  c. " is trimmed to "a/b  c.", becomes "a-b  c.", then "a-b c." and finally "a-b c". The
// result is never empty.
std::string sanitizeFileName(std::string_view text)
{
    FuncDebug();
    std::string out(TrimUnicodeSpace(text));
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // Each of these bytes becomes one dash. Bytes of multi-byte UTF-8 characters are 0x80 or
        // above, so they are not touched.
        if (c == '/' || c == '\\' || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*'
            || u <= 0x1F) {
            c = '-';
        }
    }
    // Runs of white space (space, tab, line feed, form feed, carriage return) become one space. The
    // control characters among them were already replaced above, so only spaces remain to collapse.
    std::string collapsed;
    collapsed.reserve(out.size());
    for (const char c : out) {
        const bool isSpace = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        if (!isSpace) {
            collapsed += c;
        } else if (collapsed.empty() || collapsed.back() != ' ') {
            collapsed += ' ';
        }
    }
    // Dots go from both ends along with spaces, so names such as "." or ".." come out empty and
    // fall to the default below. Dots inside the name stay.
    std::string result(TrimChars(collapsed, ". "));
    if (result.empty()) {
        return "replay";
    }
    return result;
}

std::string playlistName(std::int64_t playlist)
{
    FuncDebug();
    static constexpr std::pair<std::int64_t, std::string_view> kNames[] = {
        {0, "Casual"},
        {1, "Casual Duel"},
        {2, "Casual Doubles"},
        {3, "Casual Standard"},
        {4, "Casual Chaos"},
        {6, "Private"},
        {7, "Season"},
        {8, "OfflineSplitscreen"},
        {9, "Training"},
        {10, "Ranked Duel"},
        {11, "Ranked Doubles"},
        {13, "Ranked Standard"},
        {15, "Snow Day"},
        {16, "Experimental"},
        {17, "Hoops"},
        {18, "Rumble"},
        {19, "Workshop"},
        {20, "UGC Training Editor"},
        {21, "UGC Training"},
        {22, "Tournament"},
        {23, "Dropshot"},
        {25, "10th Anniversary"},
        {26, "Face It"},
        {27, "Ranked Hoops"},
        {28, "Ranked Rumble"},
        {29, "Ranked Dropshot"},
        {30, "Ranked Snow Day"},
        {31, "Haunted Ball"},
        {32, "Beach Ball"},
        {33, "Rugby"},
        {34, "Auto Tournament"},
        {35, "Rocket Labs"},
        {37, "Rum Shot"},
        {38, "God Ball"},
        {40, "Coop Vs AI"},
        {41, "Boomer Ball"},
        {43, "God Ball Doubles"},
        {44, "Special Snow Day"},
        {46, "Football"},
        {47, "Cubic"},
        {48, "Tactical Rumble"},
        {49, "Spring Loaded"},
        {50, "Speed Demon"},
        {52, "Rumble BM"},
        {54, "Knockout"},
        {55, "Thirdwheel"},
        {62, "Magnus Futball"},
        {-1337, "Unknown"},
    };
    for (const auto& [number, name] : kNames) {
        if (number == playlist) {
            return std::string(name);
        }
    }
    // An unlisted number keeps its value in the name, as in "Playlist 99", so the caller always
    // gets a text.
    return "Playlist " + std::to_string(playlist);
}

// Tells the unit of a stamp by its size. 1,700,000,000 is taken as seconds, 1,700,000,000,000 as
// milliseconds and divided by 1000, and 1,700,000,000,000,000,000 as nanoseconds and divided by
// 10^9. Exactly 10^12 still counts as seconds, and so does a negative stamp.
std::time_t timeFromReplayTimestamp(std::int64_t stamp)
{
    FuncDebug();
    // Work in whole seconds throughout: turning a seconds stamp into nanoseconds would overflow 64 bits
    // for stamps beyond the year 2262.
    constexpr std::int64_t kSecondsLimit = 1'000'000'000'000;          // 10^12
    constexpr std::int64_t kMillisecondsLimit = 1'000'000'000'000'000; // 10^15
    if (stamp <= kSecondsLimit) {
        return static_cast<std::time_t>(stamp);
    }
    if (stamp <= kMillisecondsLimit) {
        return static_cast<std::time_t>(stamp / 1000);
    }
    return static_cast<std::time_t>(stamp / 1'000'000'000);
}

// Returns 1 for a win, 0 for a loss and -1 when it cannot tell: no winning team is given, or the
// player is not in the match.
int playerWon(const ReplayUpload& replayUpload)
{
    FuncDebug();
    const psyclient::Match& match = replayUpload.Replay.Match;
    if (match.WinningTeam == -1) {
        return -1;
    }
    const psyclient::MatchPlayer* found = nullptr;
    // Bots carry empty ids and empty names never identify anyone, so neither is compared.
    if (!replayUpload.PlayerID.empty()) {
        for (const auto& p : match.Players) {
            if (p.PlayerID == replayUpload.PlayerID) {
                found = &p;
                break;
            }
        }
    }
    // The name is only a fallback, for an empty id or one that no player in the match carries.
    if (found == nullptr && !replayUpload.PlayerName.empty()) {
        for (const auto& p : match.Players) {
            if (p.PlayerName == replayUpload.PlayerName) {
                found = &p;
                break;
            }
        }
    }
    if (found == nullptr) {
        return -1;
    }
    return found->LastTeam == match.WinningTeam ? 1 : 0;
}

std::string replayUploadFileName(std::string_view sourcePath,
                                 std::string_view templateName,
                                 const ReplayUpload& replayUpload,
                                 NameCounter& counter)
{
    FuncDebug();
    // A blank template gives the source's own name, neither cleaned nor shortened, and uses up no
    // number.
    if (TrimUnicodeSpace(templateName).empty()) {
        return FileBaseName(sourcePath);
    }
    const std::int64_t number = counter.Next();

    const std::int64_t stamp = replayUpload.Replay.Match.RecordStartTimestamp;
    // Without a positive stamp the current time fills the date tokens.
    const std::time_t when = stamp <= 0 ? std::time(nullptr) : timeFromReplayTimestamp(stamp);
    const std::tm tm = LocalCalendar(when);
    const int won = playerWon(replayUpload);

    // Every value is worked out up front, whether the template uses it or not. An unknown result
    // leaves {WL} and {WINLOSS} empty. The year is widened before 1900 is added, so the sum cannot
    // overflow an int.
    const std::array<std::pair<std::string_view, std::string>, 10> tokens = {{
        {"{PLAYER}", replayUpload.PlayerName},
        {"{MODE}", playlistName(replayUpload.Replay.Match.Playlist)},
        {"{NUM}", std::to_string(number)},
        {"{YEAR}", std::to_string(static_cast<std::int64_t>(tm.tm_year) + 1900)},
        {"{MONTH}", TwoDigits(tm.tm_mon + 1)},
        {"{DAY}", TwoDigits(tm.tm_mday)},
        {"{HOUR}", TwoDigits(tm.tm_hour)},
        {"{MIN}", TwoDigits(tm.tm_min)},
        {"{WL}",
         won == 1   ? "W"
         : won == 0 ? "L"
                    : ""},
        {"{WINLOSS}",
         won == 1   ? "Win"
         : won == 0 ? "Loss"
                    : ""},
    }};
    const std::string cleaned = sanitizeFileName(ExpandTokens(templateName, tokens));

    std::string_view extension = FileExtension(sourcePath);
    if (extension.empty()) {
        extension = kDefaultExtension;
    }
    std::string_view base = cleaned;
    std::string_view suffix = extension;
    // With a source "x.replay", the name "Win.REPLAY" splits into "Win" and ".REPLAY" and gets no
    // second extension. "Win.txt" is not a match and becomes "Win.txt.replay".
    if (const std::string_view own = FileExtension(cleaned); EqualFoldAscii(own, extension)) {
        // The template already ends in the extension: keep it as written (".REPLAY" stays).
        base.remove_suffix(own.size());
        suffix = own;
    }
    // Sizes are in bytes, so a name in a non-Latin script reaches the limit with fewer characters.
    if (base.size() + suffix.size() <= kMaxFileNameBytes) {
        return std::string(base) + std::string(suffix);
    }
    // Too long for a file name: cut the name, never the extension, at a character boundary.
    const size_t room = suffix.size() < kMaxFileNameBytes ? kMaxFileNameBytes - suffix.size() : 0;
    // The cut can leave a dot or space at the end, so the ends are trimmed once more.
    std::string cut(TrimChars(CutUtf8(base, room), ". "));
    if (cut.empty()) {
        cut = "replay";
    }
    // The suffix is shortened only when it does not fit beside the name. That happens when the
    // extension nearly fills the limit by itself and "replay" stands in for an empty cut.
    return cut + std::string(CutUtf8(suffix, kMaxFileNameBytes - cut.size()));
}

} // namespace orbisend::upload
