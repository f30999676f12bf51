// Replay downloads (where they go, how large they may be, what a killed run leaves) and the waits a
// service asks for, against local peers and real files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/psyclient/http_client.h"
#include "core/upload/download.h"
#include "core/upload/website.h"
#include "support/fake_http.h"
#include "support/test_locale.h"
#include "support/test_support.h"

namespace orbisend::upload {
namespace {

namespace fs = std::filesystem;
using orbisend::testing::FakeHttpServer;
using orbisend::testing::FakeReply;
using orbisend::testing::ReadFile;
using orbisend::testing::ScopedDirectNetwork;
using orbisend::testing::TempDir;
using orbisend::testing::WriteFile;

// Checks how replay downloads are limited, stored and swept up, and how long the website storage
// waits after a 429 answer. One peer, built here on raw sockets, sends a body far past the cap and
// counts what got out; scripted fake servers give the short answers. The download tests work in a
// temporary folder and look at what is left on disk, its names and its modes. The waiting tests
// swap the real wait for a callback that writes down the requested seconds, so a test reads the
// wait back instead of sitting through it.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Counts direct entries of any kind, not just files. The iterator throws for a missing folder, so
// a count of 0 also says that the folder itself is still there.
size_t EntriesIn(const fs::path& folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

unsigned int ModeOf(const fs::path& path)
{
    struct stat st
    {
    };
    // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type. A
    // failed stat gives 0, which matches neither 0700 nor 0600, so a missing path fails the
    // comparison.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A peer that answers every GET with `head` and then sends zeros until the client hangs up, or until
// `ceiling` bytes, so that a client without a limit ends too (with a file of that size).
class EndlessBodyServer final
{
public:
    // Binds to port 0, which lets the kernel pick a free port, and reads the chosen one back with
    // getsockname. Connections queue from listen() on, so a client may use URL() before the thread
    // has reached its first accept.
    EndlessBodyServer(std::string replyHead, std::uint64_t bodyCeiling)
        : head(std::move(replyHead))
        , ceiling(bodyCeiling)
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::listen(listenFd, 4) != 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // A fatal assertion cannot be used in a constructor, so the failure is recorded and
            // the object stays without a thread, with port 0.
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port = ntohs(addr.sin_port);
        // Started last, when the socket and the reply head are in place, since the thread reads
        // both without a lock.
        thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~EndlessBodyServer()
    {
        // Assigning an empty jthread asks the old one to stop and joins it, so the listening
        // socket is closed after the thread has stopped polling it.
        thread = {};
        if (listenFd >= 0) {
            ::close(listenFd);
        }
    }
    EndlessBodyServer(const EndlessBodyServer&) = delete;
    EndlessBodyServer& operator=(const EndlessBodyServer&) = delete;

    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/r/endless.replay"; }
    // Body bytes the peer accepted so far.
    std::uint64_t Sent() const { return sent; }

private:
    void serve(std::stop_token stop)
    {
        while (!stop.stop_requested()) {
            pollfd p{listenFd, POLLIN, 0};
            // The 20 ms timeout is what lets an idle thread notice the stop request; a timeout and
            // a failed poll both just go round again.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                answer(fd, stop);
                ::close(fd);
            }
        }
    }

    void answer(int fd, std::stop_token stop)
    {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the request head. A GET has no body, so nothing
        // more has to be read before answering.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it
        // SIGPIPE would end the whole test program.
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            return;
        }
        const std::string chunk(64 * 1024, '\0');
        // The ceiling is checked before a send, so the total can pass it by less than one 64 KiB
        // chunk.
        while (!stop.stop_requested() && sent < ceiling) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::uint64_t>(n);
        }
    }

    std::string head;
    std::uint64_t ceiling;
    int listenFd = -1;
    int port = 0;
    // Written by the serving thread while the test reads it through Sent().
    std::atomic<std::uint64_t> sent{0};
    std::jthread thread;
};

class DownloadTest : public ::testing::Test
{
protected:
    ScopedDirectNetwork direct;
    TempDir dir;
};

// A reply without a length can only be stopped by counting the bytes that arrive. The second row
// announces 1099511627776 bytes, which is 1 TiB, and the lower bound on Sent() expects the body to
// be read up to the cap there as well, not refused from the header alone.
TEST_F(DownloadTest, AnEndlessReplyStopsAtTheCapAndLeavesNoFile)
{
    struct Row
    {
        const char* name;
        std::string head;
    };
    const Row rows[] = {
        {"no length, the body ends when the peer closes",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"},
        {"a length far past the cap",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 1099511627776\r\n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Four times the cap: far more than a replay, and still an end for a client without a limit.
        EndlessBodyServer server(row.head, 4 * kMaxReplayBytes);
        const fs::path folder = dir.Path() / "downloads";
        auto file = downloadFile(server.URL(), {}, folder.string());
        // The message reads the kept file, which works because it is built only when the assertion
        // fails, that is when there is a file.
        ASSERT_FALSE(file) << "a " << fs::file_size(file->Path()) << "-byte download was kept";
        EXPECT_TRUE(file.error().Is(psyclient::httperr::kBodyTooLarge)) << file.error().Text();
        // 67108864 is 64 MiB, the cap that applies when no limit is passed.
        EXPECT_EQ(file.error().Text(), "failed to download: response body larger than 67108864 bytes");
        // With a 64 MiB cap the bound is 96 MiB, well short of the 256 MiB ceiling that a client
        // without a limit would reach.
        EXPECT_EQ(EntriesIn(folder), 0u) << "the partial file is removed";
        // What the peer got rid of: the cap, plus what the sockets' buffers took in.
        EXPECT_LT(server.Sent(), kMaxReplayBytes + 32 * kMiB);
        EXPECT_GE(server.Sent(), kMaxReplayBytes);
    }
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
TEST_F(DownloadTest, ABodyUpToTheLimitIsKept)
{
    FakeHttpServer server;
    const std::string body(1000, 'r');
    server.Override(
        "GET", "/r/1.replay", FakeReply{.status = 200, .body = body, .contentType = "application/octet-stream"});
    const fs::path folder = dir.Path() / "downloads";
    struct Row
    {
        std::uint64_t limit;
        bool kept;
    };
    // The file kept in the first row goes away with `file` at the end of its iteration; the empty
    // folder expected in the second row depends on that.
    for (const Row row : {Row{1000, true}, Row{999, false}}) {
        SCOPED_TRACE(row.limit);
        auto file = downloadFile(server.BaseURL() + "/r/1.replay", {}, folder.string(), row.limit);
        ASSERT_EQ(file.has_value(), row.kept) << (file ? std::string() : file.error().Text());
        if (file) {
            EXPECT_EQ(ReadFile(file->Path()), body);
        } else {
            EXPECT_EQ(file.error().Text(), "failed to download: response body larger than 999 bytes");
            EXPECT_EQ(EntriesIn(folder), 0u);
        }
    }
}

// Three folder levels are missing here, and the download creates them. The last one must be closed
// to other users, and the file name must be one that the sweep for leftovers recognises, or a file
// left by a killed run would stay.
TEST_F(DownloadTest, TheDownloadFolderIsMadeOwnerOnly)
{
    FakeHttpServer server;
    server.Override(
        "GET", "/r/1.replay", FakeReply{.status = 200, .body = "bytes", .contentType = "application/octet-stream"});
    const fs::path folder = dir.Path() / "cache" / "orbisend" / "downloads";
    auto file = downloadFile(server.BaseURL() + "/r/1.replay", {}, folder.string());
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(fs::path(file->Path()).parent_path(), folder);
    EXPECT_TRUE(IsReplayDownloadName(fs::path(file->Path()).filename().string())) << file->Path();
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(file->Path()), 0600u);
}

// A leftover is recognised by its whole name: `replay-`, six letters or digits, `.replay`. Names
// that are off by one character, or carry a suffix or a prefix, must survive with their content.
TEST_F(DownloadTest, TheStartSweepRemovesOnlyLeftoverDownloads)
{
    const fs::path folder = dir.Path() / "downloads";
    const std::vector<std::string> leftovers = {"replay-Ab12Cd.replay", "replay-000000.replay", "replay-zZzZzZ.replay"};
    const std::vector<std::string> others = {
        "replay-Ab12C.replay",   // five random characters
        "replay-Ab12Cde.replay", // seven
        "replay-Ab-2Cd.replay",  // not a letter or digit
        "replay-Ab12Cd.replay.keep",
        "Xreplay-Ab12Cd.replay",
        "notes.txt",
    };
    for (const auto& name : leftovers) {
        WriteFile(folder / name, "old");
    }
    for (const auto& name : others) {
        WriteFile(folder / name, "keep");
    }
    // A folder with a matching name stays. The link also has a matching name but leads to
    // notes.txt, so the sweep has to remove the link and not its target; the content check below
    // covers notes.txt.
    fs::create_directories(folder / "replay-Fo1der.replay");
    fs::create_symlink(folder / "notes.txt", folder / "replay-L1nk00.replay");

    EXPECT_EQ(RemoveLeftoverDownloads(folder.string()), leftovers.size() + 1) << "the link itself goes too";
    for (const auto& name : leftovers) {
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    for (const auto& name : others) {
        EXPECT_EQ(ReadFile(folder / name), "keep") << name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "replay-Fo1der.replay"));
    // A folder that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(RemoveLeftoverDownloads((dir.Path() / "missing").string()), 0u);
}

// ---- the waits a service asks for ----

class RetryAfterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteFile(source, "replay bytes");
        // Records the wait and returns at once, so even a wait until the year 2100 would cost the
        // test no time.
        options.waitBeforeRetry = [this](std::chrono::seconds s) {
            waits.push_back(s);
            return true;
        };
    }

    // The base URL ends in /api and the replay path is /v2/upload, so posts arrive at
    // /api/v2/upload, the path that waitFor() scripts.
    config::StoragePtr Web() const
    {
        config::StorageConfig c;
        c.Name = "Service";
        c.SendReplay = true;
        c.ReplayPath = "/v2/upload";
        c.TemplateName = "{PLAYER}";
        c.URL = server.BaseURL() + "/api";
        c.StorageType = config::StorageTypeWebsite;
        return std::make_shared<const config::StorageConfig>(c);
    }

    // The wait the service's first answer, a 429 with `retryAfter`, brings about.
    std::chrono::seconds waitFor(const std::string& retryAfter)
    {
        waits.clear();
        int calls = 0;
        // The handler counts through a reference to a local, so it is good only while this call
        // lasts; the next call replaces it. The first POST gets the 429 and later ones a 201,
        // hence exactly one wait.
        server.Override("POST", "/api/v2/upload", [&calls, retryAfter](const orbisend::testing::RecordedRequest&) {
            return ++calls == 1 ? FakeReply{.status = 429, .body = "slow", .headers = {{"Retry-After", retryAfter}}}
                                : FakeReply{.status = 201};
        });
        Website web(Web(), options);
        ReplayUpload replay;
        replay.PlayerName = "Bob";
        const auto stored = web.UploadReplay(source.string(), replay);
        EXPECT_TRUE(stored) << stored.error().Text();
        EXPECT_EQ(waits.size(), 1u);
        // No expected wait equals -1, so a missing wait shows up as a mismatch instead of a read
        // from an empty vector.
        return waits.empty() ? std::chrono::seconds(-1) : waits.front();
    }

    ScopedDirectNetwork direct;
    TempDir dir;
    // Built from `dir`, so it has to stay declared after it.
    fs::path source = dir.Path() / "src.replay";
    // Before the server: building the locale changes the environment for a moment.
    orbisend::testing::ScopedTimeLocale german{dir.Path() / "locales", "de_DE"};
    FakeHttpServer server;
    StorageOptions options;
    std::vector<std::chrono::seconds> waits;
};

// An HTTP date is English whatever the user's language: a desktop in German must read it as it is.
TEST_F(RetryAfterTest, ADateIsReadTheSameInEveryLanguage)
{
    // Days that German abbreviates as a prefix of the English name (Mo, Fr, Sa), and one it does not.
    const std::vector<std::string> pastDates = {"Mon, 04 Mar 2024 10:00:00 GMT",
                                                "Fri, 01 Mar 2024 10:00:00 GMT",
                                                "Sat, 02 Mar 2024 10:00:00 GMT",
                                                "Wed, 21 Oct 2015 07:28:00 GMT"};
    const std::string farFuture = "Fri, 01 Jan 2100 00:00:00 GMT";
    if (!german.Active()) {
        std::cerr << "note: no German locale could be built (" << german.Why()
                  << "); the dates are read in the current locale only\n";
    }
    for (const std::string& date : pastDates) {
        SCOPED_TRACE(date);
        EXPECT_EQ(waitFor(date), std::chrono::seconds(0)) << "a date gone by asks for no wait";
    }
    // The date is cut down to maxRetryAfter. Below it, a text that is neither a date nor a number
    // falls back to defaultRetryAfter, and a bare number counts as seconds.
    EXPECT_EQ(waitFor(farFuture), options.maxRetryAfter) << "a date far ahead waits the longest wait allowed";
    EXPECT_EQ(waitFor("Someday, 01 Jan 2100"), options.defaultRetryAfter);
    EXPECT_EQ(waitFor("7"), std::chrono::seconds(7));
}

} // namespace
} // namespace orbisend::upload
