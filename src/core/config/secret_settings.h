#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/common/json_util.h"
#include "core/config/record_members.h"

// Secret values (today: each storage's access token) live in .secrets.json, never in the public files
// or the log. A walk over the configuration finds every member marked kSecret and names it with a path
// such as "StorageSettings.[name=Ballchasing].token"; the file maps those paths to the raw JSON values.
namespace orbisend::config {

// Secret path to the raw JSON text of its value: the whole content of .secrets.json.
using SecretSettings = std::map<std::string, std::string>;
using SecretPath = std::vector<std::string>;

// One secret member met by the walk, whatever its type.
class SecretField
{
public:
    virtual ~SecretField() = default;
    // False for a member reached through a read-only view of the configuration.
    virtual bool CanChange() const = 0;
    // The member's value as compact JSON.
    virtual std::string EncodeRaw() const = 0;
    // Decodes `raw` into a new value of the member's type and stores it.
    [[nodiscard]] virtual Status AssignRaw(std::string_view raw) = 0;
    // Empties the member and gives back the action that puts the value back.
    virtual std::function<void()> TakeOut() = 0;
};

using SecretVisitor = std::function<Status(SecretField& member, const SecretPath& path)>;

std::string JoinSecretPath(const SecretPath& path);

// The segment of a record member: its JSON key up to the first comma, else its own name.
std::string jsonFieldName(std::string_view name, std::string_view jsonName);

// True for the raw JSON null, "", [] and {}; text that is not JSON is not empty.
bool isEmptySecretValue(std::string_view raw);

// The file form of a secret map (members ascending) and back; a value that is not JSON fails.
[[nodiscard]] Result<nlohmann::ordered_json> SecretSettingsToJSON(const SecretSettings& secrets);
[[nodiscard]] Result<SecretSettings> SecretSettingsFromJSON(const nlohmann::json& value);

namespace detail {

template <class T> class SecretFieldRef final : public SecretField
{
public:
    explicit SecretFieldRef(T& member)
        : ref(member)
    {
    }

    bool CanChange() const override { return !std::is_const_v<T>; }

    std::string EncodeRaw() const override { return EncodeJSON(EncodeValue(ref)); }

    Status AssignRaw(std::string_view raw) override
    {
        if constexpr (std::is_const_v<T>) {
            return Fail("secret field cannot be changed");
        } else {
            auto value = DecodeJSON(raw);
            if (!value) {
                return Fail(value.error());
            }
            T fresh{};
            if (auto st = DecodeValue(*value, fresh); !st) {
                return st;
            }
            ref = std::move(fresh);
            return {};
        }
    }

    std::function<void()> TakeOut() override
    {
        if constexpr (std::is_const_v<T>) {
            return [] {};
        } else {
            return [&member = ref, old = std::exchange(ref, T{})]() mutable { member = std::move(old); };
        }
    }

private:
    T& ref;
};

// Members the walk can hand to a visitor: plain values that can be copied, emptied and decoded.
template <class T>
concept SecretCapable = std::is_default_constructible_v<std::remove_const_t<T>> && std::is_copy_assignable_v<
                            std::remove_const_t<T>> && !IsSetting<T> && !Record<T>;

// A member's value as plain text, for the [key=value] segment; nothing for kinds without one.
template <class T> std::optional<std::string> plainText(const T& v)
{
    if constexpr (std::same_as<std::remove_const_t<T>, std::string>) {
        return v;
    } else if constexpr (std::same_as<std::remove_const_t<T>, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return std::to_string(static_cast<long long>(v));
    } else {
        return std::nullopt;
    }
}

template <class T> Status walkValue(T& v, SecretPath& path, const SecretVisitor& visit);

} // namespace detail

// "[name=My Server]" for a record with a kSecretId member, else "[index]". Pointers are followed; an
// absent one gives the position form.
template <class E> std::string listPathSegment(const E& element, std::size_t index)
{
    if constexpr (IsSmartPtr<E>) {
        if (!element) {
            return "[" + std::to_string(index) + "]";
        }
        return listPathSegment(*element, index);
    } else if constexpr (Record<E>) {
        std::string segment;
        E::ListMembers(element,
                       [&](std::string_view name, std::string_view key, const auto& member, unsigned marks = kNoMark) {
                           if (segment.empty() && (marks & kSecretId) != 0) {
                               if (auto text = detail::plainText(member)) {
                                   segment = "[" + jsonFieldName(name, key) + "=" + *text + "]";
                               }
                           }
                       });
        if (!segment.empty()) {
            return segment;
        }
        return "[" + std::to_string(index) + "]";
    } else {
        return "[" + std::to_string(index) + "]";
    }
}

// Calls `visit` for every secret member under `root`, extending `path` with one segment per step;
// stops at and returns the first error. A read-only root gives read-only members. A shared read-only
// record (std::shared_ptr<const T>) reached through a changeable root is replaced by a private copy
// before the walk enters it, so whatever the visitor changes is never seen by the record's other holders.
template <class Root> [[nodiscard]] Status walkSecretSettings(Root& root, SecretPath& path, const SecretVisitor& visit)
{
    return detail::walkValue(root, path, visit);
}

namespace detail {

template <class T> Status walkValue(T& v, SecretPath& path, const SecretVisitor& visit)
{
    if constexpr (IsSetting<T>) {
        return walkValue(v.secretValue(), path, visit);
    } else if constexpr (IsSmartPtr<T>) {
        using E = typename std::remove_const_t<T>::element_type;
        if (!v) {
            return {};
        }
        if constexpr (std::is_const_v<T>) {
            return walkValue(std::as_const(*v), path, visit);
        } else if constexpr (std::is_const_v<E>) {
            auto copy = std::make_shared<std::remove_const_t<E>>(*v);
            Status st = walkValue(*copy, path, visit);
            v = std::move(copy);
            return st;
        } else {
            return walkValue(*v, path, visit);
        }
    } else if constexpr (IsOptional<T>) {
        if (!v) {
            return {};
        }
        return walkValue(*v, path, visit);
    } else if constexpr (IsVector<T>) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            path.push_back(listPathSegment(v[i], i));
            Status st = walkValue(v[i], path, visit);
            path.pop_back();
            if (!st) {
                return st;
            }
        }
        return {};
    } else if constexpr (IsMap<T>) {
        for (auto& [key, value] : v) {
            path.push_back("[" + MapKeyText(key) + "]");
            Status st = walkValue(value, path, visit);
            path.pop_back();
            if (!st) {
                return st;
            }
        }
        return {};
    } else if constexpr (Record<T>) {
        Status result;
        std::remove_const_t<T>::ListMembers(
            v, [&](std::string_view name, std::string_view key, auto& member, unsigned marks = kNoMark) {
                if (!result || key == "-") {
                    return;
                }
                path.push_back(jsonFieldName(name, key));
                if ((marks & kSecret) != 0) {
                    using M = std::remove_reference_t<decltype(member)>;
                    if constexpr (SecretCapable<M>) {
                        SecretFieldRef<M> field(member);
                        result = visit(field, path);
                    } else {
                        result = Fail("secret field " + JoinSecretPath(path) + " cannot be read or changed");
                    }
                } else {
                    result = walkValue(member, path, visit);
                }
                path.pop_back();
            });
        return result;
    } else {
        return {};
    }
}

} // namespace detail

// What an extraction hands back: the action that puts every taken value back (last taken first; safe
// to call more than once) and the walk's result. Restore also after a failure.
struct SecretExtraction
{
    std::function<void()> Restore;
    Status Result;
};

// Stores every secret member's value, JSON-encoded, in `into` under its joined path (a later member
// with the same path replaces the entry), then empties the member.
template <class Root> [[nodiscard]] SecretExtraction extractSecretSettings(Root& root, SecretSettings& into)
{
    auto taken = std::make_shared<std::vector<std::function<void()>>>();
    SecretPath path;
    Status st = walkSecretSettings(root, path, [&](SecretField& field, const SecretPath& at) -> Status {
        const std::string joined = JoinSecretPath(at);
        if (!field.CanChange()) {
            return Fail("secret field " + joined + " cannot be read or changed");
        }
        into[joined] = field.EncodeRaw();
        taken->push_back(field.TakeOut());
        return {};
    });
    auto restore = [taken] {
        for (auto it = taken->rbegin(); it != taken->rend(); ++it) {
            (*it)();
        }
        taken->clear();
    };
    return SecretExtraction{std::move(restore), std::move(st)};
}

// Puts the values of `secrets` into the members with the same paths; members without an entry keep
// their values, entries without a member are ignored.
template <class Root> [[nodiscard]] Status applySecretSettings(Root& root, const SecretSettings& secrets)
{
    SecretPath path;
    return walkSecretSettings(root, path, [&](SecretField& field, const SecretPath& at) -> Status {
        const std::string joined = JoinSecretPath(at);
        auto it = secrets.find(joined);
        if (it == secrets.end()) {
            return {};
        }
        if (!field.CanChange()) {
            return Fail("secret field " + joined + " cannot be changed");
        }
        return field.AssignRaw(it->second);
    });
}

} // namespace orbisend::config
