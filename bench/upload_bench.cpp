// One upload run of N replays to three storages (a folder and two web services on loopback, no pause
// between stores), with and without the upload history (one SQLite database kept across the rounds, as
// the program keeps it), against curl doing the same transfers: per replay one download to a temporary file,
// one copy into the folder flushed to disk, and two multipart uploads streamed from that file. The two
// alternate for a few rounds and the medians are compared. Then the peak resident memory of a run of 50
// and of 500 replays is measured, each in a child process of its own, so the fake services (which live
// in this process) do not count and each figure starts clean.
//
//   upload_bench [replays-per-round=50] [rounds=7] [replay-KiB=2048]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <httplib.h>

#include "core/config/app_config.h"
#include "core/manager/account_manager.h"
#include "core/upload/history.h"
#include "core/upload/uploader.h"
#include "support/test_support.h"

namespace {

using namespace orbisend;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The most a replay download hands to the socket in one call; a replay of 2048 KiB goes out in at
// least 32 pieces.
constexpr size_t kChunk = 64 * 1024;

// Drops every log line: the run's logging is part of its cost, the terminal is not.
class NullWriter final : public log::Writer
{
public:
    void Write(std::string_view) override {}
};

// ---- the fake services ----

// An HTTP server on 127.0.0.1 that keeps nothing of what it receives: replays are served from one shared
// buffer and uploads are read in chunks and dropped, so the services' memory never grows with a run.
class StreamingServer
{
public:
    StreamingServer()
    {
        // Bound and listening from here on: early connections wait in the backlog until the loop runs.
        port = server.bind_to_any_port("127.0.0.1");
        // The thread works on this object's server through the captured pointer, which is why the
        // class cannot be copied and why the destructor has to wait for the thread.
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~StreamingServer()
    {
        // Stopping makes listen_after_bind return, and only then can the join finish. Destroying a
        // thread that is still joinable would end the program.
        server.stop();
        thread.join();
    }
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

    httplib::Server server;
    int port = 0;
    std::thread thread;
};

// Answers every path below /r/ with the same random bytes, so any number of distinct replay URLs
// costs the memory of one replay.
class ReplayService final : public StreamingServer
{
public:
    explicit ReplayService(size_t replayBytes)
        : bytes(std::make_shared<std::string>(replayBytes, '\0'))
    {
        // Seeded with a constant, so parent runs can be compared: every run serves identical
        // bytes.
        std::mt19937 random(7);
        for (char& c : *bytes) {
            c = static_cast<char>(random());
        }
        server.Get(R"(/r/.*)", [this](const httplib::Request&, httplib::Response& res) {
            // The provider below keeps its own share of the buffer, so the bytes stay alive until
            // the response is done with them.
            const auto body = bytes;
            res.set_content_provider(body->size(),
                                     "application/octet-stream",
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // httplib calls the provider again with a higher offset
                                         // until the whole size is sent, so writing less than the
                                         // requested length is allowed.
                                         return sink.write(body->data() + offset, std::min(length, kChunk));
                                     });
        });
    }

    std::shared_ptr<std::string> bytes;
};

// Takes multipart uploads, counts their bytes without storing them, and accepts only a request
// with exactly one part named "file" and some data. The counters let main check that each run
// really made its uploads.
class UploadService final : public StreamingServer
{
public:
    UploadService()
    {
        server.Post("/upload",
                    [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                        size_t received = 0;
                        int files = 0;
                        if (req.is_multipart_form_data()) {
                            // The first callback runs once at the start of each part, the second
                            // for each piece of data. Returning true asks for more.
                            reader(
                                [&](const httplib::MultipartFormData& part) {
                                    files += part.name == "file" ? 1 : 0;
                                    return true;
                                },
                                [&](const char*, size_t length) {
                                    received += length;
                                    return true;
                                });
                        }
                        // A request that is not multipart skipped the reader, so both values are
                        // still 0 and it is turned down here too.
                        if (files != 1 || received == 0) {
                            res.status = 400;
                            return;
                        }
                        // Counted only past the check above, so a rejected request never makes up
                        // for a missing upload.
                        bytesReceived += received;
                        ++uploads;
                        res.status = 201;
                        res.set_content(R"({"id":"x"})", "application/json");
                    });
    }

    // Atomic because httplib handles requests on several threads while main reads the totals.
    std::atomic<size_t> uploads{0};
    std::atomic<size_t> bytesReceived{0};
};

struct Services
{
    explicit Services(size_t replayBytes)
        : replays(replayBytes)
    {
    }
    ReplayService replays;
    UploadService webA;
    UploadService webB;
};

// ---- the program's run ----

std::vector<psyclient::MatchEntry> History(const std::string& replayBase, const std::string& tag, int count)
{
    std::vector<psyclient::MatchEntry> out;
    for (int i = 0; i < count; ++i) {
        psyclient::MatchEntry e;
        // The tag keeps replays of different runs apart: "run3" gives "run3-0", "run3-1" and so
        // on, each with a URL of its own.
        e.Match.MatchGUID = tag + "-" + std::to_string(i);
        e.ReplayUrl = replayBase + "/r/" + e.Match.MatchGUID + ".replay";
        // Newest first, ten minutes apart, so every entry has its own start time.
        e.Match.RecordStartTimestamp = 1'700'000'000 - i * 600;
        e.Match.Playlist = 11;
        e.Match.WinningTeam = -1;
        out.push_back(std::move(e));
    }
    return out;
}

// Describes one web service as a storage: where to send, the name template and the token. Both web
// storages differ only in name and address.
config::StoragePtr WebStorage(const std::string& name, const std::string& url)
{
    config::StorageConfig c;
    c.Name = name;
    c.SendReplay = true;
    c.URL = url;
    c.ReplayPath = "/upload";
    c.TemplateName = "{YEAR}-{MONTH}-{DAY} {PLAYER} #{NUM}";
    c.StorageType = config::StorageTypeWebsite;
    c.NeedToken = true;
    c.Token = "bench-token";
    return std::make_shared<const config::StorageConfig>(c);
}

// Everything one uploader needs, in a folder of its own. The folder storage writes every replay under
// the same name (replacing the previous one), so the disk holds one replay however long the run.
class ProgramSide
{
public:
    ProgramSide(const std::string& replayBase, const std::string& webA, const std::string& webB)
    {
        fs::create_directories(dir / "cache");
        fs::create_directories(dir / "tmp");
        appConfig = config::NewAppConfig({
            .Paths = shell::MakeFixedPaths(dir / "cache", dir / "config"),
            .HomeFolder = dir / "home",
            .Services = {},
            .BootWaitPasses = 0,
            .BootWaitInterval = std::chrono::milliseconds(0),
        });
        // Drops the UI jobs instead of running them, as there is no window to update.
        manager = manager::NewAccountManager(*appConfig, {.uiQueue = [](std::function<void()>) {}});
        account = std::make_shared<accounts::Account>();
        account->Player = std::make_unique<accounts::Player>();
        account->Player->PlayerName = "Bench";
        account->Player->PlayerID = psyclient::PlayerID("Epic|bench|0");
        appConfig->AccountSettings.Update([this](config::AccountMapConfig& map) { map[0] = account; });

        config::StorageConfig folder;
        folder.Name = "Folder";
        folder.SendReplay = true;
        folder.ReplayPath = dir / "folder";
        folder.TemplateName = "{PLAYER}";
        folder.StorageType = config::StorageTypeFileSystem;
        appConfig->StorageSettings.Store({std::make_shared<const config::StorageConfig>(folder),
                                          WebStorage("WebA", webA),
                                          WebStorage("WebB", webB)});
        replayUrlBase = replayBase;
    }

    // One whole run over `count` replays never seen before; returns its wall time. With the history,
    // every store is recorded in the database the earlier runs with it wrote too.
    std::chrono::duration<double, std::milli> Run(int count, bool withHistory = false)
    {
        // The counter goes up with every run, with or without history, so a replay recorded in the
        // database by an earlier run cannot turn up again and be taken as done.
        account->Player->MatchHistory = History(replayUrlBase, "run" + std::to_string(runs++), count);
        upload::UploaderOptions options;
        options.uiQueue = [](std::function<void()>) {};
        options.pauseAfterStore = std::chrono::milliseconds(0);
        options.tempFolder = dir / "tmp";
        if (withHistory) {
            // Opened by the first run that asks for it and then kept. In main that is an
            // unmeasured run, so creating the database is not part of the figures.
            if (!history) {
                history = upload::UploadHistory::Open(dir.Path() / "cache" / "history.db");
            }
            options.history = history;
        }
        auto uploader = upload::NewUploader(*appConfig, *manager, options);
        // The uploader is built before the clock starts; the time covers the run up to the return
        // of Wait.
        const auto start = Clock::now();
        uploader->Run();
        uploader->Wait();
        return Clock::now() - start;
    }

    std::string Folder() const { return dir / "folder"; }
    std::string TempFolder() const { return dir / "tmp"; }

private:
    // Declared first and so destroyed last: the config, the manager and the open database are gone
    // before the folder they use is removed.
    testing::TempDir dir;
    std::unique_ptr<config::AppConfig> appConfig;
    std::unique_ptr<manager::AccountManager> manager;
    manager::AccountPtr account;
    std::string replayUrlBase;
    std::shared_ptr<upload::UploadHistory> history;
    int runs = 0;
};

// ---- curl doing the same transfers ----

size_t WriteToFd(char* data, size_t size, size_t count, void* user)
{
    const int fd = *static_cast<int*>(user);
    size_t done = 0;
    // write may take only part of the data, so it is repeated from where it stopped.
    while (done < size * count) {
        const ssize_t n = ::write(fd, data + done, size * count - done);
        if (n <= 0) {
            // Returning less than it was given tells libcurl that the data could not be stored,
            // and the transfer ends with an error.
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// Collects the reply. Without a write callback libcurl would print it to stdout, in the middle of
// the results.
size_t WriteToString(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

bool CurlDownload(const std::string& url, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    CURL* easy = curl_easy_init();
    // libcurl passes this address to WriteToFd on each call, so the variable has to live until the
    // transfer is over.
    int target = fd;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFd);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
    long status = 0;
    // A finished transfer is not yet a success: curl_easy_perform also returns CURLE_OK for a 404,
    // so the status is checked on its own.
    const bool ok = curl_easy_perform(easy) == CURLE_OK
                    && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_easy_cleanup(easy);
    ::close(fd);
    return ok;
}

bool CurlUpload(const std::string& url, const std::string& path, const std::string& name)
{
    CURL* easy = curl_easy_init();
    curl_mime* mime = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    // Only the path is given, so libcurl reads the file while sending and never holds it whole.
    // This call also sets the part's file name from the path, which is why the wanted name is set
    // after it.
    curl_mime_filedata(part, path.c_str());
    curl_mime_filename(part, name.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: bench-token");
    // No "Expect: 100-continue" round trip before the body, as the program's client sends none either.
    headers = curl_slist_append(headers, "Expect:");
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToString);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    const bool ok = curl_easy_perform(easy) == CURLE_OK
                    && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 201;
    // The handle goes first, as it still points to the form and the header list; those two are
    // freed once nothing uses them.
    curl_easy_cleanup(easy);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    return ok;
}

// The copy a folder storage makes: the whole file, flushed to disk.
bool CopyAndSync(const std::string& from, const std::string& to)
{
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
        return false;
    }
    // copy_file leaves no descriptor behind, so the copy is opened again. fsync writes out the
    // file's data whichever descriptor it was written through.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Handles the replays strictly one after another: download, copy, then the two uploads from the
// same temporary file. Returns the wall time of the whole loop.
std::chrono::duration<double, std::milli>
CurlRun(const Services& services, const std::string& tempFolder, const std::string& folder, int count, int round)
{
    fs::create_directories(folder);
    const auto start = Clock::now();
    for (const auto& entry : History(services.replays.BaseURL(), "curl" + std::to_string(round), count)) {
        const std::string temp = tempFolder + "/" + entry.Match.MatchGUID + ".replay";
        const std::string name = entry.Match.MatchGUID + ".replay";
        // The chain stops at the first step that fails. The temporary file is deleted in either
        // case, before the result is looked at.
        const bool ok = CurlDownload(entry.ReplayUrl, temp) && CopyAndSync(temp, folder + "/Bench.replay")
                        && CurlUpload(services.webA.BaseURL() + "/upload", temp, name)
                        && CurlUpload(services.webB.BaseURL() + "/upload", temp, name);
        ::unlink(temp.c_str());
        if (!ok) {
            std::fprintf(stderr, "curl transfer failed for %s\n", entry.ReplayUrl.c_str());
            // A run with a failed transfer did less work and would give too short a time, so the
            // benchmark ends instead of reporting it.
            std::exit(1);
        }
    }
    return Clock::now() - start;
}

// ---- memory ----

long PeakRssKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives this in KiB. It is the highest value since the process started and never goes
    // down, so each run to be measured needs a fresh process.
    return usage.ru_maxrss;
}

// Reads the present resident size from the VmRSS line, or returns -1 if the file cannot be opened
// or has no such line.
long CurrentRssKiB()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            // strtol skips the blanks before the number and stops at the unit, so "VmRSS:   5120
            // kB" gives 5120.
            kib = std::strtol(line + 6, nullptr, 10);
        }
    }
    std::fclose(status);
    return kib;
}

// Child mode: one run of `count` replays; prints "<RSS before the run> <peak RSS> <wall ms>".
int RssChild(int count, const std::string& replayBase, const std::string& webA, const std::string& webB)
{
    ProgramSide side(replayBase, webA, webB);
    // Taken after the config and accounts are set up, so the distance to the peak is what the run
    // itself adds.
    const long before = CurrentRssKiB();
    const auto wall = side.Run(count);
    std::printf("%ld %ld %.0f\n", before, PeakRssKiB(), wall.count());
    return 0;
}

struct ChildResult
{
    // The -1 values mean that nothing was measured; main looks at the peak to tell a failed child
    // from a good one.
    long beforeKiB = -1;
    long peakKiB = -1;
    double wallMs = 0;
};

// Starts this same program again in child mode and reads its one line of figures through a pipe.
// The services stay here, and the child reaches them by the addresses it is given.
ChildResult MeasureInChild(const Services& services, int count)
{
    char exe[4096];
    // readlink does not terminate what it writes, so one byte is kept back for the zero added
    // below.
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) {
        return {};
    }
    exe[len] = '\0';
    int out[2];
    if (::pipe(out) != 0) {
        return {};
    }
    // The argument strings are made before the fork. The server threads do not exist in the child,
    // and a lock one of them held would stay locked, so between fork and exec the child must not
    // allocate memory.
    const std::string countText = std::to_string(count);
    const std::string replayBase = services.replays.BaseURL();
    const std::string webA = services.webA.BaseURL();
    const std::string webB = services.webB.BaseURL();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(exe,
                exe,
                "--rss-child",
                countText.c_str(),
                replayBase.c_str(),
                webA.c_str(),
                webB.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // Reads until the end of the pipe, which comes once the child has exited, because the parent
    // closed its own writing end above. Reading before waitpid also means the child never blocks
    // on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult result;
    // A child that crashed, or that left with 127 because exec failed, keeps the -1 values.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::sscanf(text.c_str(), "%ld %ld %lf", &result.beforeKiB, &result.peakKiB, &result.wallMs);
    }
    return result;
}

// Takes a copy to sort, so the caller's list stays in round order for printing. Seven values give
// the fourth; of four, the mean of the second and third is returned.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Join(const std::vector<double>& values)
{
    std::string out;
    for (const double v : values) {
        // The cast drops the fraction, so 12.9 is shown as 12.
        out += (out.empty() ? "" : " ") + std::to_string(static_cast<long>(v));
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Loopback only, whatever the machine's proxy settings say.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    log::Install(std::make_shared<NullWriter>(), log::Level::Info);
    // Called while the program still has one thread, since the servers start further down.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // The name, the flag, the count and three addresses make six. Checked before any service is
    // built, so the child's memory holds none of them.
    if (argc == 6 && std::strcmp(argv[1], "--rss-child") == 0) {
        return RssChild(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const size_t replayKiB = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 2048;

    Services services(replayKiB * 1024);
    ProgramSide program(services.replays.BaseURL(), services.webA.BaseURL(), services.webB.BaseURL());
    testing::TempDir curlDir;
    fs::create_directories(curlDir / "tmp");

    std::printf("%d replays x 3 storages (folder + 2 web services on loopback), replays of %zu KiB, pause 0\n",
                count,
                replayKiB);
    // One round of each first, unmeasured, so both start with warm page caches and connections.
    (void)program.Run(count);
    (void)program.Run(count, true);
    (void)CurlRun(services, curlDir / "tmp", curlDir / "folder", count, -1);
    // The warm-up runs have already raised the counters, so only what comes after this point is
    // compared.
    const size_t uploadsBefore = services.webA.uploads + services.webB.uploads;

    std::vector<double> ours;
    std::vector<double> recorded;
    std::vector<double> theirs;
    // The three kinds of run take turns, so a machine that slows down or speeds up on the way
    // affects each of them alike.
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(program.Run(count).count());
        recorded.push_back(program.Run(count, true).count());
        theirs.push_back(CurlRun(services, curlDir / "tmp", curlDir / "folder", count, round).count());
    }
    // Each round has three runs, and each run sends every replay to two web services, hence 6:
    // with the defaults 7 x 50 x 6 = 2100.
    const size_t expected = static_cast<size_t>(rounds) * static_cast<size_t>(count) * 6;
    const size_t uploads = services.webA.uploads + services.webB.uploads - uploadsBefore;
    // A run that silently left out uploads would look faster than it is, so no times are printed
    // unless the count is exact.
    if (uploads != expected) {
        std::fprintf(stderr, "expected %zu uploads, the services saw %zu\n", expected, uploads);
        return 1;
    }
    const double ourMedian = Median(ours);
    const double recordedMedian = Median(recorded);
    const double curlMedian = Median(theirs);
    std::printf("uploader run      median %8.1f ms   (rounds: %s)\n", ourMedian, Join(ours).c_str());
    std::printf("  with history    median %8.1f ms   (rounds: %s)\n", recordedMedian, Join(recorded).c_str());
    std::printf("curl, same work   median %8.1f ms   (rounds: %s)\n", curlMedian, Join(theirs).c_str());
    std::printf("ratio uploader/curl: %.3f (goal <= 1.10)\n", ourMedian / curlMedian);
    std::printf("ratio with/without history: %.3f (goal <= 1.05)\n", recordedMedian / ourMedian);

    // These two sizes are fixed, whatever count was given for the rounds. If memory does not
    // depend on the length of a run, the two peaks come out close together.
    for (const int replays : {50, 500}) {
        const ChildResult r = MeasureInChild(services, replays);
        if (r.peakKiB < 0) {
            std::fprintf(stderr, "the measuring child failed for %d replays\n", replays);
            return 1;
        }
        std::printf("peak RSS, %3d replays: %6.1f MiB (%.1f MiB before the run; run took %.0f ms)\n",
                    replays,
                    static_cast<double>(r.peakKiB) / 1024,
                    static_cast<double>(r.beforeKiB) / 1024,
                    r.wallMs);
    }
    curl_global_cleanup();
    return 0;
}
