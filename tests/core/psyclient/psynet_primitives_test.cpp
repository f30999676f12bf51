/*
 * Checks the parts from which messages are built and read, without any network, mostly by
 * comparing exact text. BuildMessage joins header lines, a blank line and a JSON body, and adds
 * the signature that GeneratePsySig computes over that body; ParseMessage splits a reply at the
 * same blank line and reads its JSON. Around them are tested the build number, the request
 * counter, the masking of secrets in text, and the deadline that ends waits by time or by
 * cancellation. Threads appear just where shared state is the point, in the counter and the
 * deadline.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/psyclient/build_id.h"
#include "core/psyclient/deadline.h"
#include "core/psyclient/psy_sig.h"
#include "core/psyclient/psynet_frame.h"
#include "core/psyclient/request_id.h"
#include "core/psyclient/secret_mask.h"

namespace orbisend::psyclient {
namespace {

// A fixed 32-character key. The signatures written out below depend on it, so changing one
// character means computing all of them again.
constexpr std::string_view kKey = "0123456789abcdefghijklmnopqrstuv";

TEST(BuildIDTest, ChecksumOfUtf16VersionAsSignedDecimal)
{
    const std::string check = "123456789";
    // The known check value of this CRC variant for the digits 1 to 9. It tests the checksum on
    // plain bytes, apart from the UTF-16 step; the same digits passed to BuildID give another
    // number because each takes two bytes there.
    EXPECT_EQ(CRC32BZIP2(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xFC891918u);

    struct Row
    {
        const char* name;
        const char* version;
        const char* buildID;
    };
    // The 32-bit checksum is printed as a signed number, so values from 2147483648 up come out
    // negative: 2642681288 minus 4294967296 is -1652286008. The second row stays below that bound
    // and has no sign.
    const Row rows[] = {
        {"the game version in use", "260506.26700.517210", "-1652286008"},
        {"top bit clear gives no sign", "123456789", "197341916"},
        {"another negative", "1.0", "-474998263"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BuildID(row.version), row.buildID);
    }
    // "A" becomes 41 00 and U+00E9 becomes E9 00. U+1F600 does not fit into 16 bits and becomes
    // the surrogate pair D83D DE00, stored low byte first as 3D D8 00 DE. The length 8 is given
    // because the expected bytes contain zeros.
    EXPECT_EQ(ToUTF16LE("A\xc3\xa9\xf0\x9f\x98\x80"), std::string("A\0\xe9\0\x3d\xd8\x00\xde", 8));
}

TEST(PsySigTest, HmacOfDashAndBodyInBase64)
{
    struct Row
    {
        const char* name;
        const char* body;
        const char* sig;
    };
    // Reference values computed with an independent HMAC-SHA256 implementation.
    const Row rows[] = {
        {"object", R"({"a":1})", "w2UnDnrKGxB9KylPetccNUdWtIEcIryPYpOqw2yDrMo="},
        {"one byte changed", R"({"a":2})", "yy2D6lWmvOsK+TBzpUikrBaILUSCcPKuZ6AxKBvLwMQ="},
        {"empty body", "", "NIoRd/ncMQ/bvCtilgZ3fv9adFuE7+L69CJUayvVFYg="},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto first = GeneratePsySig(kKey, row.body);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, row.sig);
        // HMAC-SHA256 yields 32 bytes, and Base64 turns every started group of three into four
        // characters: 11 groups make 44, with one "=" as padding.
        EXPECT_EQ(first->size(), 44u);
        EXPECT_EQ(GeneratePsySig(kKey, row.body).value_or(""), *first) << "same body, same signature";
    }
    // Without a key there must be an error and no signature at all. The variable ends in an
    // underscore because "unsigned" is a keyword.
    auto unsigned_ = GeneratePsySig("", "{}");
    ASSERT_FALSE(unsigned_.has_value());
    EXPECT_EQ(unsigned_.error().Text(), "PsyNetSigningKey is not configured");
}

TEST(RequestIDTest, CounterHandsOutEachNumberOnceFromZero)
{
    RequestIDCounter counter;
    EXPECT_EQ(FormatRequestID(counter.Next()), "PsyNetMessage_X_0");
    EXPECT_EQ(FormatRequestID(counter.Next()), "PsyNetMessage_X_1");

    // The lock protects the set alone. Next() is called before it is taken, so the threads really
    // compete for the counter.
    std::mutex m;
    std::set<int64_t> seen;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 250; ++i) {
                    const int64_t n = counter.Next();
                    std::lock_guard lock(m);
                    seen.insert(n);
                }
            });
        }
    }
    // A number handed out twice would collapse in the set and lower the count. 0 and 1 were used
    // above, so 1000 different values between 2 and 1001 also leave no gap.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(*seen.begin(), 2);
    EXPECT_EQ(*seen.rbegin(), 1001);
}

TEST(FrameTest, PingIsThirteenBytes)
{
    // Without a body there is no PsySig line, even though a key is passed. "PsyPing:" has 8
    // characters, the space makes 9, and two line breaks of two bytes each make 13.
    auto ping = BuildMessage({{"PsyPing", ""}}, std::nullopt, kKey);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(*ping, "PsyPing: \r\n\r\n");
    EXPECT_EQ(ping->size(), 13u);
    EXPECT_EQ(*ping, kPingFrame);
}

TEST(FrameTest, RequestCarriesServiceIdSignatureAndBody)
{
    // The ordered JSON type keeps keys in the order they were inserted, which matters because the
    // signature covers the exact text.
    const nlohmann::ordered_json body = {{"PlayerIDs", {"Epic|a|0", "Epic|b<|0"}}};
    auto frame =
        BuildMessage({{"PsyService", "Players/GetProfile v1"}, {"PsyRequestID", "PsyNetMessage_X_1"}}, body, kKey);
    ASSERT_TRUE(frame.has_value());
    const std::string bodyText = R"({"PlayerIDs":["Epic|a|0","Epic|b\u003c|0"]})";
    EXPECT_EQ(*frame,
              "PsyService: Players/GetProfile v1\r\nPsyRequestID: PsyNetMessage_X_1\r\nPsySig: "
                  + GeneratePsySig(kKey, bodyText).value() + "\r\n\r\n" + bodyText);

    // The signing error is passed on with its text unchanged, and no unsigned frame is produced.
    auto unsignable = BuildMessage({{"PsyService", "x"}}, body, "");
    ASSERT_FALSE(unsignable.has_value());
    EXPECT_EQ(unsignable.error().Text(), "PsyNetSigningKey is not configured");
}

TEST(FrameTest, ParsesRepliesByTheirHeaderLines)
{
    struct Row
    {
        const char* name;
        std::string text;
        std::string responseID;
        bool hasResult;
        std::optional<PsyNetError> error;
    };
    // The ID is taken from the header lines alone: the second row has one in its body and still
    // yields an empty ID. A Result counts as present even when it is null, whereas a null Error
    // counts as no error. The value is split at the first colon, so "d:e" stays whole.
    const Row rows[] = {
        {"trimmed name and value",
         "  PsyResponseID  :  PsyNetMessage_X_3  \r\n\r\n{\"Result\":{}}",
         "PsyNetMessage_X_3",
         true,
         std::nullopt},
        {"id only in the body",
         "PsyTime: 1\r\n\r\n{\"PsyResponseID\":\"PsyNetMessage_X_1\",\"Result\":{}}",
         "",
         true,
         std::nullopt},
        {"later line wins", "PsyResponseID: a\r\nPsyResponseID: b\r\n\r\n{}", "b", false, std::nullopt},
        {"line without colon skipped", "garbage\r\nPsyResponseID: c\r\n\r\n{\"Result\":null}", "c", true, std::nullopt},
        {"value keeps later colons", "PsyResponseID: d:e\r\n\r\n{}", "d:e", false, std::nullopt},
        {"error object",
         "PsyResponseID: f\r\n\r\n{\"Result\":{},\"Error\":{\"Type\":\"T\",\"Message\":\"M\"}}",
         "f",
         true,
         PsyNetError{"T", "M"}},
        {"null error", "PsyResponseID: g\r\n\r\n{\"Error\":null,\"Result\":[]}", "g", true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = ParseMessage(row.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
        EXPECT_EQ(parsed->ResponseID, row.responseID);
        EXPECT_EQ(parsed->Result.has_value(), row.hasResult);
        EXPECT_EQ(parsed->Error, row.error);
    }
}

TEST(FrameTest, UnparsableMessagesFailWithTheirTexts)
{
    struct Row
    {
        const char* name;
        const char* text;
        const char* error;
    };
    // Head and body are divided by an empty line, so a single line break is not enough. The last
    // row shows that an ID in the body is checked for its type even though its value is not used
    // as the ID.
    const Row rows[] = {
        {"pong without colon", "PsyPong", "message does not contain expected delimiter"},
        {"single line break", "PsyResponseID: a\r\n{}", "message does not contain expected delimiter"},
        {"empty body", "PsyResponseID: a\r\n\r\n", "failed to parse json payload: unexpected end of JSON input"},
        {"error of wrong type",
         "PsyResponseID: a\r\n\r\n{\"Error\":\"boom\"}",
         "failed to parse json payload: json: cannot unmarshal string into record psyNetError"},
        {"id of wrong type",
         "A: b\r\n\r\n{\"PsyResponseID\":5}",
         "failed to parse json payload: json: cannot unmarshal number 5 into field PsyResponse.PsyResponseID of type "
         "text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = ParseMessage(row.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().Text(), row.error);
    }
    // Only the beginning is compared, so anything may follow the colon. The colon itself is
    // required and the letter case must match.
    EXPECT_TRUE(IsPong("PsyPong:"));
    EXPECT_TRUE(IsPong("PsyPong: \r\n\r\n"));
    EXPECT_FALSE(IsPong("PsyPong"));
    EXPECT_FALSE(IsPong("psypong:"));
}

TEST(MaskTest, HidesNamedStringValuesAnywhere)
{
    struct Row
    {
        const char* name;
        const char* text;
        const char* masked;
    };
    const Row rows[] = {
        {"request body",
         R"({"Platform":"Epic","AuthTicket":"eg1~secret","EpicAuthTicket":"eg1~secret","EpicAccountID":"abc"})",
         R"({"Platform":"Epic","AuthTicket":"***","EpicAuthTicket":"***","EpicAccountID":"abc"})"},
        {"nested, spaced and escaped",
         R"({"Result": {"PsyToken" : "t\"ok", "sessionid":"s", "SessionIDs":"keep"}})",
         R"({"Result": {"PsyToken" : "***", "sessionid":"***", "SessionIDs":"keep"}})"},
        {"key written with an escape", R"({"Psy\u0054oken":"t"})", R"({"Psy\u0054oken":"***"})"},
        {"value that is no string", R"({"PsyToken":5})", R"({"PsyToken":5})"},
        {"not JSON at all", R"(<html>"PsyToken":"t" and "PsyToken)", R"(<html>"PsyToken":"***" and "PsyToken)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MaskJSONValues(row.text, {"PsyToken", "SessionID", "AuthTicket", "EpicAuthTicket"}), row.masked);
    }
}

TEST(DeadlineTest, EndsByTimeOrCancelAndTellsWhich)
{
    const Deadline timed = Deadline::After(std::chrono::milliseconds(20));
    EXPECT_FALSE(timed.Done());
    // Wait() returns true when the deadline itself has ended, whether by time or by cancellation;
    // Err() then tells which.
    EXPECT_TRUE(timed.Wait());
    ASSERT_TRUE(timed.Err().has_value());
    EXPECT_EQ(timed.Err()->Text(), "context deadline exceeded");
    EXPECT_TRUE(timed.Err()->Is(errc::kDeadline));

    const Deadline parent = Deadline::After(std::chrono::hours(1));
    // Cancellation runs from parent to child and not back. Cancel() can be called on a const
    // object, as here.
    const Deadline child = parent.Child();
    child.Cancel();
    EXPECT_FALSE(parent.Done()) << "cancelling a child leaves the parent running";
    ASSERT_TRUE(child.Done());
    EXPECT_EQ(child.Err()->Text(), "context canceled");
    EXPECT_TRUE(child.Err()->Is(errc::kCanceled));

    const Deadline second = parent.Child();
    // The parent still has an hour left, so the wait below ends in time only if cancelling the
    // parent wakes a thread that waits on its child.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        parent.Cancel();
    });
    EXPECT_TRUE(second.Wait());
    EXPECT_EQ(second.Err()->Text(), "context canceled");

    // A deadline built without arguments has no end of its own, so only the stop token can end
    // this wait.
    const Deadline forever;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(forever.Wait(stop.get_token())) << "a stop request ends the wait, not the deadline";
    EXPECT_FALSE(forever.Err().has_value());
}

} // namespace
} // namespace orbisend::psyclient
