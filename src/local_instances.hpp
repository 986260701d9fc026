#pragma once
// The registry of local server instances, as start-up and the tray read it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace orvane_desktop::local_instances {

struct Instance {
  std::string id;
  std::string name;
  std::uint16_t frontend_port = 0;
  std::uint16_t api_port = 0;
  bool installed = false;
};

// The registered instances. The registry comes with the local stack; until then none is
// registered.
platform::Result<std::vector<Instance>> load();
// The instance whose loopback address has the saved server's origin, or none.
platform::Result<std::optional<Instance>> selected(const std::optional<std::string>& server_origin);

}  // namespace orvane_desktop::local_instances
