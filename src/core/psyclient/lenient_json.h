#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

// Decoding rules shared by every game-service record: keys the record does not know are ignored, a
// missing or null key leaves the field at its zero value, a key also matches when only its letter case
// differs, and a value of the wrong JSON type fails the whole decode.
namespace orbisend::psyclient {

// Parses JSON text (see DecodeJSON: never throws, nesting is limited, errors quote no input). Empty
// input fails with "unexpected end of JSON input", like any truncated text.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text);

// Reads the fields of one record from a JSON object. The first failure is kept and later reads do
// nothing, so a decoder lists its fields and asks Finish() once.
class FieldReader final
{
public:
    // `record` names the record in error texts. Null reads as an object without keys.
    FieldReader(const nlohmann::json& value, std::string_view record);
    // A reader that may take values out of `value`: Raw moves them instead of copying.
    FieldReader(nlohmann::json& value, std::string_view record);

    void Text(std::string_view key, std::string& out);
    void Integer(std::string_view key, int64_t& out);
    void Real(std::string_view key, double& out);
    void Flag(std::string_view key, bool& out);
    void TextList(std::string_view key, std::vector<std::string>& out);
    // Present (null included) gives the raw value; absent leaves `out` empty. A reader given a changeable
    // value moves the member out of it.
    void Raw(std::string_view key, std::optional<nlohmann::json>& out);

    // Nested records decode through the record's own FromJSON overload.
    template <class T> void Record(std::string_view key, T& out)
    {
        if (const nlohmann::json* v = field(key)) {
            keep(FromJSON(*v, out));
        }
    }

    template <class T> void RecordList(std::string_view key, std::vector<T>& out)
    {
        const nlohmann::json* v = field(key);
        if (v == nullptr) {
            return;
        }
        if (!v->is_array()) {
            typeMismatch(key, *v, "list");
            return;
        }
        out.clear();
        out.reserve(v->size());
        for (const nlohmann::json& item : *v) {
            T element{};
            if (!keep(FromJSON(item, element))) {
                return;
            }
            out.push_back(std::move(element));
        }
    }

    [[nodiscard]] Status Finish() const;

private:
    // The member for `key` (an exact match first, else one that differs only in case), or nullptr when
    // absent or after a failure; field() also gives nullptr for null.
    const nlohmann::json* member(std::string_view key) const;
    const nlohmann::json* field(std::string_view key) const;
    void typeMismatch(std::string_view key, const nlohmann::json& value, std::string_view wanted);
    bool keep(const Status& status);

    const nlohmann::json* object = nullptr;
    nlohmann::json* movable = nullptr;
    std::string record;
    std::optional<Error> failure;
};

// Equal when only ASCII letter case differs; how record keys are matched.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The JSON type of a value as error texts name it ("string", "number", "bool", ...).
std::string_view JSONTypeName(const nlohmann::json& value);

} // namespace orbisend::psyclient
