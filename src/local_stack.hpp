#pragma once
// The local server stack as the shell sees it: the status word, the owner record of set-up,
// the start/stop/update control and the last container failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::local_stack {

enum class Status { no_docker, docker_stopped, running, ready };
std::string_view status_name(Status status);

enum class Action { start, stop, update };

// The last failed container command since start.
struct Failure {
  std::string action;
  std::string category;
  std::optional<std::int64_t> exit_code;
};

inline constexpr std::string_view kUnavailable =
    "Local workspaces are not available in this build yet.";

// The "owner" argument of set_up_local: an object with the keys "email", "password",
// "organization", "provider", "api_key", "instance_name" and "instance_id". Which keys are
// required and how the values are checked belongs to the set-up itself; here only its shape.
platform::Result<platform::json::Value> read_owner(const platform::json::Node& node);

// Starts, stops or updates the saved local instance.
platform::Status control(Action action);
// The last Failure since start, or none.
std::optional<Failure> diagnostic();

}  // namespace orvane_desktop::local_stack
