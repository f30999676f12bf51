/*
 * Tests the DevTools pipe client against a scripted browser at the other end of a Unix socket
 * pair. Messages in both directions are JSON texts ended by a NUL byte. A script on its own thread
 * reads commands and writes replies, while the test thread blocks in Call until the reply with its
 * id, a stop, a closed target or the deadline ends the wait. Ids start at 1 for each Pipe and rise
 * by one per command, so scripts write the expected id straight into their replies.
 */
#include <functional>
#include <future>
#include <stop_token>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/browser/cdp_pipe.h"

namespace orbisend::cdp {
namespace {

using namespace std::chrono_literals;

// The browser's side of the connection, played by a thread with plain blocking reads and writes.
class FakeBrowser
{
public:
    using Script = std::function<void(FakeBrowser&)>;

    // Both descriptors are in place before the thread starts, since the script may use its end at
    // once. The thread keeps a pointer to this object, which therefore must not be moved.
    explicit FakeBrowser(Script script)
    {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ours = UniqueFd(pair[0]);
        theirs = UniqueFd(pair[1]);
        thread = std::jthread([this, script = std::move(script)] { script(*this); });
    }

    // Gives up ownership of the client's end, so it is meant to be called once, when the Pipe is
    // built.
    UniqueFd TakeConnection() { return std::move(ours); }

    // The next command, as sent (without its NUL).
    std::string ReadRaw()
    {
        // Reading single bytes never swallows the start of the next command. End of stream or an
        // error also ends the loop, so the result may be partial or empty.
        std::string message;
        char c = 0;
        while (::read(theirs.Get(), &c, 1) == 1 && c != '\0') {
            message += c;
        }
        return message;
    }
    // Adds no terminator, which lets a script split one message over several writes.
    void Write(std::string_view bytes)
    {
        EXPECT_EQ(::write(theirs.Get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void Send(std::string_view json)
    {
        Write(json);
        // The length is given explicitly because a string_view made from "\0" alone would be empty
        // and the message would never end.
        Write(std::string_view("\0", 1));
    }
    void Hangup() { theirs.Reset(); }

private:
    UniqueFd ours;
    UniqueFd theirs;
    // Declared last so that it is destroyed first: the join finishes the script before the
    // descriptors it uses are closed.
    std::jthread thread;
};

// A generous limit for waits that should end by themselves; it only keeps a broken test from
// hanging.
Clock::time_point soon() { return Clock::now() + 5s; }

TEST(CdpPipeTest, CommandIsOneEscapedJsonMessageAndItsReplyIsFoundAmongOtherMessages)
{
    // Filled by the script before it sends anything, and read by the test only after the reply has
    // arrived.
    std::string command;
    FakeBrowser browser([&](FakeBrowser& b) {
        command = b.ReadRaw();
        b.Send(R"({"method":"Page.loadEventFired","params":{"timestamp":1},"sessionId":"S1"})");
        // No command has id 99, so this must be passed over, as must the text after it that isn't
        // JSON; neither may end the wait or the connection.
        b.Send(R"({"id":99,"result":{"stale":true}})");
        b.Send("not json at all");
        // One reply written in two pieces, with a lone surrogate a strict reader would reject.
        b.Write(R"({"id":1,"result":{"result":{"type":"string","value":"a\ud800b \ud83d\ude00"}},)");
        b.Write(R"("sessionId":"S1"})");
        b.Write(std::string_view("\0", 1));
    });
    Pipe pipe(browser.TakeConnection());

    auto reply = pipe.Call("Runtime.evaluate", {{"expression", "x<y && z>0"}}, "S1", soon());

    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ((*reply)["result"]["value"], "a\uFFFDb \U0001F600");
    EXPECT_EQ(command,
              R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"x\u003cy \u0026\u0026 z\u003e0"},)"
              R"("sessionId":"S1"})");
    // The event that came before the reply is still there for a waiter.
    EXPECT_TRUE(pipe.WaitForEvent("S1", "Page.loadEventFired", soon()));
}

TEST(CdpPipeTest, AStopEndsTheWaitForAReplyAndTheBrowserCanStillBeToldToClose)
{
    std::promise<void> firstCommandRead;
    std::string closeCommand;
    FakeBrowser browser([&](FakeBrowser& b) {
        b.ReadRaw(); // never answered: the browser is busy or hung
        // Holds back the stop until the command has been read, so that it interrupts the wait for
        // the reply and not the sending.
        firstCommandRead.set_value();
        b.ReadRaw(); // sent after the stop, not awaited either
        closeCommand = b.ReadRaw();
        b.Send(R"({"id":3,"result":{}})");
    });
    Pipe pipe(browser.TakeConnection());
    std::stop_source stop;
    pipe.StopWaitsOn(stop.get_token());
    // Declared after the promise and the stop source it uses, so it is joined before they are
    // destroyed.
    std::jthread stopper([&] {
        firstCommandRead.get_future().wait();
        stop.request_stop();
    });

    // Far longer than the test may run: only the stop can end this wait.
    auto reply = pipe.Call("Runtime.evaluate", {{"expression", "1"}}, "S1", Clock::now() + 60s);

    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(errc::kCanceled)) << reply.error().Text();
    EXPECT_TRUE(pipe.IsConnected());
    // Another wait on the same stopped token ends at once as well.
    EXPECT_TRUE(pipe.Call("Runtime.evaluate", {}, "S1", Clock::now() + 60s).error().Is(errc::kCanceled));

    // An empty token replaces the stopped one; otherwise Browser.close would be canceled like the
    // call above. The canceled second command was still sent and used up id 2, so this one has id
    // 3. Its empty session leaves sessionId out of the message.
    pipe.StopWaitsOn({});
    auto closed = pipe.Call("Browser.close", {}, "", soon());
    EXPECT_TRUE(closed) << closed.error().Text();
    EXPECT_EQ(closeCommand, R"({"id":3,"method":"Browser.close","params":{}})");
}

TEST(CdpPipeTest, GonePageOrBrowserFailsWithTargetClosed)
{
    struct Row
    {
        const char* name;
        FakeBrowser::Script script;
        const char* detail;
    };
    // Each script reads the command first, so the loss hits a Call that is already waiting. The
    // session id sits inside params for Target.detachedFromTarget but at the top level for
    // Inspector.detached, and both must be matched to S1.
    const Row rows[] = {
        {"browser exits",
         [](FakeBrowser& b) {
             b.ReadRaw();
             b.Hangup();
         },
         "the browser ended the connection"},
        {"page detached",
         [](FakeBrowser& b) {
             b.ReadRaw();
             b.Send(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1","targetId":"T"}})");
         },
         "the page was closed"},
        {"page inspector detached",
         [](FakeBrowser& b) {
             b.ReadRaw();
             b.Send(R"({"method":"Inspector.detached","params":{"reason":"Render process gone."},"sessionId":"S1"})");
         },
         "the page was closed"},
        {"session unknown",
         [](FakeBrowser& b) {
             b.ReadRaw();
             b.Send(R"({"id":1,"error":{"code":-32001,"message":"Session with given id not found."}})");
         },
         "the page was closed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeBrowser browser(row.script);
        Pipe pipe(browser.TakeConnection());

        auto reply = pipe.Call("Runtime.evaluate", {{"expression", "1"}}, "S1", soon());
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().Is(kTargetClosed));
        EXPECT_EQ(reply.error().Text(), std::string("target closed: ") + row.detail);
        // Later commands fail at once instead of waiting for a reply that cannot come.
        auto again = pipe.Call("Runtime.evaluate", {{"expression", "1"}}, "S1", Clock::now() + 1h);
        // In all rows but the first the socket is still open, so the Pipe has to remember that the
        // session is gone. With a deadline an hour away, forgetting it would hang the test.
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().Is(kTargetClosed));
    }
}

TEST(CdpPipeTest, OtherFailuresKeepTheirOwnErrors)
{
    {
        SCOPED_TRACE("protocol error");
        FakeBrowser browser([](FakeBrowser& b) {
            b.ReadRaw();
            // Same shape as the unknown-session reply above, but code -32000 is an ordinary
            // refusal: it keeps the browser's message and names the method.
            b.Send(R"({"id":1,"error":{"code":-32000,"message":"Cannot navigate to invalid URL"}})");
        });
        Pipe pipe(browser.TakeConnection());
        auto reply = pipe.Call("Page.navigate", {{"url", "::"}}, "S1", soon());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().Text(), "the browser refused Page.navigate: Cannot navigate to invalid URL");
    }
    {
        SCOPED_TRACE("no reply before the deadline");
        // The script ends after reading, yet its descriptor stays open as long as the FakeBrowser
        // lives, so the wait runs into the deadline and not into a closed connection.
        FakeBrowser browser([](FakeBrowser& b) { b.ReadRaw(); });
        Pipe pipe(browser.TakeConnection());
        auto reply = pipe.Call("Runtime.evaluate", {}, "S1", Clock::now() + 50ms);
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().Is(errc::kDeadline));
        EXPECT_FALSE(reply.error().Is(kTargetClosed));
    }
}

TEST(ReplaceLoneSurrogatesTest, ReplacesOnlyUnpairedHalves)
{
    struct Row
    {
        const char* name;
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"plain", R"({"a":"b"})", R"({"a":"b"})"},
        {"pair kept", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
        {"upper-case pair kept", R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
        {"lone high", R"("a\ud800b")", R"("a\ufffdb")"},
        {"high at end", R"("\ud800")", R"("\ufffd")"},
        {"lone low", R"("\udc00")", R"("\ufffd")"},
        {"high before other escape", R"("\ud800\u0041")", R"("\ufffd\u0041")"},
        {"two highs", R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
        {"escaped backslash is no escape", R"("\\ud800")", R"("\\ud800")"},
        {"ordinary escapes", R"("\u00e9\n\"")", R"("\u00e9\n\"")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReplaceLoneSurrogates(row.in), row.out);
    }
}

} // namespace
} // namespace orbisend::cdp
