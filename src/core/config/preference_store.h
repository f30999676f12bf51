#pragma once

#include <string>
#include <string_view>

namespace orbisend::config {

// The GUI toolkit's per-application key-value store, where an earlier version of the program kept its
// settings. The settings import them once and remove the keys. The application implements this over
// the toolkit; tests use an in-memory store.
class PreferenceStore
{
public:
    virtual ~PreferenceStore() = default;

    // The stored boolean, or `fallback` when the key is missing or holds something else.
    virtual bool BoolWithFallback(std::string_view key, bool fallback) = 0;
    // The stored text, or `fallback` when the key is missing.
    virtual std::string StringWithFallback(std::string_view key, std::string_view fallback) = 0;
    virtual void RemoveValue(std::string_view key) = 0;
};

// A store holding nothing: for a program that never had the toolkit's store (or cannot open it).
class NoPreferences final : public PreferenceStore
{
public:
    bool BoolWithFallback(std::string_view, bool fallback) override { return fallback; }
    std::string StringWithFallback(std::string_view, std::string_view fallback) override
    {
        return std::string(fallback);
    }
    void RemoveValue(std::string_view) override {}
};

} // namespace orbisend::config
