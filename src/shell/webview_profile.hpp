#pragma once
// The one browser profile of the console, companion and quick-ask windows: their website data
// (cookies, local storage) lives in "console-webview" in the local data directory, so a sign-in
// in the console holds in the companion and the panels too.

#include <string>
#include <string_view>

#include "framework/window.hpp"
#include "platform/result.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::webview_profile {

// Options for a window with its webview on `first_page` (an absolute address), with the shared
// profile. Fails with the path service's sentence when the local data directory is unknown.
platform::Result<framework::WindowOptions> window(const framework::App& app, std::string_view label,
                                                  std::string first_page);

// The companion's and the panel's kind of window: no frame, clear around the page, above every
// other window on every workspace, out of the taskbar, of a size the application sets.
void float_over_desktop(framework::WindowOptions& options);

}  // namespace orvane_desktop::webview_profile
