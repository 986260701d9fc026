#pragma once
// Whole-computer consents: the lock around "computer-access.json" and what the shell calls.

#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::computer_access {

// Registered once at start; held around every load-modify-save of the consent store.
struct Access {
  platform::GuardedLock lock;
};

// One whole-computer consent as the page sees it.
struct Granted {
  std::string id;
  std::string path;
  std::optional<std::string> agent_id;
  platform::json::Ordered to_json() const;
};

inline constexpr std::string_view kUnavailable =
    "Whole-computer access is not available in this build yet.";

// Saves an empty consent list. Nothing can store a consent in this build, so there is nothing
// to empty yet; the lock is still taken so that a poisoned store reports itself.
platform::Status clear(Access& access);

}  // namespace orvane_desktop::computer_access
