#include "core/browser/cdp_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <string_view>
#include <utility>

#include "core/common/file_store.h"

extern char** environ;

namespace orbisend::cdp {

namespace {

// Everything the child needs, prepared before fork: between fork and exec a multi-threaded program may
// only make async-signal-safe calls, so no allocation happens there.
struct ChildPlan
{
    const char* path = nullptr;
    char* const* argv = nullptr;
    int devNull = -1;
    int errorPipe = -1;
    int connection = -1; // -1: no remote-control connection
    pid_t parent = -1;   // > 0: die with this parent
    char* const* envp = nullptr;
};

// Sends errno through the close-on-exec pipe (which only reports when exec did not happen) and exits.
[[noreturn]] void failChild(int errorPipe, int err)
{
    const ssize_t ignored = ::write(errorPipe, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void execChild(const ChildPlan& plan)
{
    if (plan.parent > 0) {
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            failChild(plan.errorPipe, errno);
        }
        if (::getppid() != plan.parent) {
            ::_exit(127); // the parent died before the death signal was armed
        }
    }
    // Lift every descriptor above the ones being assigned first, so no dup2 below overwrites a source.
    const int devNull = ::fcntl(plan.devNull, F_DUPFD_CLOEXEC, 10);
    const int errorPipe = ::fcntl(plan.errorPipe, F_DUPFD_CLOEXEC, 10);
    const int connection = plan.connection >= 0 ? ::fcntl(plan.connection, F_DUPFD_CLOEXEC, 10) : -1;
    if (devNull < 0 || errorPipe < 0 || (plan.connection >= 0 && connection < 0)) {
        failChild(plan.errorPipe, errno);
    }
    int next = 3;
    bool isPlaced = ::dup2(devNull, 0) == 0 && ::dup2(devNull, 1) == 1 && ::dup2(devNull, 2) == 2;
    if (isPlaced && connection >= 0) {
        isPlaced = ::dup2(connection, 3) == 3 && ::dup2(connection, 4) == 4;
        next = 5;
    }
    if (!isPlaced || ::dup2(errorPipe, next) != next || ::fcntl(next, F_SETFD, FD_CLOEXEC) != 0) {
        failChild(errorPipe, errno);
    }
    // Descriptors other code opened without close-on-exec (a lock file, a socket) stay with us.
    ::close_range(static_cast<unsigned>(next + 1), ~0U, 0);

    // Ignored signals and the blocked mask survive exec; the browser expects the defaults.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &defaults, nullptr);
        }
    }
    ::execve(plan.path, plan.argv, plan.envp);
    failChild(next, errno);
}

// Owns strings and the NULL-terminated pointer array execve wants of them (arguments, environment).
class StringArray
{
public:
    explicit StringArray(std::vector<std::string> values)
        : strings(std::move(values))
    {
        for (std::string& s : strings) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
    StringArray(const StringArray&) = delete;
    StringArray& operator=(const StringArray&) = delete;
    char* const* Get() { return pointers.data(); }

private:
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

StringArray ArgumentVector(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return StringArray(std::move(all));
}

// This process's environment without our own ORBISEND_* variables, which may hold client secrets and
// the signing key: a browser and whatever it starts have no business with them.
StringArray ChildEnvironment()
{
    std::vector<std::string> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("ORBISEND_")) {
            kept.emplace_back(*entry);
        }
    }
    return StringArray(std::move(kept));
}

struct SpawnPipes
{
    UniqueFd devNull;
    UniqueFd errorRead;
    UniqueFd errorWrite;
};

Result<SpawnPipes> openSpawnPipes()
{
    SpawnPipes pipes;
    pipes.devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!pipes.devNull.IsValid()) {
        return Fail(SystemError("open /dev/null", errno));
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Fail(SystemError("pipe", errno));
    }
    pipes.errorRead.Reset(fds[0]);
    pipes.errorWrite.Reset(fds[1]);
    return pipes;
}

// Reads what the child reported: nothing (end-of-file at exec) means it runs.
Status childOutcome(const UniqueFd& errorRead, const std::string& executable)
{
    int err = 0;
    ssize_t n = 0;
    do {
        n = ::read(errorRead.Get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
        return Fail(SystemError("exec " + executable, err));
    }
    return {};
}

pid_t waitForChild(pid_t child, int* status, int options)
{
    pid_t r = 0;
    do {
        r = ::waitpid(child, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string describeEnding(int status)
{
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
}

} // namespace

Result<BrowserProcess> BrowserProcess::Start(const std::string& executable, const std::vector<std::string>& arguments)
{
    auto pipes = openSpawnPipes();
    if (!pipes) {
        return std::unexpected(pipes.error());
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return Fail(SystemError("socketpair", errno));
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    StringArray argv = ArgumentVector(executable, arguments);
    StringArray env = ChildEnvironment();
    const ChildPlan plan{executable.c_str(),
                         argv.Get(),
                         pipes->devNull.Get(),
                         pipes->errorWrite.Get(),
                         theirs.Get(),
                         ::getpid(),
                         env.Get()};

    const pid_t child = ::fork();
    if (child < 0) {
        return Fail(SystemError("fork", errno));
    }
    if (child == 0) {
        execChild(plan);
    }
    pipes->errorWrite.Reset();
    theirs.Reset();
    // Also set here: whichever of parent and child runs first, the group exists before we signal it.
    ::setpgid(child, child);
    if (auto started = childOutcome(pipes->errorRead, executable); !started) {
        waitForChild(child, nullptr, 0);
        return std::unexpected(started.error());
    }
    return BrowserProcess(child, std::move(ours));
}

BrowserProcess::BrowserProcess(pid_t child, UniqueFd ours)
    : pid(child)
    , connection(std::move(ours))
{
}

BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1))
    , connection(std::move(other.connection))
    , ending(std::move(other.ending))
{
}

BrowserProcess::~BrowserProcess() { Finish(std::chrono::milliseconds(0)); }

UniqueFd BrowserProcess::TakeConnection() { return std::move(connection); }

void BrowserProcess::Terminate()
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
    }
}

std::string BrowserProcess::Finish(std::chrono::milliseconds grace)
{
    if (pid <= 0) {
        return ending;
    }
    connection.Reset();
    // WNOWAIT leaves the ended browser a zombie: until it is reaped its pid, which is also its process
    // group's id, cannot be reused, so signalling the group below can only reach the browser's own.
    bool isReapedElsewhere = false;
    auto hasEnded = [this, &isReapedElsewhere](int options) {
        siginfo_t info{};
        int r = 0;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
        } while (r < 0 && errno == EINTR);
        isReapedElsewhere = r < 0;
        return r < 0 || info.si_pid == pid;
    };
    const auto giveUp = std::chrono::steady_clock::now() + grace;
    while (!hasEnded(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            ::kill(pid, SIGKILL);
            hasEnded(0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (isReapedElsewhere) {
        pid = -1;
        ending = "ended";
        return ending;
    }
    // Helpers (zygote, renderers) would otherwise linger until they notice the browser is gone.
    if (::getpgid(pid) == pid) {
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    ending = waitForChild(pid, &status, 0) == pid ? describeEnding(status) : "ended";
    pid = -1;
    return ending;
}

Status SpawnDetached(const std::string& executable, const std::vector<std::string>& arguments)
{
    auto pipes = openSpawnPipes();
    if (!pipes) {
        return std::unexpected(pipes.error());
    }
    StringArray argv = ArgumentVector(executable, arguments);
    StringArray env = ChildEnvironment();
    const ChildPlan plan{
        executable.c_str(), argv.Get(), pipes->devNull.Get(), pipes->errorWrite.Get(), -1, -1, env.Get()};

    const pid_t middle = ::fork();
    if (middle < 0) {
        return Fail(SystemError("fork", errno));
    }
    if (middle == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            failChild(plan.errorPipe, errno);
        }
        if (grandchild == 0) {
            // A session of its own: closing the terminal we were started from must not end the user's
            // browser.
            ::setsid();
            execChild(plan);
        }
        ::_exit(0);
    }
    pipes->errorWrite.Reset();
    waitForChild(middle, nullptr, 0);
    return childOutcome(pipes->errorRead, executable);
}

} // namespace orbisend::cdp
