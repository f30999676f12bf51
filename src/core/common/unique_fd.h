#pragma once

#include <string>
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

// Removes the file at `path` when it goes, unless `path` was cleared: a file made for a step that may fail
// half-way, kept only once the step is done.
struct UnlinkOnExit
{
    std::string path;
    ~UnlinkOnExit()
    {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

} // namespace orbisend
