#pragma once
// The device link's state and the operations that start-up and the server switch call.
// The link itself (socket, pairing, supervisor) comes with the device-link work; until then
// nothing links and the status always reads "not linked".

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::device {

// Tells a running supervisor to end its link.
struct StopSignal {
  std::atomic<bool> stopped{false};
  void stop() { stopped.store(true); }
  bool stop_requested() const { return stopped.load(); }
};

// Registered once at start. The transition lock keeps linking, unlinking, routine approval,
// teardown and server switches from overlapping.
struct Device {
  std::mutex transition_lock;
  std::atomic<bool> connected{false};
  std::mutex supervisor_mutex;
  std::shared_ptr<StopSignal> supervisor;  // the current supervisor's stop signal, or none
};

// The answer of the device commands and the payload of "device-status".
struct DeviceStatus {
  bool linked = false;
  bool connected = false;
  platform::json::Value identity;  // a DeviceIdentity object, or null
  platform::json::Ordered to_json() const;
};

inline constexpr std::string_view kLinkUnavailable =
    "Linking this computer to your account is not available in this build yet.";

// Stops any running link, then starts the supervisor when this computer is linked to the saved
// server. No credentials can be stored in this build, so it only stops.
void start(Device& device);
// Signals the current supervisor, if any, to end its link.
void stop(Device& device);
// Stores the connected flag; the caller sends "device-status" with `status` to all windows.
void set_connected(Device& device, bool connected);
// The transition lock, held until the guard is dropped.
std::unique_lock<std::mutex> transition(Device& device);
// Never fails.
DeviceStatus status(const Device& device);
// One step of resetting the device's authority: the local authority settings are emptied in one
// settings update; a failed update gives the store's sentence.
platform::Status clear_authority_scope(const framework::Paths& paths);

}  // namespace orvane_desktop::device
