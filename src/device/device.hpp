#pragma once
// The device link and access grants: the device session, the socket session and its supervisor,
// the call router, whole-computer consents, routine access and approved local services. It owns
// what this computer promised the server and routes each server call to the local tool below it.
//
// What the device link knows about itself between runs: the session credential (refresh token)
// and the identity bound to it, kept per server origin in the desktop credential store; the
// link's status and the "device-status" event; the transition lock that serialises every change
// of the link. Nothing is cached: each call reads the settings and the credential store afresh.
//
// Credential-store calls block; they run on the caller's thread (the main thread for the
// synchronous commands, a worker or the blocking pool for the rest). Nothing here prints, and no
// message carries a token.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/secret.hpp"
#include "platform/sync.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"
#include "shell_core/device.hpp"
#include "shell_core/routine_grants.hpp"

namespace orvane_desktop::device {

using shell_core::routine_grants::DeviceIdentity;
using shell_core::routine_grants::StoredDeviceIdentity;

// The service name of every credential-store entry of this application.
inline constexpr std::string_view kService = "Mirevo";
inline constexpr std::string_view kStatusEvent = "device-status";

// Tells a running supervisor to end its link.
struct StopSignal {
  std::atomic<bool> stopped{false};
  void stop() { stopped.store(true); }
  bool stop_requested() const { return stopped.load(); }
};

// Sends an event with its payload to every window of the application.
using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

using TransitionLock = platform::async::AsyncMutex<>;
using TransitionGuard = TransitionLock::Guard;

// Registered once at start. The transition lock keeps linking, unlinking, routine approval,
// teardown and server switches from overlapping; it guards no data.
struct Device {
  explicit Device(Emit emit_to_all = {}) : emit(std::move(emit_to_all)) {}

  TransitionLock transition;
  mutable std::mutex connected_mutex;
  bool connected = false;  // the link's socket is open
  std::mutex current_mutex;
  std::shared_ptr<StopSignal> current;  // the running supervisor's stop signal, or none
  Emit emit;
};

// The server's answer to the refresh and redeem requests. Never written.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  // The whole body: other keys are ignored; a repeated key, a missing one or a value that is not
  // text fails (the reader's description, never shown with the body).
  static platform::Result<TokenPair> read(std::string_view body);
};

// The server's answer to the pairing preview.
struct Me {
  std::string email;
  static platform::Result<Me> read(std::string_view body);
};

// The answer of the device commands and the payload of "device-status".
struct DeviceStatus {
  bool linked = false;
  bool connected = false;
  std::optional<DeviceIdentity> identity;
  platform::json::Ordered to_json() const;
};

// The ASCII serialisation of the server address's origin, as the entries are named.
std::string origin_of(const platform::url::Url& server);

// The entry "device:{origin}" under "Mirevo".
platform::Result<platform::secret::Entry> keychain(const platform::url::Url& server);
// The entry "device-identity:{origin}" under "Mirevo".
platform::Result<platform::secret::Entry> identity_keychain(const platform::url::Url& server);

// Keeps the refresh token and the identity from the access token bound to it. Nothing is written
// when the access token names no identity; a failed identity write leaves the new token beside
// the earlier identity, which then no longer matches.
platform::Status store_refresh(const platform::url::Url& server, const TokenPair& tokens);
// The stored refresh token; every failure, a missing entry included, gives none.
std::optional<std::string> stored_refresh(const platform::url::Url& server);
// Deletes the session credential, then the identity; failures are ignored.
void forget(const platform::url::Url& server);

// The device identity the rest of the system may trust, checked against the stored credential
// and the configured server.
platform::Result<DeviceIdentity> identity(const framework::Paths& paths);
// Never fails: false or null in the field that could not be read.
DeviceStatus status(const framework::Paths& paths, const Device& device);
// Stores the flag, then sends "device-status" with the new status (every call, changed or not).
void set_connected(const framework::Paths& paths, Device& device, bool connected);
// Succeeds only while the settings still name `server` with this connection revision.
platform::Status ensure_connection(const framework::Paths& paths, const platform::url::Url& server,
                                   std::string_view revision);

// Waits, in arrival order, until the transition lock is free and takes it. The guard may be held
// across waits and dropped on any thread. Holders must not ask again.
platform::async::Task<TransitionGuard> transition(Device& device);
// The same for plain blocking jobs (the blocking pool or a thread of their own); never call it
// from a runtime worker or the main thread.
TransitionGuard transition_blocking(Device& device);

// Stops any running link; with a server configured and a session credential stored for it the
// link's supervisor would start (it does not exist yet in this build).
void start(const framework::Paths& paths, Device& device);
// Signals the current supervisor, if any, to end its link.
void stop(Device& device);
// One step of resetting the device's authority: the local authority settings are emptied in one
// settings update; a failed update gives the store's sentence.
platform::Status clear_authority_scope(const framework::Paths& paths);

// Where the server's API and device socket are: its public endpoints answer, checked.
platform::async::Task<platform::Result<shell_core::device::Endpoints>> endpoints(const platform::url::Url& server);

inline constexpr std::string_view kLinkUnavailable =
    "Linking this computer to your account is not available in this build yet.";

}  // namespace orvane_desktop::device
