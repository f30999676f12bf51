#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orbisend::psyclient {

// The text with the string values of the named keys (matched regardless of case, as the lenient decoder
// matches them, at any depth) replaced by a mark, for logging bodies that carry tickets or tokens. Works
// on any text, JSON or not, without re-encoding the rest.
std::string MaskJSONValues(std::string_view text, std::initializer_list<std::string_view> keys);

} // namespace orbisend::psyclient
