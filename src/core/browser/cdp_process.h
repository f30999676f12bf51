#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/browser/cdp_fd.h"
#include "core/common/error.h"

// Starting browsers. Both launchers fork and exec directly, never through a shell, so no character of a
// URL or flag is ever interpreted. Children get our environment without the ORBISEND_* variables.
namespace orbisend::cdp {

// A browser under remote control. The child gets a connected stream socket as descriptors 3 and 4 (what
// --remote-debugging-pipe reads and writes), /dev/null as standard input and output, and nothing else
// of ours. It leads a process group of its own, so what it leaves behind can be ended with it, and the
// kernel kills it when the thread that started it ends, so it never outlives a crashed program.
class BrowserProcess final
{
public:
    // `arguments` excludes the program name. An executable that cannot be run fails here, with the
    // system's reason.
    [[nodiscard]] static Result<BrowserProcess> Start(const std::string& executable,
                                                      const std::vector<std::string>& arguments);

    BrowserProcess(BrowserProcess&& other) noexcept;
    BrowserProcess& operator=(BrowserProcess&&) = delete;
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;
    // Kills and reaps a browser still running.
    ~BrowserProcess();

    // Our end of the browser's connection; empty after the first call.
    UniqueFd TakeConnection();
    pid_t Pid() const { return pid; }

    // Asks the browser to shut down the way it does on logout (SIGTERM), for when it cannot be told to.
    void Terminate();
    // Waits up to `grace` for the browser to end by itself, kills it otherwise, ends whatever is left in
    // its process group, and reaps it. Returns how it ended ("exit status 0", "killed by signal 9").
    std::string Finish(std::chrono::milliseconds grace);

private:
    BrowserProcess(pid_t child, UniqueFd ours);

    pid_t pid = -1;
    UniqueFd connection;
    std::string ending;
};

// Starts `executable` with `arguments` in a session of its own, detached from this process by a double
// fork: the program outlives us, and its exit is reaped by the system instead of leaving a zombie here.
// Returns once the program runs, or with the reason it could not be run; its outcome is not awaited.
[[nodiscard]] Status SpawnDetached(const std::string& executable, const std::vector<std::string>& arguments);

} // namespace orbisend::cdp
