#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace orbisend::testing {

// A child process with its own environment; standard output and error go to `outputFile` (appended), or
// standard output to a pipe the caller reads with ReadLine. The destructor kills it (SIGKILL) if it still
// runs and reaps it, so no test leaves a process behind.
class ChildProcess final
{
public:
    struct Spec
    {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env; // the whole environment
        std::string outputFile{};               // empty: standard output to a pipe, standard error inherited
        std::string workingDir{};
        // Started with descriptors 0 to 2 closed (outputFile is then not used).
        bool closedStandardStreams = false;
    };

    explicit ChildProcess(Spec spec);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid; }
    // One line of standard output (pipe mode), without its line break; nothing at the end of the output or
    // when `timeout` passes first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Closes this end of the standard output's pipe: the process's reader is gone, as after `| head`.
    void CloseOutput();
    void Signal(int sig) const;
    // Waits for the process to end; its wait status, or nothing when `timeout` passes first.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();

private:
    pid_t pid = -1;
    int pidFd = -1;
    int outFd = -1;
    std::string pending;
    std::optional<int> status;
};

// The sandbox executable (orbisend-sandbox) as a child process, with a plain-HTTP client of its control
// endpoint. It is ready when constructed: the environment it printed is at hand.
class SandboxProcess final
{
public:
    SandboxProcess(const std::string& executable, const std::string& stateDir, std::vector<std::string> args = {});
    ~SandboxProcess();

    // NAME=value pairs that point the program at the sandbox.
    const std::map<std::string, std::string>& Env() const { return env; }
    std::string Var(const std::string& name) const;

    nlohmann::json Get(const std::string& path) const;  // GET on the control endpoint, body as JSON
    nlohmann::json Post(const std::string& path) const; // POST on the control endpoint, body as JSON
    nlohmann::json Record() const { return Get("/control/record"); }

    ChildProcess& Process() { return process; }

private:
    ChildProcess process;
    std::map<std::string, std::string> env;
};

// Polls `ready` every 50 ms until it holds or `timeout` passes; the state watched lives in other processes,
// so there is nothing to block on. True when it held.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// The current process's environment as a map.
std::map<std::string, std::string> CurrentEnvironment();

} // namespace orbisend::testing
