#pragma once

#include <unistd.h>

namespace orbisend {

// A file descriptor closed on every way out; Close() reports what close(2) said.
class UniqueFd
{
public:
    explicit UniqueFd(int fileDescriptor)
        : fd(fileDescriptor)
    {
    }
    ~UniqueFd() { Close(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    int Close()
    {
        const int rc = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return rc;
    }

private:
    int fd;
};

} // namespace orbisend
