#pragma once
// Activity entries that the windows report, shown in the tray's activity menu.

#include <map>
#include <mutex>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::activity {

// Registered once at start, empty: the entries each window last reported, by window label.
struct Activity {
  std::mutex mutex;
  std::map<std::string, platform::json::Value> by_window;
};

inline constexpr std::string_view kUnavailable =
    "The activity menu is not available in this build yet.";

// One Entry: "id" (UUID text), "title" (text), "path" (text), "stop_conversation" (optional
// UUID text), "question" (optional bool, false when absent); other keys skipped. Gives the
// entry in its written key order.
platform::Result<platform::json::Value> read_entry(const platform::json::Node& node);
// A list of entries.
platform::Result<platform::json::Value> read_entries(const platform::json::Node& node);

}  // namespace orvane_desktop::activity
