#pragma once
// Quick-ask panels: their per-panel state.

#include <map>
#include <mutex>
#include <string>

namespace orvane_desktop::quick_ask {

inline constexpr std::string_view kLabel = "quick-ask";
inline constexpr std::string_view kWindowRequired = "Quick Ask window required";
inline constexpr std::string_view kUnavailable =
    "The quick-ask panel is not available in this build yet.";

struct Panel {
  bool pinned = false;
  bool picker_open = false;
};

// Registered once at start, empty: the open panels by window label.
struct Panels {
  std::mutex mutex;
  std::map<std::string, Panel> by_label;
};

// Whether a window label names a quick-ask panel: "quick-ask" or "quick-ask-{uuid}".
bool is_panel_label(std::string_view label);

}  // namespace orvane_desktop::quick_ask
