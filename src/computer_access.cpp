#include "src/computer_access.hpp"

namespace orvane_desktop::computer_access {

platform::json::Ordered Granted::to_json() const {
  platform::json::Ordered out;
  out["id"] = id;
  out["path"] = path;
  out["agent_id"] = agent_id ? platform::json::Ordered(*agent_id) : platform::json::Ordered();
  return out;
}

platform::Status clear(Access& access) {
  auto guard = access.lock.lock();
  if (!guard) return platform::fail(guard.error());
  return platform::ok();
}

}  // namespace orvane_desktop::computer_access
