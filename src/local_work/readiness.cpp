#include "src/local_work/readiness.hpp"

#include "config/windows.hpp"

#include "src/settings/record_read.hpp"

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

platform::Result<platform::json::Ordered> focus(
    const std::vector<std::string>& labels,
    const std::function<platform::Result<bool>(const std::string& label)>& focused,
    const std::function<std::optional<std::string>(const std::string& label)>& conversation) {
  platform::json::Ordered out;
  for (const auto& label : labels) {
    if (label != config::windows::console && label != config::windows::quick_ask && !config::windows::is_extra_panel(label))
      continue;
    ORVANE_TRY(bool has, focused(label));
    if (!has) continue;
    out["focused"] = true;
    auto id = conversation(label);
    out["conversation_id"] = id ? platform::json::Ordered(*id) : platform::json::Ordered(nullptr);
    return out;
  }
  out["focused"] = false;
  out["conversation_id"] = nullptr;
  return out;
}

}  // namespace orvane_desktop::readiness
