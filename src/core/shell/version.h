#pragma once

#include <string>
#include <string_view>

namespace orbisend::shell {

// Semantic-versioning 2.0.0 precedence over texts that start with "v": "v" major[.minor[.patch]], and on
// a full major.minor.patch an optional "-" pre-release and "+" build data. A missing minor or patch counts
// as 0 and build data is ignored. Numbers are compared as digit strings, so any length works.

// True when `version` is such a text.
bool IsValidVersion(std::string_view version);

// -1, 0 or 1 as `a` ranks below, equal to or above `b`. An invalid text ranks below every valid one and
// two invalid texts rank equal.
int CompareVersions(std::string_view a, std::string_view b);

// Puts a "v" in front of a text that does not start with a lowercase "v"; an empty text stays empty.
std::string NormalizeVersion(std::string_view version);

} // namespace orbisend::shell
