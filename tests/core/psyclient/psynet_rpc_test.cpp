/*
 * Drives a PsyNet channel against a fake server and checks how requests, replies, events, pings,
 * closing, size limits and TLS trust behave. A test usually opens a channel through the fixture,
 * scripts the fake's handler or pushes raw frames, and then compares what the call returned, what
 * the fake recorded and what the client logged. A frame whose header names a waiting request ends
 * that call; other frames come out of NextEvent. A handler has to be in place before the request
 * it answers. The fake and the client work at their own pace, so checks on recorded or logged
 * effects are often preceded by WaitUntil.
 */
#include <algorithm>
#include <atomic>
#include <optional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/psyclient/psynet_rpc.h"
#include "psynet_test_util.h"
#include "support/test_tls.h"

namespace orbisend::psyclient {
namespace {

using orbisend::testing::FakePsyNet;
using orbisend::testing::PsyChannelRequest;
using testutil::kAccountID;

// Deadline for calls that are expected to be answered or to fail at once. It is generous so that a
// slow machine does not turn a good reply into a timeout; tests about expiry use their own short
// limits.
constexpr auto kLongWait = std::chrono::seconds(30);

// The base class supplies the fake, the log capture and Open(). GoogleTest builds a new fixture
// object for every test, so a handler set in one test does not reach the next.
class PsyNetRPCTest : public testutil::FakePsyNetTest
{
protected:
    // Replies to match-history requests with whatever `frames` builds from the request id.
    void ReplyToHistoryWith(std::function<std::vector<std::string>(const std::string& id)> frames)
    {
        // The handler keeps its own copy of `frames`, so the caller's function object may go away.
        // Whatever `frames` itself captured by reference must still outlive the requests it
        // answers.
        fake->SetHandler(std::string(kServiceMatchHistory),
                         [frames](const PsyChannelRequest& request) { return frames(request.requestID); });
    }

    // An empty list of frames leaves the request received and recorded but unanswered. Tests use
    // this to hold a call in its wait until the channel itself ends.
    void SilenceHistory()
    {
        ReplyToHistoryWith([](const std::string&) { return std::vector<std::string>{}; });
    }

    // Stops at the first empty answer from NextEvent, so an event that arrives later is missed.
    // Callers first wait for a sign that everything they expect has been queued.
    std::vector<Event> DrainEvents(PsyNetRPC& channel)
    {
        std::vector<Event> out;
        while (auto e = channel.NextEvent()) {
            out.push_back(*e);
        }
        return out;
    }
};

TEST_F(PsyNetRPCTest, MatchHistoryOfTheLocalPlayer)
{
    // The sizes and values checked below come from this data file, so the two have to change
    // together.
    fake->SetMatchHistoryResult(nlohmann::json::parse(testutil::ReadTestData("psynet_match_history.json")));
    auto channel = Open();
    ASSERT_NE(channel, nullptr);

    auto history = channel->GetMatchHistory(Deadline::After(kLongWait));
    ASSERT_TRUE(history.has_value()) << history.error().Text();
    ASSERT_EQ(history->size(), 3u);
    EXPECT_EQ((*history)[0].Match.MatchGUID, "7F3A9C2E4B1D4E8F9A0B1C2D3E4F5A6B");
    EXPECT_EQ((*history)[0].Match.Players.size(), 3u);
    EXPECT_EQ((*history)[2].Match.WinningTeam, -1);

    const auto requests = fake->ChannelRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].service, "Matches/GetMatchHistory v1");
    // The caller names no player: the channel fills in its own local player, written as platform,
    // account id and 0 joined by bars. The body is compared as exact text, so a change in spacing
    // or key order fails here too.
    EXPECT_EQ(requests[0].body, R"({"PlayerID":"Epic|)" + std::string(kAccountID) + R"(|0"})");
}

TEST_F(PsyNetRPCTest, ProfilesInTheOrderAsked)
{
    // Only the first of the two players gets a profile. The other must still come back as an
    // entry, offline and with its id, so that result positions match the positions asked for.
    fake->SetProfile("Steam|7|0", {{"PlayerID", "Steam|7|0"}, {"PlayerName", "Kestrel"}, {"PresenceState", "Online"}});
    auto channel = Open();
    ASSERT_NE(channel, nullptr);

    auto profiles = channel->GetProfiles(Deadline::After(kLongWait), {PlayerID("Steam|7|0"), PlayerID("Epic|x|0")});
    ASSERT_TRUE(profiles.has_value()) << profiles.error().Text();
    ASSERT_EQ(profiles->size(), 2u);
    EXPECT_EQ((*profiles)[0].PlayerName, "Kestrel");
    EXPECT_TRUE((*profiles)[0].IsOnline());
    EXPECT_EQ((*profiles)[1].PlayerID, "Epic|x|0");
    EXPECT_FALSE((*profiles)[1].IsOnline());
    // Both ids travel in a single request, in the caller's order.
    EXPECT_EQ(fake->ChannelRequests().at(0).body, R"({"PlayerIDs":["Steam|7|0","Epic|x|0"]})");
}

// All rows run over one channel, so this also shows that a reply with an error or an unusable
// result leaves the channel fit for the next request.
TEST_F(PsyNetRPCTest, RepliesDecideTheRequestsOutcome)
{
    struct Row
    {
        const char* name;
        // A function and not a finished string, because the request id is known only once the
        // request has arrived.
        std::function<std::string(const std::string& id)> frame;
        // Compared only when `error` is empty; the failing rows carry 0 here without it being
        // checked.
        size_t matches;
        std::string error; // empty: success
    };
    // The braces matter: the outer pair after "Matches" makes an array and the next one its single
    // object, which is why the successful row that uses this value expects one match.
    const nlohmann::json oneMatch = {{"Matches", {{{"ReplayUrl", "u"}, {"Match", {{"MatchGUID", "G"}}}}}}};
    const Row rows[] = {
        {"error object wins over result",
         [&](const std::string& id) {
             // Result and Error are both filled in, so the row fails if the result is looked at
             // first. The expected text joins type and message: "Busy" and "try later" give "Busy:
             // try later".
             return FakePsyNet::ReplyFrame(
                 id,
                 nlohmann::json{{"Result", oneMatch}, {"Error", {{"Type", "Busy"}, {"Message", "try later"}}}}.dump());
         },
         0,
         "Busy: try later"},
        {"header name and value trimmed",
         [&](const std::string& id) {
             // Written by hand to put spaces around the header's name and value. Without trimming
             // both, the id would not match the waiting request and the call would run into its
             // deadline.
             return "  PsyResponseID  :  " + id + "  \r\n\r\n" + nlohmann::json{{"Result", oneMatch}}.dump();
         },
         1,
         ""},
        {"null result is an empty history",
         [](const std::string& id) { return FakePsyNet::ReplyFrame(id, R"({"Result":null,"Error":null})"); },
         0,
         ""},
        {"missing result",
         [](const std::string& id) { return FakePsyNet::ReplyFrame(id, "{}"); },
         0,
         "failed to unmarshal response: unexpected end of JSON input"},
        {"wrong type in result",
         [](const std::string& id) { return FakePsyNet::ReplyFrame(id, R"({"Result":{"Matches":{}}})"); },
         0,
         "failed to unmarshal response: json: cannot unmarshal object into field GetMatchHistoryResponse.Matches of "
         "type list"},
    };
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the previous row's handler. Holding `row` by reference works because the table
        // outlives the loop and the call below finishes before the next row begins.
        ReplyToHistoryWith([&row](const std::string& id) { return std::vector<std::string>{row.frame(id)}; });
        auto history = channel->GetMatchHistory(Deadline::After(kLongWait));
        if (row.error.empty()) {
            ASSERT_TRUE(history.has_value()) << history.error().Text();
            EXPECT_EQ(history->size(), row.matches);
        } else {
            ASSERT_FALSE(history.has_value());
            EXPECT_EQ(history.error().Text(), row.error);
        }
    }
}

// The id stands in the JSON body and not in the header. Matching goes by the header alone, so the
// request stays unanswered and the frame is handed on as an event.
TEST_F(PsyNetRPCTest, ReplyWithoutResponseIdHeaderBecomesAnEvent)
{
    std::string sent;
    // `sent` is filled in while the request is being handled and read after the event has come
    // back, which cannot happen before the handler has returned the frame.
    ReplyToHistoryWith([&sent](const std::string& id) {
        sent = "PsyTime: 1\r\n\r\n{\"PsyResponseID\":\"" + id + "\",\"Result\":{\"Matches\":[]}}";
        return std::vector<std::string>{sent};
    });
    auto channel = Open();
    ASSERT_NE(channel, nullptr);

    // This call is meant to expire, so its limit is short; the error must be the deadline's and
    // not a parsing one.
    auto history = channel->GetMatchHistory(Deadline::After(std::chrono::milliseconds(300)));
    ASSERT_FALSE(history.has_value());
    EXPECT_EQ(history.error().Text(), "context deadline exceeded");
    auto event = channel->NextEvent(std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, (Event{EventMessage, sent}));
}

TEST_F(PsyNetRPCTest, UnsolicitedMessagesBecomeEvents)
{
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    // Four kinds of frame that answer nobody: a service message, a reply to an id no call is
    // waiting for, text without the blank line that ends the header, and a payload that is not
    // JSON.
    const std::vector<std::string> pushed = {
        "PsyService: Presence/Changed v1\r\n\r\n{\"Players\":[]}",
        "PsyResponseID: PsyNetMessage_X_99\r\n\r\n{\"Result\":{}}",
        "PsyPong",
        "PsyResponseID: PsyNetMessage_X_98\r\n\r\nnot json",
    };
    for (const std::string& text : pushed) {
        fake->Push(text);
    }
    std::vector<Event> events;
    // One wait per frame, since the frames may still be on their way. Comparing by index
    // afterwards also checks that events keep the order in which they were pushed.
    for (size_t i = 0; i < pushed.size(); ++i) {
        auto event = channel->NextEvent(std::chrono::seconds(5));
        ASSERT_TRUE(event.has_value());
        events.push_back(*event);
    }
    for (size_t i = 0; i < pushed.size(); ++i) {
        EXPECT_EQ(events[i], (Event{EventMessage, pushed[i]}));
    }
    // Only the last two frames fail to parse. "PsyPong" lacks the delimiter and gives the first
    // line; "not json" has it, gets as far as the JSON parser and gives the second.
    const auto parseErrors = log.Lines("msg=\"failed to parse psynet message\"");
    ASSERT_EQ(parseErrors.size(), 2u);
    EXPECT_THAT(parseErrors[0], ::testing::HasSubstr("level=ERROR"));
    EXPECT_THAT(parseErrors[0], ::testing::HasSubstr("err=\"message does not contain expected delimiter\""));
    EXPECT_THAT(parseErrors[1], ::testing::HasSubstr("failed to parse json payload: "));
    // A frame that cannot be parsed is logged and passed on; it does not end the channel.
    EXPECT_TRUE(channel->IsConnected());
}

TEST_F(PsyNetRPCTest, RequestAfterCloseFailsAndCloseHappensOnce)
{
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->Close().has_value());
    EXPECT_FALSE(channel->IsConnected());
    // Closing again succeeds but must have no further effect: below, the fake sees one close code
    // and the event queue holds one closed event.
    EXPECT_TRUE(channel->Close().has_value());

    auto history = channel->GetMatchHistory(Deadline::After(kLongWait));
    ASSERT_FALSE(history.has_value());
    EXPECT_EQ(history.error().Text(),
              "failed to send async request for service: Matches/GetMatchHistory v1, err: websocket connection not "
              "established");
    // An empty list of players is no shortcut to an empty result: the call still tries to send and
    // reports the missing connection.
    auto profiles = channel->GetProfiles(Deadline::After(kLongWait), {});
    ASSERT_FALSE(profiles.has_value());
    EXPECT_EQ(profiles.error().Text(),
              "failed to send async request for service: Players/GetProfile v1, err: websocket connection not "
              "established");

    // The close frame reaches the fake some time after Close() returns, so wait for its record.
    // 1000 is the WebSocket code for a normal closure.
    ASSERT_TRUE(fake->WaitUntil([&] { return fake->CloseCodes().size() == 1; }));
    EXPECT_EQ(fake->CloseCodes(), std::vector<int>{1000});
    EXPECT_EQ(DrainEvents(*channel), std::vector<Event>{(Event{EventClosed, ""})});
    EXPECT_TRUE(fake->ChannelRequests().empty());
    // Closing ends the reader's pending read: once, and as the normal end it is, not as an error.
    channel.reset();
    EXPECT_EQ(log.Lines("level=DEBUG msg=\"websocket closed\"").size(), 1u);
    EXPECT_TRUE(log.Lines("level=ERROR").empty());
}

TEST_F(PsyNetRPCTest, AnsweredPingsKeepTheChannelOpen)
{
    // The two times are far apart on purpose: pings come fast enough to see several, while a slow
    // machine has five seconds to deliver a pong before the channel would be closed.
    auto channel = Open({.pingInterval = std::chrono::milliseconds(20), .pongTimeout = std::chrono::seconds(5)});
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(fake->WaitUntil([&] { return fake->Pings() >= 3; }));
    EXPECT_TRUE(channel->IsConnected());
    // Two and not three: the pong to the third ping may still be on its way when the fake has
    // recorded that ping.
    EXPECT_GE(log.Lines("msg=\"received pong\"").size(), 2u);
    EXPECT_TRUE(log.Lines("pong timeout reached").empty());
}

TEST_F(PsyNetRPCTest, MissingPongClosesTheChannelAndReleasesTheWaitingRequest)
{
    // Set before the channel opens, so that even the first ping goes unanswered.
    fake->SetAnswerPings(false);
    SilenceHistory();
    auto channel =
        Open({.pingInterval = std::chrono::milliseconds(500), .pongTimeout = std::chrono::milliseconds(200)});
    ASSERT_NE(channel, nullptr);

    // The request would wait for its deadline; the closing channel must end it long before.
    auto history = channel->GetMatchHistory(Deadline::After(std::chrono::hours(1)));
    ASSERT_FALSE(history.has_value());
    EXPECT_EQ(history.error().Text(), "websocket connection closed before the response arrived");
    EXPECT_FALSE(channel->IsConnected());
    // The times allow for one ping: it is sent after about 500 ms and its pong is overdue at about
    // 700 ms, before a second ping would be due at 1000 ms.
    EXPECT_EQ(fake->Pings(), 1u);
    EXPECT_EQ(log.Lines("level=ERROR msg=\"pong timeout reached\"").size(), 1u);
    // The client gives up on the peer but still sends a normal close, which the fake can record
    // because it withholds only its pongs and replies.
    ASSERT_TRUE(fake->WaitUntil([&] { return fake->CloseCodes().size() == 1; }));
    EXPECT_EQ(fake->CloseCodes(), std::vector<int>{1000});
}

TEST_F(PsyNetRPCTest, LostConnectionReleasesTheWaitingRequest)
{
    SilenceHistory();
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    // The call blocks until the channel ends, so it runs on a thread of its own while this one
    // cuts the connection.
    auto waiting = std::async(std::launch::async,
                              [&] { return channel->GetMatchHistory(Deadline::After(std::chrono::hours(1))); });
    // The drop must hit a request that is already out. Without this wait the connection could be
    // gone before the send, and the call would fail with a different error.
    ASSERT_TRUE(fake->WaitUntil([&] { return fake->ChannelRequests().size() == 1; }));
    fake->DropConnections();

    auto history = waiting.get();
    ASSERT_FALSE(history.has_value());
    EXPECT_EQ(history.error().Text(), "websocket connection closed before the response arrived");
    EXPECT_FALSE(channel->IsConnected());
    // A lost connection is logged as an error, once, unlike a close the client asked for.
    EXPECT_EQ(log.Lines("level=ERROR msg=\"failed to read websocket message\"").size(), 1u);
}

TEST_F(PsyNetRPCTest, ThirtyThirdEventIsDroppedWithWarning)
{
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    // Nothing is read while these arrive, so events 1 to 32 fill the queue and the 33rd finds no
    // room.
    for (int i = 1; i <= 33; ++i) {
        fake->Push("PsyEvent: " + std::to_string(i) + "\r\n\r\n{}");
    }
    ASSERT_TRUE(fake->WaitUntil([&] { return log.Contains("event channel is full"); }));

    const auto warnings = log.Lines("msg=\"event channel is full, dropping event\"");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("level=WARN"));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("type=1"));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("PsyEvent: 33"));
    // Read only after the warning has been logged. Taking events earlier would make room, and the
    // 33rd would be kept.
    const auto events = DrainEvents(*channel);
    ASSERT_EQ(events.size(), kEventQueueCapacity);
    EXPECT_EQ(events.front().Content, "PsyEvent: 1\r\n\r\n{}");
    // The newcomer is dropped and not the oldest entry, so the queue still starts at 1 and ends at
    // 32.
    EXPECT_EQ(events.back().Content, "PsyEvent: 32\r\n\r\n{}");
}

// What the peer sends is bounded: a message over the limit ends the channel instead of growing memory,
// a deeply nested one is refused while parsing, and what the log keeps of outside text is cut.
TEST_F(PsyNetRPCTest, HostileMessagesAreBoundedRefusedAndCutInTheLog)
{
    auto channel = Open();
    ASSERT_NE(channel, nullptr);

    // The header ends properly, so the payload does reach the JSON parser. Its 100000 levels are
    // far beyond the limit of 64 and must be refused without exhausting the stack.
    const std::string deep = "PsyResponse: x\r\n\r\n" + std::string(100000, '[') + std::string(100000, ']');
    fake->Push(deep);
    const std::string unparsable = "PsyResponse: y\r\n\r\n{" + std::string(5000, 'z');
    fake->Push(unparsable);
    ASSERT_TRUE(fake->WaitUntil([&] { return log.Lines("msg=\"failed to parse psynet message\"").size() == 2; }));
    for (const std::string& line : log.Lines("msg=\"failed to parse psynet message\"")) {
        // Twice the limit leaves room for the line's fixed parts next to the cut text, yet is far
        // below the size of the deep message.
        EXPECT_LT(line.size(), 2 * log::kMaxOutsideText);
        EXPECT_THAT(line, ::testing::HasSubstr("bytes cut)"));
    }
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("JSON nested deeper than 64 levels"));
    // A message that is not a reply is handed on as an event, whole, as every unknown message is.
    std::vector<Event> handedOn;
    // `handedOn` lives outside the condition because NextEvent removes what it returns: an event
    // taken in one poll must still be counted in the next.
    ASSERT_TRUE(fake->WaitUntil([&] {
        while (auto e = channel->NextEvent()) {
            handedOn.push_back(*e);
        }
        return handedOn.size() == 2;
    }));
    EXPECT_EQ(handedOn[0].Content, deep);
    EXPECT_EQ(handedOn[1].Content, unparsable);
    EXPECT_TRUE(channel->IsConnected());

    // Exactly the limit still arrives (as an event); one byte more closes the channel.
    const std::string head = "PsyEvent: big\r\n\r\n";
    // The limit covers the whole message, header included. The head is 17 bytes, so the padding is
    // the limit less 17 and the total is exactly the limit.
    const std::string largest = head + std::string(kMaxWsMessageBytes - head.size(), ' ');
    fake->Push(largest);
    std::optional<Event> event;
    ASSERT_TRUE(fake->WaitUntil([&] {
        event = channel->NextEvent();
        return event.has_value();
    }));
    EXPECT_EQ(event->Content.size(), kMaxWsMessageBytes);
    EXPECT_TRUE(channel->IsConnected());

    fake->Push(largest + " ");
    ASSERT_TRUE(fake->WaitUntil([&] { return !channel->IsConnected(); }));
    EXPECT_EQ(log.Lines("msg=\"failed to read websocket message\"").size(), 1u);
}

// The fake's wait must see a condition that is met outside the fake, such as a line the client logs
// after the fake's last record.
TEST_F(PsyNetRPCTest, FakeWaitNoticesConditionsMetOutsideTheFake)
{
    std::atomic<bool> flag{false};
    // The flag is declared before the thread, so it is still alive when the jthread joins at the
    // end of the test.
    std::jthread setter([&] {
        // Met while the wait is under way (the pause only places it there) and without the fake recording
        // anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag = true;
    });
    EXPECT_TRUE(fake->WaitUntil([&] { return flag.load(); }, std::chrono::seconds(5)));
    // A condition that is never met must give false once the limit is over, so that a failing test
    // ends instead of hanging.
    EXPECT_FALSE(fake->WaitUntil([] { return false; }, std::chrono::milliseconds(50)));
}

TEST_F(PsyNetRPCTest, RequestEndsWithItsDeadlineAndALateReplyBecomesAnEvent)
{
    struct Row
    {
        const char* name;
        bool timeLimit; // else the caller cancels
        const char* error;
        std::string_view code;
    };
    const Row rows[] = {
        {"time limit", true, "context deadline exceeded", errc::kDeadline},
        {"cancelled by the caller", false, "context canceled", errc::kCanceled},
    };
    // Guards `lastID`, which the handler writes while a request is served and the test reads
    // afterwards.
    std::mutex idMu;
    std::string lastID;
    // Notes the id and sends no frame, so the call can end only through its deadline and a late
    // reply can be built from the id.
    ReplyToHistoryWith([&](const std::string& id) {
        std::lock_guard lock(idMu);
        lastID = id;
        return std::vector<std::string>{};
    });
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A default Deadline has no time limit here, so in the second row the wait ends through
        // Cancel() alone.
        const Deadline deadline = row.timeLimit ? Deadline::After(std::chrono::milliseconds(200)) : Deadline();
        std::jthread canceller;
        if (!row.timeLimit) {
            // The thread holds a copy of the deadline, and cancelling it must end the call that
            // waits on the original. The pause gives the call time to start waiting.
            canceller = std::jthread([deadline] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                deadline.Cancel();
            });
        }
        auto history = channel->GetMatchHistory(deadline);
        ASSERT_FALSE(history.has_value());
        EXPECT_EQ(history.error().Text(), row.error);
        EXPECT_TRUE(history.error().Is(row.code));

        std::string late;
        {
            std::lock_guard lock(idMu);
            // By now the call has returned and its id is no longer awaited, so even a well-formed
            // reply to it must come out as an event.
            late = FakePsyNet::ResultFrame(lastID, {{"Matches", nlohmann::json::array()}});
        }
        fake->Push(late);
        auto event = channel->NextEvent(std::chrono::seconds(5));
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(*event, (Event{EventMessage, late}));
    }
    EXPECT_TRUE(channel->IsConnected());
}

TEST_F(PsyNetRPCTest, ConcurrentRequestsEachGetTheirOwnReply)
{
    // Hold the replies until all four requests are in, then answer them newest first.
    constexpr size_t kRequests = 4;
    // Guards `held`, which grows as the four requests reach the handler.
    std::mutex heldMu;
    std::vector<std::string> held;
    fake->SetHandler(std::string(kServiceProfile), [&](const PsyChannelRequest& request) {
        std::lock_guard lock(heldMu);
        // The reply echoes the requested id as the player's name, so each caller can tell its own
        // reply from another's.
        const auto ids = nlohmann::json::parse(request.body)["PlayerIDs"];
        held.push_back(FakePsyNet::ResultFrame(request.requestID,
                                               {{"PlayerData", {{{"PlayerID", ids[0]}, {"PlayerName", ids[0]}}}}}));
        // The first three requests get nothing yet. The fourth releases all four replies in
        // reverse order, so a client that paired replies with requests by order of arrival would
        // mix them up.
        if (held.size() < kRequests) {
            return std::vector<std::string>{};
        }
        return std::vector<std::string>(held.rbegin(), held.rend());
    });
    auto channel = Open();
    ASSERT_NE(channel, nullptr);

    std::vector<std::future<Result<std::vector<PlayerData>>>> results;
    for (size_t i = 0; i < kRequests; ++i) {
        // `i` is copied because the loop changes it while the threads run; the channel is shared
        // on purpose.
        results.push_back(std::async(std::launch::async, [&channel, i] {
            return channel->GetProfiles(Deadline::After(kLongWait), {PlayerID("Epic|" + std::to_string(i) + "|0")});
        }));
    }
    for (size_t i = 0; i < kRequests; ++i) {
        auto profiles = results[i].get();
        ASSERT_TRUE(profiles.has_value()) << profiles.error().Text();
        ASSERT_EQ(profiles->size(), 1u);
        EXPECT_EQ((*profiles)[0].PlayerName, "Epic|" + std::to_string(i) + "|0");
    }
    std::vector<std::string> ids;
    for (const auto& request : fake->ChannelRequests()) {
        ids.push_back(request.requestID);
    }
    // The threads race for their numbers, so the order of arrival varies and is sorted away.
    // Sorting as text suits single digits; with ten requests "X_10" would come before "X_2".
    // Numbering starts at 1 because the authentication call has used 0.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(
        ids,
        (std::vector<std::string>{"PsyNetMessage_X_1", "PsyNetMessage_X_2", "PsyNetMessage_X_3", "PsyNetMessage_X_4"}));
}

} // namespace
} // namespace orbisend::psyclient

namespace orbisend::psyclient {
namespace {

// The channel over wss:// against a server whose certificate comes from a throw-away CA.
TEST_F(PsyNetRPCTest, SecureChannelTrustsOnlyTheConfiguredCaAndHost)
{
    const auto& tls = orbisend::testing::SharedTestTls();
    struct Row
    {
        const char* name;
        std::string cert;
        std::string key;
        bool trusted;
    };
    const Row rows[] = {
        {"certificate from the trusted CA", tls.serverCert, tls.serverKey, true},
        {"certificate from an unknown CA", tls.untrustedServerCert, tls.untrustedServerKey, false},
        {"certificate for another host", tls.wrongHostServerCert, tls.wrongHostServerKey, false},
    };
    // OpenSSL reads this variable to find its trusted CAs, so it has to be set before the client
    // makes its TLS connection. All rows trust the same CA, and just the server's identity
    // changes.
    orbisend::testing::ScopedEnv caBundle("SSL_CERT_FILE", tls.caCert);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fake for each row starts with empty records, so the counts of upgrades and close
        // codes below concern this row alone.
        fake = std::make_unique<FakePsyNet>(orbisend::testing::FakeTlsIdentity{row.cert, row.key});
        ASSERT_THAT(fake->ChannelURL(), ::testing::StartsWith("wss://localhost:"));
        PsyNet psynet(fake->Settings(), {}, log.logger);
        auto channel = psynet.AuthPlayer(testutil::kTicket, kAccountID, "");
        if (!row.trusted) {
            ASSERT_FALSE(channel.has_value());
            EXPECT_THAT(channel.error().Text(),
                        ::testing::StartsWith("failed to establish websocket: failed to dial websocket: "));
            EXPECT_THAT(channel.error().Text(), ::testing::HasSubstr("certificate verify failed"));
            // The client breaks off during the TLS handshake, so the upgrade request, with the
            // credentials in it, is never sent.
            EXPECT_TRUE(fake->Upgrades().empty());
            continue;
        }
        ASSERT_TRUE(channel.has_value()) << channel.error().Text();
        auto history = (*channel)->GetMatchHistory(Deadline::After(kLongWait));
        EXPECT_TRUE(history.has_value()) << history.error().Text();
        ASSERT_TRUE((*channel)->Close().has_value());
        // Waits for the close to be recorded before the next row replaces this fake.
        ASSERT_TRUE(fake->WaitUntil([&] { return fake->CloseCodes().size() == 1; }));
        EXPECT_EQ(fake->CloseCodes(), std::vector<int>{1000});
        EXPECT_THAT(fake->Violations(), ::testing::IsEmpty());
    }
}

} // namespace
} // namespace orbisend::psyclient
