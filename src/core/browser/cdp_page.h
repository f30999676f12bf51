#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/browser/cdp_pipe.h"
#include "core/browser/cdp_process.h"
#include "core/common/error.h"

// The few page operations the automated sign-in needs, on top of a Pipe.
namespace orbisend::cdp {

// Attaches to the tab the browser opened at start (waiting for it to appear) and enables its page
// events; returns the page session's id. Using that tab instead of creating one leaves the user a single
// tab in a visible window.
[[nodiscard]] Result<std::string> AttachToFirstPage(Pipe& pipe, Clock::time_point deadline);

// Navigates the page and waits for the new document's load event. A navigation the browser refuses
// (unreachable host, bad address) fails with "page load error <the browser's error text>".
[[nodiscard]] Status
Navigate(Pipe& pipe, const std::string& sessionId, const std::string& url, Clock::time_point deadline);

// Evaluates `expression` in the page and returns its value, which must be a text.
[[nodiscard]] Result<std::string>
EvaluateText(Pipe& pipe, const std::string& sessionId, std::string_view expression, Clock::time_point deadline);

// Closes the browser on any state of the connection: asks it over the pipe (it then writes the profile
// to disk), else signals it; after `grace` it is killed. Ends the connection and reaps the process.
// Returns how the process ended.
std::string CloseBrowser(Pipe& pipe, BrowserProcess& process, std::chrono::milliseconds grace);

} // namespace orbisend::cdp
