#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"

namespace orbisend::shell {

// The session autostart entry: an XDG autostart desktop entry named "tarvik-orbisend".
inline constexpr std::string_view kAutostartName = "tarvik-orbisend";
inline constexpr std::string_view kAutostartDisplayName = "Orbisend";

// The Exec= value for a program path: the path in double quotes with ", `, $ and \ escaped, every
// backslash escaped once more for the string level, and % written as %%. A path with a control character
// (or that is not UTF-8) cannot be written into an entry and is refused.
[[nodiscard]] Result<std::string> DesktopExecValue(std::string_view program);

// The whole entry for `program`.
[[nodiscard]] Result<std::string> AutostartEntryText(std::string_view program);

// <XDG_CONFIG_HOME or $HOME/.config>/autostart/tarvik-orbisend.desktop
[[nodiscard]] Result<std::string> AutostartFilePath();

// The path a session entry should name for `program`: an installed bundle runs from a folder of its
// version (<root>/<version>/bin/orbisend), which the next installed version leaves behind, so when
// <root>/current/bin/orbisend is the same file, that path, which always names the installed version.
// Any other program path as it is.
std::string LastingProgramPath(const std::string& program);

// Writes the entry anew (creating the folder when needed).
[[nodiscard]] Status EnableAutostart(std::string_view program);
// Deletes the entry; a missing entry is an error with errc::kNotExist.
[[nodiscard]] Status DisableAutostart();

} // namespace orbisend::shell
