#include "core/shell/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

#include "core/common/file_store.h"
#include "core/common/logger.h"

namespace orbisend::shell {

InstanceLock::~InstanceLock()
{
    Release();
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd(std::exchange(other.fd, -1))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Result<bool> InstanceLock::TryAcquire(const std::string& path)
{
    FuncDebug();
    Release();
    const int f = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0) {
        return Fail(SystemError("open " + path, errno));
    }
    while (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        ::close(f);
        if (err == EWOULDBLOCK) {
            return false;
        }
        return Fail(SystemError("flock " + path, err));
    }
    fd = f;
    return true;
}

void InstanceLock::Release()
{
    if (fd >= 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        fd = -1;
    }
}

} // namespace orbisend::shell
