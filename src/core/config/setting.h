#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "core/common/logger.h"

namespace orbisend::config {

// One settings value with a save hook (installed at construction, run on every Set) and an optional
// change hook (installed by Bind, run after the save). Background tasks read settings while the UI
// changes them, so the value sits behind a lock: Get hands out a copy, which for the storage list and
// the account map is a snapshot of the shared records that no later change can alter under the reader.
template <class T> class Setting final
{
public:
    using ChangeHook = std::function<void(const T&)>;
    using SaveHook = std::function<void()>;

    Setting() = default;
    explicit Setting(T initial, SaveHook saveHook = {})
        : value(std::move(initial))
        , onSet(std::move(saveHook))
    {
    }

    // A copy holds the value alone: it never saves and never notifies, which is what the save and the
    // log need when they work on a detached copy of the configuration.
    Setting(const Setting& other)
        : value(other.copyValue())
    {
    }
    Setting& operator=(const Setting&) = delete;

    T Get() const
    {
        FuncDebug();
        return copyValue();
    }

    // The hooks run on the calling thread, outside the lock, so a hook may read this setting again.
    void Set(T v)
    {
        FuncDebug();
        SaveHook save;
        ChangeHook change;
        {
            std::lock_guard lock(mu);
            value = v;
            save = onSet;
            change = onChange;
        }
        if (save) {
            save();
        }
        if (change) {
            change(v);
        }
    }

    void Bind(ChangeHook hook)
    {
        FuncDebug();
        std::lock_guard lock(mu);
        onChange = std::move(hook);
    }

    // Stores without running any hook: decoding and the legacy import fill settings this way.
    void Store(T v)
    {
        std::lock_guard lock(mu);
        value = std::move(v);
    }

    // Changes the value in place under the lock, without hooks; the caller saves explicitly. `edit` must
    // not touch this setting again (the lock is not re-entrant).
    template <class Edit> void Update(Edit&& edit)
    {
        std::lock_guard lock(mu);
        std::forward<Edit>(edit)(value);
    }

    // The stored value itself, for the secret walk. Only for a configuration no other thread uses: a
    // detached copy, or the live one while it is being loaded.
    T& secretValue() { return value; }
    const T& secretValue() const { return value; }

private:
    T copyValue() const
    {
        std::lock_guard lock(mu);
        return value;
    }

    mutable std::mutex mu;
    T value{};
    SaveHook onSet;
    ChangeHook onChange;
};

} // namespace orbisend::config
