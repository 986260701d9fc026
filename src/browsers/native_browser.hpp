#pragma once
// In-application browser tabs: the tab registry and the "bounds" record of the tab commands.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::native_browser {

// Registered once at start, empty.
struct NativeBrowsers {
  std::mutex mutex;
  std::vector<std::string> labels;  // webview labels of the open tabs
};

inline constexpr std::string_view kUnavailable =
    "Browser tabs inside the app are not available in this build yet.";

// {"x", "y", "width", "height"}, numbers. Unknown keys are skipped.
platform::Result<platform::json::Value> read_bounds(const platform::json::Node& node);

// The labels of all tabs, taken under the registry's lock (released before the tabs are touched).
std::vector<std::string> tab_labels(NativeBrowsers& browsers);

}  // namespace orvane_desktop::native_browser
