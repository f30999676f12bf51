#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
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
#include "core/config/setting.h"

// The settings records have no reflection to lean on, so each record lists its stored members itself,
// in declaration order:
//
//     template <class Self, class V>
//     static void ListMembers(Self& self, V&& v)
//     {
//         v("Name", "name", self.Name, kSecretId);
//         v("Token", "token", self.Token, kSecret | kOmitEmpty);
//     }
//
// `Self` is the record or the const record, so one listing serves reading and writing. The JSON codec
// below and the secret walk (secret_settings.h) are driven by these listings alone; a member that is
// never stored is simply not listed.
namespace orbisend::config {

enum MemberMark : unsigned
{
    kNoMark = 0,
    kSecret = 1U << 0,    // kept out of the public files and the log
    kSecretId = 1U << 1,  // names its record in secret paths when the record is a list element
    kOmitEmpty = 1U << 2, // left out of JSON when empty (false, 0, "", absent)
};

// A type whose JSON form is its own business specialises this with
//     static nlohmann::ordered_json Encode(const T&);
//     static Status Decode(const nlohmann::json&, T&);
template <class T> struct CustomCodec;

namespace detail {

struct MemberProbe
{
    template <class M> void operator()(std::string_view, std::string_view, M&, unsigned = kNoMark) const {}
};

template <class T> struct IsSettingT : std::false_type
{
};
template <class T> struct IsSettingT<Setting<T>> : std::true_type
{
};
template <class T> struct IsVectorT : std::false_type
{
};
template <class T, class A> struct IsVectorT<std::vector<T, A>> : std::true_type
{
};
template <class T> struct IsMapT : std::false_type
{
};
template <class K, class V, class C, class A> struct IsMapT<std::map<K, V, C, A>> : std::true_type
{
};
template <class T> struct IsOptionalT : std::false_type
{
};
template <class T> struct IsOptionalT<std::optional<T>> : std::true_type
{
};
template <class T> struct IsAtomicT : std::false_type
{
};
template <class T> struct IsAtomicT<std::atomic<T>> : std::true_type
{
};
template <class T> struct IsSmartPtrT : std::false_type
{
};
template <class T> struct IsSmartPtrT<std::shared_ptr<T>> : std::true_type
{
};
template <class T, class D> struct IsSmartPtrT<std::unique_ptr<T, D>> : std::true_type
{
};

} // namespace detail

template <class T>
concept Record = requires(T& t)
{
    std::remove_const_t<T>::ListMembers(t, detail::MemberProbe{});
};
template <class T>
concept IsSetting = detail::IsSettingT<std::remove_const_t<T>>::value;
template <class T>
concept IsVector = detail::IsVectorT<std::remove_const_t<T>>::value;
template <class T>
concept IsMap = detail::IsMapT<std::remove_const_t<T>>::value;
template <class T>
concept IsOptional = detail::IsOptionalT<std::remove_const_t<T>>::value;
template <class T>
concept IsSmartPtr = detail::IsSmartPtrT<std::remove_const_t<T>>::value;
// A flag other threads read while the settings are saved: stored as its plain value.
template <class T>
concept IsAtomic = detail::IsAtomicT<std::remove_const_t<T>>::value;
template <class T>
concept HasCustomCodec = requires(const T& v, const nlohmann::json& j, T& out)
{
    {
        CustomCodec<T>::Encode(v)
        } -> std::same_as<nlohmann::ordered_json>;
    {
        CustomCodec<T>::Decode(j, out)
        } -> std::same_as<Status>;
};

// Map keys as JSON member names: text as is, integers in decimal.
template <class K> std::string MapKeyText(const K& key)
{
    if constexpr (std::is_integral_v<K>) {
        return std::to_string(key);
    } else {
        return std::string(key);
    }
}

template <class K> [[nodiscard]] Result<K> ParseMapKey(const std::string& text)
{
    if constexpr (std::is_integral_v<K>) {
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        K key{};
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return Fail("cannot decode JSON member name \"" + text + "\" as an integer");
        }
        return key;
    } else {
        return K(text);
    }
}

// Go-style emptiness for kOmitEmpty; records are never empty.
template <class T> bool IsEmptyValue(const T& v)
{
    if constexpr (std::same_as<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return v == T{};
    } else if constexpr (std::same_as<T, std::string>) {
        return v.empty();
    } else if constexpr (IsOptional<T> || IsSmartPtr<T>) {
        return !v;
    } else if constexpr (IsVector<T> || IsMap<T>) {
        return v.empty();
    } else if constexpr (IsSetting<T>) {
        return IsEmptyValue(v.Get());
    } else if constexpr (IsAtomic<T>) {
        return IsEmptyValue(v.load());
    } else {
        return false;
    }
}

// The JSON form of a value: records as objects with their members in listing order, maps with their
// members in ascending order of the member-name text, absent values as null.
template <class T> nlohmann::ordered_json EncodeValue(const T& v)
{
    using J = nlohmann::ordered_json;
    if constexpr (HasCustomCodec<T>) {
        return CustomCodec<T>::Encode(v);
    } else if constexpr (std::same_as<T, bool> || std::same_as<T, std::string>) {
        return J(v);
    } else if constexpr (std::is_enum_v<T>) {
        return J(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return J(v);
    } else if constexpr (IsSetting<T>) {
        return EncodeValue(v.Get());
    } else if constexpr (IsAtomic<T>) {
        return EncodeValue(v.load());
    } else if constexpr (IsOptional<T> || IsSmartPtr<T>) {
        return v ? EncodeValue(*v) : J(nullptr);
    } else if constexpr (IsVector<T>) {
        J out = J::array();
        for (const auto& e : v) {
            out.push_back(EncodeValue(e));
        }
        return out;
    } else if constexpr (IsMap<T>) {
        std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
        for (const auto& [k, val] : v) {
            entries.emplace_back(MapKeyText(k), &val);
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        J out = J::object();
        for (const auto& [k, val] : entries) {
            out[k] = EncodeValue(*val);
        }
        return out;
    } else if constexpr (Record<T>) {
        J out = J::object();
        T::ListMembers(v, [&](std::string_view, std::string_view key, const auto& member, unsigned marks = kNoMark) {
            if (key == "-" || ((marks & kOmitEmpty) != 0 && IsEmptyValue(member))) {
                return;
            }
            out[std::string(key)] = EncodeValue(member);
        });
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

namespace detail {

inline std::unexpected<Error> mismatch(const nlohmann::json& j, std::string_view wanted)
{
    return Fail("cannot decode JSON " + std::string(j.type_name()) + " as " + std::string(wanted));
}

inline bool equalFold(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The member for `key`: an exact match first, else one that differs only in letter case, as the
// decoder the files were first written for accepted.
inline const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key)
{
    if (auto it = object.find(key); it != object.end()) {
        return &*it;
    }
    const nlohmann::json* found = nullptr;
    for (const auto& [name, value] : object.items()) {
        if (equalFold(name, key)) {
            found = &value;
        }
    }
    return found;
}

} // namespace detail

// Decodes into an existing value the way the settings files are read: members the type does not have
// are ignored, missing members keep their current value, null leaves plain values unchanged and clears
// absent-able ones, and a JSON type that does not fit fails the whole decode.
template <class T> [[nodiscard]] Status DecodeValue(const nlohmann::json& j, T& v)
{
    static_assert(!std::is_const_v<T>);
    if constexpr (HasCustomCodec<T>) {
        return CustomCodec<T>::Decode(j, v);
    } else if constexpr (std::same_as<T, bool>) {
        if (j.is_null()) {
            return {};
        }
        if (!j.is_boolean()) {
            return detail::mismatch(j, "a boolean");
        }
        v = j.get<bool>();
        return {};
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        using I = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
        if (j.is_null()) {
            return {};
        }
        if (!j.is_number_integer()) {
            return detail::mismatch(j, "an integer");
        }
        const bool fits = j.is_number_unsigned()
                              ? j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())
                              : std::in_range<I>(j.get<std::int64_t>());
        if (!fits) {
            return Fail("JSON number " + j.dump() + " is out of range");
        }
        v = static_cast<T>(j.get<I>());
        return {};
    } else if constexpr (std::same_as<T, std::string>) {
        if (j.is_null()) {
            return {};
        }
        if (!j.is_string()) {
            return detail::mismatch(j, "a string");
        }
        v = j.get<std::string>();
        return {};
    } else if constexpr (IsSetting<T>) {
        auto value = v.Get();
        if (auto st = DecodeValue(j, value); !st) {
            return st;
        }
        v.Store(std::move(value));
        return {};
    } else if constexpr (IsAtomic<T>) {
        auto value = v.load();
        if (auto st = DecodeValue(j, value); !st) {
            return st;
        }
        v.store(value);
        return {};
    } else if constexpr (IsOptional<T>) {
        if (j.is_null()) {
            v.reset();
            return {};
        }
        if (!v) {
            v.emplace();
        }
        return DecodeValue(j, *v);
    } else if constexpr (IsSmartPtr<T>) {
        using E = typename T::element_type;
        if (j.is_null()) {
            v.reset();
            return {};
        }
        if constexpr (std::is_const_v<E>) {
            // A shared record is never changed in place: decoding builds a fresh one.
            auto fresh = std::make_shared<std::remove_const_t<E>>();
            if (auto st = DecodeValue(j, *fresh); !st) {
                return st;
            }
            v = std::move(fresh);
            return {};
        } else {
            if (!v) {
                if constexpr (std::same_as<T, std::shared_ptr<E>>) {
                    v = std::make_shared<E>();
                } else {
                    v = std::make_unique<E>();
                }
            }
            return DecodeValue(j, *v);
        }
    } else if constexpr (IsVector<T>) {
        if (j.is_null()) {
            v.clear();
            return {};
        }
        if (!j.is_array()) {
            return detail::mismatch(j, "an array");
        }
        T out;
        for (const auto& e : j) {
            typename T::value_type item{};
            if (auto st = DecodeValue(e, item); !st) {
                return st;
            }
            out.push_back(std::move(item));
        }
        v = std::move(out);
        return {};
    } else if constexpr (IsMap<T>) {
        if (j.is_null()) {
            v.clear();
            return {};
        }
        if (!j.is_object()) {
            return detail::mismatch(j, "an object");
        }
        for (const auto& [name, value] : j.items()) {
            auto key = ParseMapKey<typename T::key_type>(name);
            if (!key) {
                return Fail(key.error());
            }
            if (auto st = DecodeValue(value, v[*key]); !st) {
                return Fail(Error::Wrap(name + ": ", st.error()));
            }
        }
        return {};
    } else if constexpr (Record<T>) {
        if (j.is_null()) {
            return {};
        }
        if (!j.is_object()) {
            return detail::mismatch(j, "an object");
        }
        Status result;
        T::ListMembers(v, [&](std::string_view, std::string_view key, auto& member, unsigned = kNoMark) {
            if (!result || key == "-") {
                return;
            }
            if (const nlohmann::json* found = detail::findMember(j, key)) {
                if (auto st = DecodeValue(*found, member); !st) {
                    result = Fail(Error::Wrap(std::string(key) + ": ", st.error()));
                }
            }
        });
        return result;
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

} // namespace orbisend::config
