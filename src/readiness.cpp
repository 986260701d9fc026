#include "src/readiness.hpp"

#include "src/record_read.hpp"

namespace orvane_desktop::readiness {

platform::Result<platform::json::Value> read_permission(const platform::json::Node& node) {
  return record_read::name_of(node, kPermissions);
}

platform::json::Ordered readiness(const platform::json::Value& connection_revision) {
  platform::json::Ordered out;
  out["connection_revision"] = platform::json::Ordered(connection_revision);
  for (auto p : kPermissions) out[std::string(p)] = "unsupported";
  return out;
}

}  // namespace orvane_desktop::readiness
