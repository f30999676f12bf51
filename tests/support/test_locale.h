#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale.h>
#include <optional>
#include <string>

namespace orbisend::testing {

// Makes the calling thread format and read dates in the language of the locale `name` (say "de_DE"), as a
// user's desktop in that language does, for tests of code that must not depend on it. Machines often have
// no such locale installed: the time part of it is built from the system's locale sources with localedef
// into `folder`, which takes a moment. Active() is false when that is not possible (no localedef or no
// sources), and the thread's locale stays as it was.
class ScopedTimeLocale
{
public:
    ScopedTimeLocale(const std::filesystem::path& folder, const std::string& name)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(folder, ec);
        const fs::path source = folder / (name + ".time-source");
        std::ofstream(source) << "LC_TIME\ncopy \"" << name << "\"\nEND LC_TIME\n";
        const std::string full = name + ".UTF-8";
        // Without the other categories localedef warns and exits with 1, but writes the locale (-c).
        const std::string command =
            "localedef -c -i '" + source.string() + "' -f UTF-8 '" + (folder / full).string() + "' >/dev/null 2>&1";
        (void)std::system(command.c_str());
        if (!fs::exists(folder / full / "LC_TIME", ec)) {
            why = "localedef could not build " + full;
            return;
        }
        std::optional<std::string> previousPath;
        if (const char* old = std::getenv("LOCPATH")) {
            previousPath = old;
        }
        ::setenv("LOCPATH", folder.c_str(), 1);
        locale = ::newlocale(LC_TIME_MASK, full.c_str(), static_cast<locale_t>(nullptr));
        if (previousPath) {
            ::setenv("LOCPATH", previousPath->c_str(), 1);
        } else {
            ::unsetenv("LOCPATH");
        }
        if (locale == static_cast<locale_t>(nullptr)) {
            why = "the built locale " + full + " does not load";
            return;
        }
        previous = ::uselocale(locale);
    }
    ~ScopedTimeLocale()
    {
        if (locale != static_cast<locale_t>(nullptr)) {
            ::uselocale(previous);
            ::freelocale(locale);
        }
    }
    ScopedTimeLocale(const ScopedTimeLocale&) = delete;
    ScopedTimeLocale& operator=(const ScopedTimeLocale&) = delete;

    bool Active() const { return locale != static_cast<locale_t>(nullptr); }
    const std::string& Why() const { return why; }

private:
    locale_t locale = static_cast<locale_t>(nullptr);
    locale_t previous = static_cast<locale_t>(nullptr);
    std::string why;
};

} // namespace orbisend::testing
