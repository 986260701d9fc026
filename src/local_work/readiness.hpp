#pragma once
// Readiness of this computer for screen work: permission states and the permission request.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>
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

// Whether one of the windows that show conversations ("main", "quick-ask", "quick-ask-{uuid}")
// has the keyboard focus, and the conversation it last reported: {"focused", "conversation_id"}.
// `focused` answers for one window label (the window system's failure text on failure),
// `conversation` the recorded conversation of a label.
platform::Result<platform::json::Ordered> focus(
    const std::vector<std::string>& labels,
    const std::function<platform::Result<bool>(const std::string& label)>& focused,
    const std::function<std::optional<std::string>(const std::string& label)>& conversation);

}  // namespace orvane_desktop::readiness
