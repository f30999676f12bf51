#pragma once

#include <string>

namespace orbisend::app {

// The help text of "--help": what the program is, its options and the environment switches it reads.
std::string HelpText();

} // namespace orbisend::app
