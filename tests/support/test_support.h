#pragma once

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/common/logger.h"
#include "core/common/ui_queue.h"

namespace orbisend::testing {

// A fresh folder under the system temp folder, removed with everything in it at the end of the test.
class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orbisend-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::abort();
        }
        path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path; }
    std::string operator/(const std::string& name) const { return (path / name).string(); }

private:
    std::filesystem::path path;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes `bytes` as the whole file, creating its folder; with `mode`, the file then has those permissions.
inline void WriteFile(const std::filesystem::path& path,
                      std::string_view bytes,
                      std::optional<std::filesystem::perms> mode = std::nullopt)
{
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (mode) {
        std::filesystem::permissions(path, *mode);
    }
}

// Sets (or unsets, with nullopt) an environment variable for the scope and restores it afterwards.
class ScopedEnv
{
public:
    ScopedEnv(std::string envName, std::optional<std::string> value)
        : name(std::move(envName))
    {
        if (const char* old = std::getenv(name.c_str())) {
            previous = old;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv()
    {
        if (previous) {
            ::setenv(name.c_str(), previous->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// A UI queue the test drains by hand, so the order of UI-thread work is deterministic.
class ManualUiQueue
{
public:
    UiQueue Queue()
    {
        return [state = state](std::function<void()> fn) {
            std::lock_guard lock(state->mu);
            state->jobs.push_back(std::move(fn));
        };
    }

    // Runs queued jobs (including ones they queue) until none is left; returns how many ran.
    size_t Drain()
    {
        size_t ran = 0;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(state->mu);
                if (state->jobs.empty()) {
                    return ran;
                }
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            job();
            ++ran;
        }
    }

    size_t Pending() const
    {
        std::lock_guard lock(state->mu);
        return state->jobs.size();
    }

private:
    struct State
    {
        mutable std::mutex mu;
        std::deque<std::function<void()>> jobs;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Collects every log line in memory.
class MemoryWriter final : public log::Writer
{
public:
    void Write(std::string_view bytes) override
    {
        std::lock_guard lock(mu);
        text.append(bytes);
    }
    std::string Text() const
    {
        std::lock_guard lock(mu);
        return text;
    }

private:
    mutable std::mutex mu;
    std::string text;
};

// Installs the program and default loggers over memory for the test's scope.
class LogCapture
{
public:
    explicit LogCapture(log::Level level = log::Level::Debug)
        : writer(std::make_shared<MemoryWriter>())
    {
        log::Install(writer, level);
    }
    ~LogCapture() { log::Install(std::make_shared<MemoryWriter>(), log::Level::Error); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return writer->Text(); }
    bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

private:
    std::shared_ptr<MemoryWriter> writer;
};

} // namespace orbisend::testing
