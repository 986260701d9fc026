#include "src/local_stack.hpp"

namespace orvane_desktop::local_stack {

namespace json = platform::json;

std::string_view status_name(Status status) {
  switch (status) {
    case Status::no_docker: return "no_docker";
    case Status::docker_stopped: return "docker_stopped";
    case Status::running: return "running";
    case Status::ready: return "ready";
  }
  return "no_docker";
}

platform::Result<json::Value> read_owner(const json::Node& node) {
  ORVANE_TRY(auto value, node.object());
  return value;
}

platform::Status control(Action) { return platform::fail(std::string(kUnavailable)); }

std::optional<Failure> diagnostic() { return std::nullopt; }

}  // namespace orvane_desktop::local_stack
