#pragma once
// The first-run permission step. This platform has none: every state reads false.

#include <array>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::onboarding_permissions {

inline constexpr std::array<std::string_view, 3> kPermissions = {"screen_capture", "accessibility",
                                                                 "microphone"};

struct Status {
  bool supported = false;
  bool screen_capture = false;
  bool accessibility = false;
  bool microphone = false;
  platform::json::Ordered to_json() const;
};

platform::Result<platform::json::Value> read_permission(const platform::json::Node& node);

// The fixed all-false status.
Status status();

}  // namespace orvane_desktop::onboarding_permissions
