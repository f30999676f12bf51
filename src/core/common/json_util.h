#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orbisend {

// Everything the program writes uses these rules: members in insertion (declaration) order, `<`, `>`,
// `&`, U+2028 and U+2029 escaped so the text is safe to embed in HTML, invalid UTF-8 replaced.
// indent < 0 gives the compact wire form, otherwise that many spaces per level.
std::string EncodeJSON(const nlohmann::ordered_json& value, int indent = -1);

} // namespace orbisend
