#pragma once

#include <unistd.h>
#include <utility>

namespace orbisend::cdp {

// Owns one file descriptor and closes it once, so no way out of the browser code leaks a socket into a
// later child process.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor)
        : fd(descriptor)
    {
    }
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(std::exchange(other.fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    bool IsValid() const { return fd >= 0; }
    int Release() { return std::exchange(fd, -1); }
    void Reset(int descriptor = -1)
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = descriptor;
    }

private:
    int fd = -1;
};

} // namespace orbisend::cdp
