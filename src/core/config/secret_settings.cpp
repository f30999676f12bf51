/*
 * Converts secret paths and values between their in-memory and file forms. Values stay raw JSON
 * text in the map, so nothing here depends on a member's type.
 */
#include "core/config/secret_settings.h"

namespace orbisend::config {

std::string JoinSecretPath(const SecretPath& path)
{
    std::string out;
    for (const auto& segment : path) {
        if (!out.empty()) {
            out += '.';
        }
        out += segment;
    }
    return out;
}

std::string jsonFieldName(std::string_view name, std::string_view jsonName)
{
    // "token,omitempty" gives "token"; ",omitempty" gives an empty key, so the member's own name
    // is used. Without a comma the whole text is the key.
    const std::string_view key = jsonName.substr(0, jsonName.find(','));
    return std::string(key.empty() ? name : key);
}

bool isEmptySecretValue(std::string_view raw)
{
    auto parsed = DecodeJSON(raw);
    if (!parsed) {
        return false;
    }
    // The type test must come before get_ref, which throws on a non-string. 0 and false count as
    // values.
    const nlohmann::json& value = *parsed;
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())
           || ((value.is_array() || value.is_object()) && value.empty());
}

Result<nlohmann::ordered_json> SecretSettingsToJSON(const SecretSettings& secrets)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The map iterates in ascending path order and ordered_json keeps insertion order, so the
    // output is sorted.
    for (const auto& [path, raw] : secrets) {
        auto value = DecodeOrderedJSON(raw);
        if (!value) {
            return Fail(value.error());
        }
        out[path] = std::move(*value);
    }
    return out;
}

Result<SecretSettings> SecretSettingsFromJSON(const nlohmann::json& value)
{
    SecretSettings out;
    if (value.is_null()) {
        return out;
    }
    if (!value.is_object()) {
        return Fail("cannot decode JSON " + std::string(value.type_name()) + " as an object");
    }
    for (const auto& [path, raw] : value.items()) {
        out[path] = EncodeJSON(raw);
    }
    return out;
}

} // namespace orbisend::config
