#pragma once

#include <string>

namespace orbisend::app {

// The help text of "--help": what the program is, its options and the environment switches it reads.
std::string HelpText();

// Whether the window program takes the arguments after the program's name: none, or the toolkit's
// options that choose where and how it draws ("-platform NAME", "-display NAME", "-style NAME").
bool WindowArgumentsKnown(int argc, const char* const* argv);

} // namespace orbisend::app
