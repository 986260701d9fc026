#include "src/device.hpp"

#include "src/settings.hpp"

namespace orvane_desktop::device {

platform::json::Ordered DeviceStatus::to_json() const {
  platform::json::Ordered out;
  out["linked"] = linked;
  out["connected"] = connected;
  out["identity"] = platform::json::Ordered(identity);
  return out;
}

void start(Device& device) { stop(device); }

void stop(Device& device) {
  std::shared_ptr<StopSignal> current;
  {
    std::lock_guard lock(device.supervisor_mutex);
    current = std::move(device.supervisor);
  }
  if (current) current->stop();
}

void set_connected(Device& device, bool connected) { device.connected.store(connected); }

std::unique_lock<std::mutex> transition(Device& device) {
  return std::unique_lock<std::mutex>(device.transition_lock);
}

DeviceStatus status(const Device& device) {
  DeviceStatus s;
  s.connected = device.connected.load();
  // Only a stored device credential makes a link; this build stores none.
  s.linked = false;
  return s;
}

platform::Status clear_authority_scope(const framework::Paths& paths) {
  auto r = settings::update(paths, [](settings::Settings& s) { settings::clear_local_authority(s); });
  if (!r) return platform::fail(r.error());
  return platform::ok();
}

}  // namespace orvane_desktop::device
