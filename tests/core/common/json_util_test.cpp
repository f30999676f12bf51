/*
 * Checks JSON encoding and decoding together with the helpers that make outside text fit for logs
 * and terminals. The encoder is compared byte by byte, and the decoder runs through a table of
 * good and damaged input, where the error text matters as much as the refusal. The remaining
 * tables cover cutting long text, decoding UTF-8 one character at a time and replacing characters
 * that could steer a terminal.
 */
#include "core/common/json_util.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/common/logger.h"
#include "core/common/utf8.h"

namespace orbisend {
namespace {

TEST(EncodeJSONTest, EscapesHtmlSensitiveCharactersAndKeepsOrder)
{
    nlohmann::ordered_json v;
    v["b"] = "<a href=\"x\">&</a>";
    // These bytes are U+2028 and U+2029, which are written as escapes, while the ordinary accented
    // letter below stays as raw UTF-8.
    v["a"] = "line\xe2\x80\xa8sep\xe2\x80\xa9para";
    v["c"] = "h\xc3\xa9";
    EXPECT_EQ(EncodeJSON(v),
              R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028sep\u2029para","c":"h)"
              "\xc3\xa9\"}");
}

TEST(EncodeJSONTest, IndentsByTwoSpacesWithoutTrailingNewline)
{
    nlohmann::ordered_json v;
    v["list"] = {1, 2};
    // A std::map is sorted by key, so "a" comes first here although "z" is listed first.
    v["map"] = std::map<std::string, int>{{"z", 1}, {"a", 2}};
    EXPECT_EQ(EncodeJSON(v, 2), "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"map\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}");
}

TEST(EncodeJSONTest, ReplacesInvalidUtf8InsteadOfFailing)
{
    // The byte ff cannot occur in UTF-8; it is written as U+FFFD, the three bytes ef bf bd.
    nlohmann::ordered_json v = std::string("a\xff");
    EXPECT_EQ(EncodeJSON(v), "\"a\xef\xbf\xbd\"");
}

// Depth counts brackets only: nested(3) gives [[[1]]], and the number inside adds no level.
std::string nested(int depth, std::string_view inner = "1")
{
    return std::string(static_cast<size_t>(depth), '[') + std::string(inner) + std::string(static_cast<size_t>(depth), ']');
}

// The same for objects: deepObjects(2) gives {"a":{"a":1}}.
std::string deepObjects(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "1" + std::string(static_cast<size_t>(depth), '}');
}

// Every decode of outside input goes through these; none may throw or quote what it read.
TEST(DecodeJSONTest, RefusesDamagedInputWithoutThrowingOrQuotingIt)
{
    const struct
    {
        const char* name;
        std::string text;
        // Only the start of the message is compared, so some rows can stop before the column
        // number.
        const char* error; // nullptr: decodes
    } rows[] = {
        {"plain object", R"({"a": [1, {"b": null}]})", nullptr},
        {"64 levels", nested(kMaxJSONDepth), nullptr},
        {"65 levels", nested(kMaxJSONDepth + 1), "JSON nested deeper than 64 levels"},
        {"100000 levels", nested(100000), "JSON nested deeper than 64 levels"},
        {"deep objects", deepObjects(kMaxJSONDepth + 1), "JSON nested deeper than 64 levels"},
        {"objects 64 deep", deepObjects(kMaxJSONDepth), nullptr},
        {"overflowing number", R"({"selected_account_id": 1e999})", "number overflow parsing"},
        {"negative overflow", R"([-1e999])", "number overflow parsing"},
        {"truncated secret",
         R"({"token": "secret-value-123)",
         "parse error at line 1, column "},
        {"typo after a secret",
         R"({"token": "secret-value-123" "next": 1})",
         "parse error at line 1, column "},
        {"text after the value", R"({} secret-value-123)", "parse error at line 1, column 4"},
        {"empty", "", "parse error at line 1, column 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Should the decode throw, this failure stays in place and a row that expects success
        // reports it.
        Result<nlohmann::json> decoded = Fail("not run");
        EXPECT_NO_THROW(decoded = DecodeJSON(row.text));
        if (row.error == nullptr) {
            EXPECT_TRUE(decoded) << decoded.error().Text();
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().Text().starts_with(row.error)) << decoded.error().Text();
        // The three searches look for the secret, for the number as it was written, and for the
        // "last read" excerpt that the JSON library puts into its own parse errors.
        EXPECT_EQ(decoded.error().Text().find("secret-value"), std::string::npos) << decoded.error().Text();
        EXPECT_EQ(decoded.error().Text().find("1e999"), std::string::npos) << decoded.error().Text();
        EXPECT_EQ(decoded.error().Text().find("last read"), std::string::npos) << decoded.error().Text();
        // The variant that keeps member order must refuse the same rows; its message is not
        // compared.
        EXPECT_FALSE(DecodeOrderedJSON(row.text));
    }
}

TEST(DecodeJSONTest, StreamReadTakesTheFirstValueAndAppliesTheSameLimits)
{
    // Reading from a stream stops after one value and accepts what follows, whereas the table
    // above refuses text after the value.
    std::istringstream good(R"({"a": 1} trailing bytes)");
    auto first = ReadJSONValue(good);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ((*first)["a"], 1);

    std::istringstream deep(nested(100000));
    auto refused = ReadJSONValue(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "JSON nested deeper than 64 levels");

    std::istringstream overflow("[1e999]");
    EXPECT_FALSE(ReadJSONValue(overflow));
}

TEST(CutOutsideTextTest, KeepsShortTextAndCutsLongTextAtACharacterBoundary)
{
    EXPECT_EQ(log::CutOutsideText("short"), "short");
    const std::string exact(log::kMaxOutsideText, 'x');
    EXPECT_EQ(log::CutOutsideText(exact), exact);
    // A two-byte character straddles the limit: it goes whole.
    const std::string straddling = std::string(log::kMaxOutsideText - 1, 'x') + "\xc3\xa9" + std::string(5000, 'y');
    const std::string cut = log::CutOutsideText(straddling);
    // The two-byte character would end one byte past the limit, so the cut falls before it. The
    // removed part is 2 + 5000 = 5002 bytes, and the three bytes before the bracket are an
    // ellipsis.
    EXPECT_EQ(cut, std::string(log::kMaxOutsideText - 1, 'x') + "\xe2\x80\xa6(5002 bytes cut)");
}

TEST(DecodeRuneTest, DecodesValidSequencesAndRefusesBrokenOnesByteByByte)
{
    const struct
    {
        const char* name;
        std::string text;
        // A rune of -1 with length 1 marks a broken byte, so a caller can step over it and go on.
        // The refused rows would otherwise give "/" from two bytes (c0 af), U+D800 (ed a0 80) and
        // U+110000 (f4 90 80 80).
        int32_t rune;
        size_t length;
    } rows[] = {
        {"ascii", "A", 'A', 1},
        {"two bytes", "\xc3\xa9", 0xE9, 2},
        {"three bytes", "\xe2\x82\xac", 0x20AC, 3},
        {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
        {"lone continuation", "\x80", -1, 1},
        {"overlong", "\xc0\xaf", -1, 1},
        {"surrogate", "\xed\xa0\x80", -1, 1},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", -1, 1},
        {"truncated", "\xe2\x82", -1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [rune, length] = DecodeRune(row.text, 0);
        EXPECT_EQ(rune, row.rune);
        EXPECT_EQ(length, row.length);
    }
}

TEST(PrintableLineTest, ReplacesControlsAndBrokenBytesAndCutsWhole)
{
    const struct
    {
        const char* name;
        // Some literals are split after a hex escape because a following b or c would be read as
        // one more hex digit.
        std::string text;
        // The limit counts bytes of the output. ESC is one byte but its replacement takes three,
        // so "ab" plus ESC needs 5 and is cut to "ab" at a limit of 4.
        size_t maxBytes;
        // Carriage return and line feed each become a space, which gives two in a row. U+202E and
        // U+2066 are replaced, while the plain direction mark U+200F is kept.
        std::string printable;
    } rows[] = {
        {"plain", "Rocket League\xc2\xae", 100, "Rocket League\xc2\xae"},
        {"line breaks and tabs", "a\r\nb\tc", 100, "a  b c"},
        {"ESC and BEL", "\x1b]0;t\x07", 100, "\xef\xbf\xbd]0;t\xef\xbf\xbd"},
        {"DEL and C1 CSI", "\x7f\xc2\x9b", 100, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a lone 8-bit CSI", "x\x9by", 100, "x\xef\xbf\xbdy"},
        {"right-to-left override and isolate", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x80\x8f", 100,
         "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xe2\x80\x8f"},
        {"cut before a sequence", "ab\xc3\xa9", 3, "ab"},
        {"cut before a replacement", "ab\x1b", 4, "ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PrintableLine(row.text, row.maxBytes), row.printable);
    }
}

} // namespace
} // namespace orbisend
