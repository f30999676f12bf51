#include "core/browser/browser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/browser/cdp_page.h"
#include "core/browser/cdp_pipe.h"
#include "core/browser/cdp_process.h"
#include "core/common/file_store.h"
#include "core/common/json_util.h"
#include "core/common/logger.h"
#include "core/common/paths.h"

namespace orbisend {

namespace {

using Clock = cdp::Clock;

constexpr std::string_view kCodeWord = "\"authorizationCode\"";
constexpr std::string_view kPageTextScript = "document.body.innerText";
// Time the browser gets to write the profile to disk and exit once the sign-in is over.
constexpr std::chrono::milliseconds kCloseGrace = std::chrono::seconds(5);

struct Flag
{
    std::string_view name;
    std::string_view value; // empty: a switch without value
};

// The automation client's standard set, in its order.
constexpr Flag kStandardFlags[] = {
    {"no-first-run", ""},
    {"no-default-browser-check", ""},
    {"hide-scrollbars", ""},
    {"mute-audio", ""},
    {"disable-background-networking", ""},
    {"enable-features", "NetworkService,NetworkServiceInProcess"},
    {"disable-background-timer-throttling", ""},
    {"disable-backgrounding-occluded-windows", ""},
    {"disable-breakpad", ""},
    {"disable-client-side-phishing-detection", ""},
    {"disable-default-apps", ""},
    {"disable-dev-shm-usage", ""},
    {"disable-extensions", ""},
    {"disable-features", "site-per-process,Translate,BlinkGenPropertyTrees"},
    {"disable-hang-monitor", ""},
    {"disable-ipc-flooding-protection", ""},
    {"disable-popup-blocking", ""},
    {"disable-prompt-on-repost", ""},
    {"disable-renderer-backgrounding", ""},
    {"disable-sync", ""},
    {"force-color-profile", "srgb"},
    {"metrics-recording-only", ""},
    {"safebrowsing-disable-auto-update", ""},
    {"enable-automation", ""},
    {"password-store", "basic"},
    {"use-mock-keychain", ""},
};

constexpr std::string_view kChromiumNames[] = {
    "headless_shell",
    "headless-shell",
    "chromium",
    "chromium-browser",
    "google-chrome",
    "google-chrome-stable",
    "google-chrome-beta",
    "google-chrome-unstable",
    "/usr/bin/google-chrome",
    "/usr/local/bin/chrome",
    "/snap/bin/chromium",
    "chromium-freeworld", // Fedora's build with the codecs (RPM Fusion)
    // Flatpak's launchers for its Chromium and Chrome (SteamOS, Bazzite and other immutable systems install
    // browsers this way); the per-user installation's are looked for beside them.
    "/var/lib/flatpak/exports/bin/org.chromium.Chromium",
    "/var/lib/flatpak/exports/bin/com.google.Chrome",
    "chrome",
};

std::string flagText(const Flag& flag)
{
    std::string text = "--" + std::string(flag.name);
    if (!flag.value.empty()) {
        text += "=" + std::string(flag.value);
    }
    return text;
}

std::string sessionFolderOf(const BrowserOptions& options)
{
    return options.sessionFolder.empty() ? shell::Paths().BrowserSessionFolder : options.sessionFolder;
}

std::string searchPath()
{
    const char* path = std::getenv("PATH");
    return path == nullptr ? std::string() : std::string(path);
}

bool isExecutableFile(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The browser's own words for a page or browser that went away.
bool isClosedBrowser(const Error& error)
{
    return error.Text().find("target closed") != std::string::npos
           || error.Text().find("session deleted") != std::string::npos;
}

// Navigates, then reads the page text until it holds the code word. Returns that text.
Result<std::string> waitForCodePage(cdp::Pipe& pipe,
                                    const std::string& sessionId,
                                    const std::string& url,
                                    Clock::time_point deadline,
                                    std::chrono::milliseconds pollInterval)
{
    if (auto loaded = cdp::Navigate(pipe, sessionId, url, deadline); !loaded) {
        // A window closed while the sign-in page still loads is the same user decision as a later one.
        if (isClosedBrowser(loaded.error())) {
            log::Warn("User hsas closed the browser.");
        }
        return std::unexpected(loaded.error());
    }
    for (;;) {
        auto text = cdp::EvaluateText(pipe, sessionId, kPageTextScript, deadline);
        if (!text) {
            if (isClosedBrowser(text.error())) {
                log::Warn("User hsas closed the browser.");
                return std::unexpected(text.error());
            }
            // The time-out, a stop, or a connection that cannot carry another try.
            if (text.error().Is(errc::kDeadline) || text.error().Is(errc::kCanceled) || !pipe.IsConnected()) {
                return std::unexpected(text.error());
            }
        } else if (text->find(kCodeWord) != std::string::npos) {
            log::Debug("Auth retrieved, waiting for browser to save profile.");
            return std::move(*text);
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Fail(cdp::DeadlineError());
        }
        pipe.Idle(std::min(deadline, now + pollInterval));
    }
}

// Starts the browser, runs the sign-in in it and closes it again on every way out.
Result<std::string> runBrowser(const std::string& executable,
                               const std::vector<std::string>& arguments,
                               const std::string& url,
                               Clock::time_point deadline,
                               std::chrono::milliseconds pollInterval,
                               std::stop_token stop)
{
    auto process = cdp::BrowserProcess::Start(executable, arguments);
    if (!process) {
        return Fail(Error::Wrap("failed to start the browser: ", process.error()));
    }
    cdp::Pipe pipe(process->TakeConnection());
    pipe.StopWaitsOn(stop);
    auto sessionId = cdp::AttachToFirstPage(pipe, deadline);
    // Closing must still reach the browser after a stop, so it can write the profile before it exits.
    auto close = [&] {
        pipe.StopWaitsOn({});
        return cdp::CloseBrowser(pipe, *process, kCloseGrace);
    };
    if (!sessionId) {
        const std::string ending = close();
        if (sessionId.error().Is(errc::kCanceled)) {
            return std::unexpected(sessionId.error());
        }
        if (sessionId.error().Is(cdp::kTargetClosed)) {
            return Fail("failed to start the browser: it quit before answering (" + ending + ")");
        }
        return Fail(Error::Wrap("failed to start the browser: ", sessionId.error()));
    }
    auto text = waitForCodePage(pipe, *sessionId, url, deadline, pollInterval);
    close();
    return text;
}

} // namespace

std::string BrowserProfileName(std::int64_t profileId) { return "orbisend_profile_" + std::to_string(profileId); }

std::string FindExecutable(std::string_view name, std::string_view path)
{
    if (name.empty()) {
        return {};
    }
    if (name.find('/') != std::string_view::npos) {
        return isExecutableFile(std::string(name)) ? std::string(name) : std::string();
    }
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') {
            continue;
        }
        std::string candidate(dir);
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::string FindChromiumExecutable(std::string_view path)
{
    for (const std::string_view name : kChromiumNames) {
        if (std::string found = FindExecutable(name, path); !found.empty()) {
            return found;
        }
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        for (const std::string_view app : {"org.chromium.Chromium", "com.google.Chrome"}) {
            const std::string launcher = std::string(home) + "/.local/share/flatpak/exports/bin/" + std::string(app);
            if (isExecutableFile(launcher)) {
                return launcher;
            }
        }
    }
    return "google-chrome";
}

std::vector<std::string> ChromiumArguments(const std::string& sessionFolder,
                                           std::int64_t profileId,
                                           bool isHeadless,
                                           const std::vector<std::string>& extraFlags)
{
    std::vector<std::string> arguments;
    for (const Flag& flag : kStandardFlags) {
        arguments.push_back(flagText(flag));
    }
    if (isHeadless) {
        arguments.emplace_back("--headless");
    }
    arguments.push_back("--user-data-dir=" + sessionFolder);
    arguments.push_back("--profile-directory=" + BrowserProfileName(profileId));
    arguments.emplace_back("--disable-restore-session-state");
    arguments.emplace_back("--disable-blink-features=AutomationControlled");
    arguments.emplace_back("--remote-debugging-pipe");
    arguments.insert(arguments.end(), extraFlags.begin(), extraFlags.end());
    // A blank start page instead of the new-tab page, which would load remote content.
    arguments.emplace_back("about:blank");
    return arguments;
}

Result<EpicAuthResponse> DecodeEpicAuthResponse(std::string_view text)
{
    const std::string prefix = "failed to decode the authorization response: ";
    auto parsed = DecodeJSON(text);
    if (!parsed) {
        return Fail(prefix + parsed.error().Text());
    }
    const nlohmann::json& document = *parsed;
    if (!document.is_object()) {
        return Fail(prefix + "not a JSON object");
    }
    EpicAuthResponse response;
    if (const auto code = document.find("authorizationCode"); code != document.end() && !code->is_null()) {
        if (!code->is_string()) {
            return Fail(prefix + "authorizationCode is not a text");
        }
        response.AuthorizationCode = code->get<std::string>();
    }
    return response;
}

void OpenBrowser(const std::string& url)
{
    FuncDebug();
    auto fail = [](std::string_view why) { log::Error("Failed to open the browser", {{"err", why}}); };
    if (!startsWithNoCase(url, "https://") && !startsWithNoCase(url, "http://")) {
        fail("only http and https addresses are opened");
        return;
    }
    const std::string executable = FindExecutable("xdg-open", searchPath());
    if (executable.empty()) {
        fail("xdg-open not found on PATH");
        return;
    }
    if (auto started = cdp::SpawnDetached(executable, {url}); !started) {
        fail(started.error().Text());
    }
}

void OpenFolder(const std::string& folder)
{
    FuncDebug();
    auto fail = [](std::string_view why) { log::Error("Failed to open the folder", {{"err", why}}); };
    std::error_code ec;
    // Absolute, so xdg-open can never read it as an option or an address.
    if (folder.empty() || folder.front() != '/' || !std::filesystem::is_directory(folder, ec)) {
        fail("not an existing folder");
        return;
    }
    const std::string executable = FindExecutable("xdg-open", searchPath());
    if (executable.empty()) {
        fail("xdg-open not found on PATH");
        return;
    }
    if (auto started = cdp::SpawnDetached(executable, {folder}); !started) {
        fail(started.error().Text());
    }
}

Result<std::string> OpenAutoChromiumBrowser(const std::string& url,
                                            std::int64_t profileId,
                                            const BrowserOptions& options,
                                            std::stop_token stop)
{
    FuncDebug();
    const std::string folder = sessionFolderOf(options);
    const std::string executable =
        options.executable.empty() ? FindChromiumExecutable(searchPath()) : options.executable;
    const std::vector<std::string> arguments =
        ChromiumArguments(folder, profileId, options.headless, options.extraFlags);
    const auto deadline = Clock::now() + options.allowance;
    log::Debug("Opening browser for Epic Games authentication...");

    Result<std::string> text = [&]() -> Result<std::string> {
        // Without a folder the browser would fall back to the user's own everyday profile.
        if (stop.stop_requested()) {
            return Fail(cdp::CanceledError());
        }
        if (folder.empty()) {
            return Fail("failed to start the browser: the browser session folder is not set");
        }
        // The profiles hold the Epic session cookies: private like every other file of ours.
        if (auto made = MakePrivateDirs(folder); !made) {
            return Fail(Error::Wrap("failed to start the browser: ", made.error()));
        }
        return runBrowser(executable, arguments, url, deadline, options.pollInterval, stop);
    }();
    if (!text && text.error().Is(errc::kCanceled)) {
        // The program is quitting or the user gave up: no failure of the sign-in itself.
        log::Info("Browser sign-in stopped");
        return std::unexpected(text.error());
    }
    if (!text) {
        log::Error("Error or expiration of the delay for authentification", {{"err", text.error()}});
        return std::unexpected(text.error());
    }
    auto response = DecodeEpicAuthResponse(*text);
    if (!response) {
        log::Error("Unable to parse the JSON response", {{"err", response.error()}});
        return std::unexpected(response.error());
    }
    return std::move(response->AuthorizationCode);
}

void ClearBrowserSession(const BrowserOptions& options)
{
    FuncDebug();
    const std::string folder = sessionFolderOf(options);
    if (folder.empty()) {
        log::Error("Failed to clear browser session", {{"err", "the browser session folder is not set"}});
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) {
        log::Error("Failed to clear browser session", {{"err", "remove " + folder + ": " + ec.message()}});
    }
}

void ClearBrowserProfile(std::int64_t profileId, const BrowserOptions& options)
{
    FuncDebug();
    const std::string folder = sessionFolderOf(options);
    if (folder.empty()) {
        log::Error("Failed to clear browser profile", {{"err", "the browser session folder is not set"}});
        return;
    }
    const std::string profile = (std::filesystem::path(folder) / BrowserProfileName(profileId)).string();
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    if (ec) {
        log::Error("Failed to clear browser profile", {{"err", "remove " + profile + ": " + ec.message()}});
    }
}

} // namespace orbisend
