#pragma once

#include <string>

#include "core/common/error.h"

namespace orbisend::shell {

// The single-instance lock: an advisory, exclusive, whole-file lock on the lock file. The kernel drops
// it when the holding process dies, so a killed instance never blocks the next start.
class InstanceLock final
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // true: this process now holds the lock; false: another process does. Errors are anything else
    // (the file cannot be created or opened, the lock call fails otherwise).
    [[nodiscard]] Result<bool> TryAcquire(const std::string& path);
    // Unlocks and closes; the lock file itself stays.
    void Release();
    bool IsHeld() const { return fd >= 0; }

private:
    int fd = -1;
};

} // namespace orbisend::shell
