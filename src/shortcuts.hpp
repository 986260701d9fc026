#pragma once
// Global shortcuts: which accelerator each action holds and what failed to bind.

#include <map>
#include <mutex>
#include <string>

#include "platform/json.hpp"
#include "src/settings.hpp"

namespace orvane_desktop::shortcuts {

// Registered once at start, empty: the accelerator registered per action name, and the
// registration problem per action name.
struct Bindings {
  std::mutex mutex;
  std::map<std::string, std::string> registered;
  std::map<std::string, std::string> problems;
};

inline constexpr std::string_view kUnavailable =
    "Global shortcuts are not available in this build yet.";

// One {"action", "accelerator", "problem"} per action, in the order of the actions. The problem
// names an accelerator that is set but not the one registered for its action.
platform::json::Ordered views(const settings::Shortcuts& shortcuts, Bindings& bindings);

}  // namespace orvane_desktop::shortcuts
