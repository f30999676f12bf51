#include "core/common/json_util.h"

#include <gtest/gtest.h>

namespace orbisend {
namespace {

TEST(EncodeJSONTest, EscapesHtmlSensitiveCharactersAndKeepsOrder)
{
    nlohmann::ordered_json v;
    v["b"] = "<a href=\"x\">&</a>";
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
    v["map"] = std::map<std::string, int>{{"z", 1}, {"a", 2}};
    EXPECT_EQ(EncodeJSON(v, 2), "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"map\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}");
}

TEST(EncodeJSONTest, ReplacesInvalidUtf8InsteadOfFailing)
{
    nlohmann::ordered_json v = std::string("a\xff");
    EXPECT_EQ(EncodeJSON(v), "\"a\xef\xbf\xbd\"");
}

} // namespace
} // namespace orbisend
