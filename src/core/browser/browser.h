#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

// Web browsers for the Epic sign-in: the user's default browser for pages the user completes alone, and a
// Chromium-family browser under remote control that reads the authorization code off the result page.
namespace orbisend {

// The program uses the defaults; tests point the browser at a temporary folder, run it headless and
// shorten the waits.
struct BrowserOptions
{
    // The browser's user-data folder; empty means shell::Paths().BrowserSessionFolder.
    std::string sessionFolder;
    // Time allowed for the whole automated sign-in, from launch to code.
    std::chrono::milliseconds allowance = std::chrono::minutes(5);
    // Pause between two readings of the page text.
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500);
    // The user signs in, so the program shows the window.
    bool headless = false;
    // "--name" or "--name=value" items placed after the standard flags, so they win where the browser
    // keeps the last value of a flag.
    std::vector<std::string> extraFlags;
    // The browser executable; empty means the first known browser found on PATH.
    std::string executable;
};

// The record read from Epic's result page; other members of the page's JSON are ignored.
struct EpicAuthResponse
{
    std::string AuthorizationCode; // "authorizationCode"; empty when null or missing
};

// Opens `url` in the user's default browser through "xdg-open" and returns at once. Only http and https
// addresses are opened: xdg-open hands anything else (file:, custom schemes) to whatever program is
// registered for it.
void OpenBrowser(const std::string& url);
// Opens the local folder `folder` in the user's file manager through "xdg-open" (the same launcher and
// environment as OpenBrowser) and returns at once. Only an absolute path to an existing folder is opened.
void OpenFolder(const std::string& folder);

// Starts a browser under remote control with the account's own profile, opens `url` (Epic's sign-in,
// leading to a page whose text is JSON with "authorizationCode"), and returns the code once the page
// shows it. Fails when the user closes the browser, when the allowance runs out, or when the browser
// cannot be started. Blocks for up to the allowance: never call it on the UI thread. A stop requested on
// `stop` ends the wait at once with an error carrying errc::kCanceled and closes the browser (which may
// take the browser a few seconds to save the profile), so a quitting program is not held for the allowance.
[[nodiscard]] Result<std::string> OpenAutoChromiumBrowser(const std::string& url,
                                                          std::int64_t profileId,
                                                          const BrowserOptions& options = {},
                                                          std::stop_token stop = {});

// Deletes the browser's user-data folder with all profiles in it. A missing folder is no error.
void ClearBrowserSession(const BrowserOptions& options = {});
// Deletes one account's profile folder and nothing else. A missing folder is no error.
void ClearBrowserProfile(std::int64_t profileId, const BrowserOptions& options = {});

// "orbisend_profile_<profileId>": the account's profile folder inside the session folder.
std::string BrowserProfileName(std::int64_t profileId);

// The executable called `name` on `searchPath` (a PATH value); a name holding a slash is taken as a path.
// Relative and empty PATH entries are skipped, so nothing runs from the current folder. Empty when none.
std::string FindExecutable(std::string_view name, std::string_view searchPath);

// The first Chromium-family browser found on `searchPath`, in the order headless_shell, headless-shell,
// chromium, chromium-browser, google-chrome and its channels, the usual absolute paths, chrome; when none
// is found, "google-chrome" (whose start then fails with the system's reason).
std::string FindChromiumExecutable(std::string_view searchPath);

// The browser's arguments after the program name: the automation client's standard flags, then this
// sign-in's (window, user-data folder, profile, remote control over the pipe), then `extraFlags`, then the
// start page about:blank.
std::vector<std::string> ChromiumArguments(const std::string& sessionFolder,
                                           std::int64_t profileId,
                                           bool isHeadless,
                                           const std::vector<std::string>& extraFlags);

// Decodes the page text. The errors name where the text is broken but never quote it: it may hold the
// code.
[[nodiscard]] Result<EpicAuthResponse> DecodeEpicAuthResponse(std::string_view text);

} // namespace orbisend
