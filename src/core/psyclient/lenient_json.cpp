/*
 * Reads members of a JSON object into typed C++ variables, tolerating absent or null members and
 * names that differ in ASCII case. A caller builds a reader over a parsed value, runs the typed
 * reads, then asks Finish for the outcome. The first failure stays in the reader and makes later
 * lookups find nothing, so single reads need no check. The reader holds a pointer to the value,
 * which must outlive it.
 */
#include "core/psyclient/lenient_json.h"

#include <limits>
#include <utility>

#include "core/common/json_util.h"

namespace orbisend::psyclient {

namespace {

// Empty text counts as whitespace too, since the search then finds nothing.
bool onlyWhitespace(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

} // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b)
{
    // The loop indexes both texts by the length of `a`, so unequal lengths must stop here.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A-Z fold, whatever the locale; bytes of non-ASCII characters must match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

Result<nlohmann::json> ParseJSON(std::string_view text)
{
    if (onlyWhitespace(text)) {
        return Fail("unexpected end of JSON input");
    }
    return DecodeJSON(text);
}

std::string_view JSONTypeName(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "bool";
    case nlohmann::json::value_t::string:
        return "string";
    case nlohmann::json::value_t::array:
        return "array";
    case nlohmann::json::value_t::object:
        return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "number";
    default:
        return "value";
    }
}

FieldReader::FieldReader(nlohmann::json& value, std::string_view recordName)
    : FieldReader(std::as_const(value), recordName)
{
    // `object` is null here when the value was null or of a wrong type; Raw then has nothing to
    // move from.
    if (object != nullptr) {
        movable = &value;
    }
}

FieldReader::FieldReader(const nlohmann::json& value, std::string_view recordName)
    : record(recordName)
{
    // A null value sets neither `object` nor `failure`: reads leave their outputs alone and Finish
    // succeeds.
    if (value.is_object()) {
        object = &value;
    } else if (!value.is_null()) {
        failure = Error("json: cannot unmarshal " + std::string(JSONTypeName(value)) + " into record " + record);
    }
}

// An exact name wins over a case-insensitive one. Among several folded matches the first in key
// order is taken: for "id", "ID" comes before "Id".
const nlohmann::json* FieldReader::member(std::string_view key) const
{
    if (failure || object == nullptr) {
        return nullptr;
    }
    if (auto it = object->find(key); it != object->end()) {
        return &*it;
    }
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (EqualFoldASCII(it.key(), key)) {
            return &it.value();
        }
    }
    return nullptr;
}

const nlohmann::json* FieldReader::field(std::string_view key) const
{
    const nlohmann::json* found = member(key);
    return (found == nullptr || found->is_null()) ? nullptr : found;
}

// Integer on 1.5 for key "n" of record "R" reports "number 1.5 into field R.n of type integer".
void FieldReader::typeMismatch(std::string_view key, const nlohmann::json& value, std::string_view wanted)
{
    std::string got(JSONTypeName(value));
    if (value.is_number()) {
        got += " " + value.dump();
    }
    failure = Error("json: cannot unmarshal " + got + " into field " + record + "." + std::string(key) + " of type "
                    + std::string(wanted));
}

// Stores only the first error, but the result speaks for this status alone, not for earlier
// failures.
bool FieldReader::keep(const Status& status)
{
    if (!status && !failure) {
        failure = status.error();
    }
    return status.has_value();
}

void FieldReader::Text(std::string_view key, std::string& out)
{
    if (const nlohmann::json* v = field(key)) {
        if (!v->is_string()) {
            typeMismatch(key, *v, "text");
            return;
        }
        out = v->get<std::string>();
    }
}

void FieldReader::Integer(std::string_view key, int64_t& out)
{
    if (const nlohmann::json* v = field(key)) {
        // is_number_integer is also true for unsigned values, so this test must come first;
        // otherwise 9223372036854775808 would skip the range check and turn negative.
        if (v->is_number_unsigned()) {
            const auto u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                typeMismatch(key, *v, "integer");
                return;
            }
            out = static_cast<int64_t>(u);
        } else if (v->is_number_integer()) {
            out = v->get<int64_t>();
        } else {
            // A fraction or an exponent is not an integer, even when its value happens to be whole.
            typeMismatch(key, *v, "integer");
        }
    }
}

void FieldReader::Real(std::string_view key, double& out)
{
    if (const nlohmann::json* v = field(key)) {
        if (!v->is_number()) {
            typeMismatch(key, *v, "real");
            return;
        }
        out = v->get<double>();
    }
}

void FieldReader::Flag(std::string_view key, bool& out)
{
    if (const nlohmann::json* v = field(key)) {
        if (!v->is_boolean()) {
            typeMismatch(key, *v, "flag");
            return;
        }
        out = v->get<bool>();
    }
}

void FieldReader::TextList(std::string_view key, std::vector<std::string>& out)
{
    const nlohmann::json* v = field(key);
    if (v == nullptr) {
        return;
    }
    if (!v->is_array()) {
        typeMismatch(key, *v, "list of text");
        return;
    }
    // Items are gathered aside, so a bad item late in the list leaves `out` untouched.
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const nlohmann::json& item : *v) {
        if (item.is_null()) {
            // A null item becomes an empty string and keeps its position: ["a", null] yields two
            // items.
            items.emplace_back();
        } else if (item.is_string()) {
            items.push_back(item.get<std::string>());
        } else {
            typeMismatch(key, item, "text");
            return;
        }
    }
    out = std::move(items);
}

void FieldReader::Raw(std::string_view key, std::optional<nlohmann::json>& out)
{
    // Unlike the typed reads, a null member counts as present here.
    if (const nlohmann::json* v = member(key)) {
        // Moving leaves a null in the source object, so a second Raw of the same key yields null.
        if (movable != nullptr) {
            // The reader was given the value to take apart: `v` points into it.
            out = std::move(const_cast<nlohmann::json&>(*v));
        } else {
            out = *v;
        }
    }
}

Status FieldReader::Finish() const
{
    if (failure) {
        return Fail(*failure);
    }
    return {};
}

} // namespace orbisend::psyclient
