#pragma once

#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>

#include "manager_fixture.h"
#include "support/test_support.h"

extern char** environ;

namespace orbisend::manager::testing {

// A real process whose comm is "RocketLeague.ex": a copy of sleep under the game's executable name.
class GameProcess
{
public:
    explicit GameProcess(const std::filesystem::path& folder)
    {
        const std::filesystem::path exe = folder / "RocketLeague.exe";
        if (!std::filesystem::exists(exe)) {
            std::filesystem::copy_file("/bin/sleep", exe);
            std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        }
        // argv[0] is not the game's name, so only the comm can tell.
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid = -1;
            return;
        }
        // posix_spawn may return just before the kernel renames the new program: until then it shows the
        // test's own name.
        Eventually([&] {
            return orbisend::testing::ReadFile("/proc/" + std::to_string(pid) + "/comm").starts_with("RocketLeague");
        });
    }
    ~GameProcess() { End(); }
    GameProcess(const GameProcess&) = delete;
    GameProcess& operator=(const GameProcess&) = delete;

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    void End()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

private:
    pid_t pid = -1;
};

} // namespace orbisend::manager::testing
