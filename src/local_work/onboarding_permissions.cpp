#include "src/local_work/onboarding_permissions.hpp"

#include "src/settings/record_read.hpp"

namespace orvane_desktop::onboarding_permissions {

platform::json::Ordered Status::to_json() const {
  platform::json::Ordered out;
  out["supported"] = supported;
  out["screen_capture"] = screen_capture;
  out["accessibility"] = accessibility;
  out["microphone"] = microphone;
  return out;
}

platform::Result<platform::json::Value> read_permission(const platform::json::Node& node) {
  return record_read::name_of(node, kPermissions);
}

Status status() { return Status{}; }

}  // namespace orvane_desktop::onboarding_permissions
