#pragma once
// Readiness of this computer for screen work: permission states and the permission request.

#include <array>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::readiness {

inline constexpr std::array<std::string_view, 4> kPermissions = {
    "screen_capture", "accessibility", "microphone", "notifications"};

inline constexpr std::string_view kManagedByOs =
    "Permission setup is managed by your operating system.";

// A readiness::Permission by name; gives the name.
platform::Result<platform::json::Value> read_permission(const platform::json::Node& node);

// The Readiness record: the connection revision, then every permission "unsupported" (this
// platform asks for none of them).
platform::json::Ordered readiness(const platform::json::Value& connection_revision);

}  // namespace orvane_desktop::readiness
