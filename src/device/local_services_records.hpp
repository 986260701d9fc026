#pragma once
// Local model and MCP services the user approved, as the settings keep them.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::local_services {

enum class Kind { Model, Mcp };

struct Service {
  std::string id;
  std::string name;
  Kind kind = Kind::Model;
  std::string endpoint;  // the service's loopback http address
  std::optional<std::string> model;
  bool operator==(const Service&) const = default;
};

std::string_view kind_name(Kind kind);

platform::Result<Service> read(const platform::json::Node& node);
platform::json::Ordered to_json(const Service& service);

}  // namespace orvane_desktop::local_services
