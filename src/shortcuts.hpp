#pragma once
// Global shortcuts: which accelerator each action holds and what failed to bind.

#include <map>
#include <mutex>
#include <string>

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

}  // namespace orvane_desktop::shortcuts
