#pragma once
// Desktop notifications: the notice record pages send, and the delivered-notification state.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::notify {

// Registered once at start, empty: what each shown notification leads to.
struct Delivered {
  struct Target {
    std::uint32_t id = 0;
    std::string path;
    std::string approval_id;  // empty for an inbox notice
  };
  std::mutex mutex;
  std::deque<Target> targets;
};

inline constexpr std::string_view kUnavailable =
    "Desktop notifications are not available in this build yet.";

// A Notice tagged on "kind": "inbox" {title, body, path} or "approval" {title, body, path,
// approval_id, approve_label, reject_label}; every field a required text, other keys skipped;
// also the positional form [kind, fields…]. Gives the notice as an object with "kind" first.
platform::Result<platform::json::Value> read_notice(const platform::json::Node& node);

}  // namespace orvane_desktop::notify
