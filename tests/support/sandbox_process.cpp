/*
 * Starts child processes with a chosen environment, reads their output by line and ends them
 * within a time limit. ChildProcess forks and executes, then keeps a pipe end and a pidfd, so
 * ReadLine and Wait can block in poll instead of spinning. SandboxProcess builds on it: its
 * constructor reads the printed exports into a map until the ready line, and Get and Post take the
 * control endpoint's address from that map. Both calls open a new HTTP client.
 */
#include "support/sandbox_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

extern char** environ;

namespace orbisend::testing {

namespace {

// Clamps to 0 because poll takes a negative timeout as no limit at all. Fractions are cut off, so
// 0.9 ms left counts as 0 and a wait may end just under a millisecond early.
int msLeft(std::chrono::steady_clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

ChildProcess::ChildProcess(Spec spec)
{
    if (spec.argv.empty()) {
        throw std::invalid_argument("ChildProcess: no program");
    }
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps children started later from inheriting the write end; a stray copy of it
    // would hold back the end of output for the reader.
    if (spec.outputFile.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    int fileFd = -1;
    if (!spec.outputFile.empty()) {
        fileFd = ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fileFd < 0) {
            throw std::runtime_error("open " + spec.outputFile + ": " + std::strerror(errno));
        }
    }
    // Everything the child needs is built before fork: only async-signal-safe calls happen after it.
    std::vector<char*> argv;
    // These pointers refer into spec's own strings, so spec.argv must not change between here and
    // the exec.
    for (auto& a : spec.argv) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [k, v] : spec.env) {
        envText.push_back(k + "=" + v);
    }
    // Taken only once envText is complete: growing that vector moves its strings and would leave
    // earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // A signal mask survives both fork and exec, so a signal blocked in the calling thread
        // would stay blocked in the new program, SIGTERM included.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
        }
        // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 last through the exec
        // while the originals close by themselves.
        if (spec.closedStandardStreams) {
            ::close(0);
            ::close(1);
            ::close(2);
        } else if (fileFd >= 0) {
            ::dup2(fileFd, 1);
            ::dup2(fileFd, 2);
        } else {
            ::dup2(pipeFds[1], 1);
        }
        // The parent learns of a failure here only through the wait status: exit code 126 for the
        // working directory, 127 for the exec.
        if (!spec.workingDir.empty() && ::chdir(spec.workingDir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent must drop its own write end, or ReadLine would never see the end of the output
    // after the child exits.
    if (fileFd >= 0) {
        ::close(fileFd);
    } else {
        ::close(pipeFds[1]);
        outFd = pipeFds[0];
    }
    // A pidfd becomes readable when the process ends, which lets Wait sleep in poll. If the call
    // fails the value is -1 and Wait falls back to short sleeps.
    pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ChildProcess::~ChildProcess()
{
    // Running reaps a child that has already ended, so SIGKILL goes only to one still unreaped,
    // whose pid cannot have been reused.
    if (Running()) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(30));
    }
    if (pidFd >= 0) {
        ::close(pidFd);
    }
    if (outFd >= 0) {
        ::close(outFd);
    }
}

void ChildProcess::CloseOutput()
{
    if (outFd >= 0) {
        ::close(outFd);
        outFd = -1;
    }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Buffered text comes first, so lines already received can still be read after the pipe is
        // closed. With "a\nb" pending, this returns "a" and keeps "b" for the next call.
        if (const size_t nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        if (outFd < 0) {
            return std::nullopt;
        }
        pollfd p{outFd, POLLIN, 0};
        const int n = ::poll(&p, 1, msLeft(end));
        if (n == 0) {
            return std::nullopt;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        char buf[4096];
        const ssize_t got = ::read(outFd, buf, sizeof buf);
        if (got <= 0) {
            ::close(outFd);
            outFd = -1;
            continue;
        }
        pending.append(buf, static_cast<size_t>(got));
    }
}

void ChildProcess::Signal(int sig) const
{
    if (pid > 0) {
        ::kill(pid, sig);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    // A process can be reaped only once, so the status is kept and later calls return it without
    // asking the kernel again.
    if (status) {
        return status;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = st;
            return status;
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt;
        }
        // Checked after waitpid, so a zero timeout still makes one attempt; Running relies on
        // that.
        const int left = msLeft(end);
        if (left == 0) {
            return std::nullopt;
        }
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
        }
    }
}

bool ChildProcess::Running() { return pid > 0 && !Wait(std::chrono::milliseconds(0)); }

SandboxProcess::SandboxProcess(const std::string& executable,
                               const std::string& stateDir,
                               std::vector<std::string> args)
    : process([&] {
        ChildProcess::Spec spec;
        spec.argv = {executable, "--state-dir", stateDir};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env = CurrentEnvironment();
        return spec;
    }())
{
    // The sandbox prints "export NAME='value'" lines, then a line starting with "# orbisend sandbox ready".
    while (true) {
        // The 60 seconds apply to each line, not to the whole start. If this throws, the process
        // member is already constructed, so its destructor still kills and reaps the child.
        auto line = process.ReadLine(std::chrono::seconds(60));
        if (!line) {
            throw std::runtime_error("the sandbox did not start");
        }
        if (line->starts_with("# orbisend sandbox ready")) {
            break;
        }
        constexpr std::string_view prefix = "export ";
        const size_t eq = line->find('=');
        // The smallest accepted line has '=' and two quotes, hence eq + 3. For export A='x', eq is
        // 8 and the size 12: the name is 1 character from 7, the value 12 - 8 - 3 = 1 character
        // from 10.
        if (!line->starts_with(prefix) || eq == std::string::npos || line->size() < eq + 3) {
            continue;
        }
        // The values the sandbox prints hold no quote, so the shell quoting is a plain pair of quotes.
        env[line->substr(prefix.size(), eq - prefix.size())] = line->substr(eq + 2, line->size() - eq - 3);
    }
}

SandboxProcess::~SandboxProcess()
{
    // Gives the sandbox up to 20 seconds to shut down by itself; if it is still running then, the
    // ChildProcess destructor kills it.
    process.Signal(SIGTERM);
    process.Wait(std::chrono::seconds(20));
}

std::string SandboxProcess::Var(const std::string& name) const
{
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

namespace {

// Throws when no response arrives. The HTTP status is not examined, and a body that isn't JSON
// makes parse throw.
nlohmann::json control(const std::string& base, const std::string& method, const std::string& path)
{
    httplib::Client client(base);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(30));
    auto res = method == "GET" ? client.Get(path) : client.Post(path);
    if (!res) {
        throw std::runtime_error("control " + method + " " + path + " failed");
    }
    return nlohmann::json::parse(res->body);
}

} // namespace

nlohmann::json SandboxProcess::Get(const std::string& path) const
{
    return control(Var("ORBISEND_SANDBOX_CONTROL"), "GET", path);
}

nlohmann::json SandboxProcess::Post(const std::string& path) const
{
    return control(Var("ORBISEND_SANDBOX_CONTROL"), "POST", path);
}

bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Tested before the deadline, so the condition is evaluated at least once even with a zero
        // timeout.
        if (ready()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::map<std::string, std::string> CurrentEnvironment()
{
    std::map<std::string, std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Splits at the first '=', since values may contain more: "A=b=c" gives A the value "b=c".
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            out[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    return out;
}

} // namespace orbisend::testing
