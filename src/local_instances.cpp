#include "src/local_instances.hpp"

namespace orvane_desktop::local_instances {

platform::Result<std::vector<Instance>> load() { return std::vector<Instance>{}; }

platform::Result<std::optional<Instance>> selected(const std::optional<std::string>&) {
  return std::optional<Instance>{};
}

}  // namespace orvane_desktop::local_instances
