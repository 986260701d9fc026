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
// Credential-store calls block; they run on the blocking pool (the credential store refuses the
// main thread), and none of them raises the store's unlock prompt except `ask_to_unlock`, which
// only the person's own actions call. Nothing here prints, and no message carries a token.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/secret.hpp"
#include "platform/sync.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"
#include "shell_core/device.hpp"
#include "shell_core/routine_grants.hpp"

namespace platform::websocket {
class Socket;
}
namespace orvane_desktop::screen {
struct ScreenState;
}
namespace orvane_desktop::computer_access {
struct Access;
}
namespace orvane_desktop::routine_access {
struct Access;
}
namespace orvane_desktop::local_browser {
struct Browsers;
}

namespace orvane_desktop::device {

using shell_core::routine_grants::DeviceIdentity;
using shell_core::routine_grants::StoredDeviceIdentity;

// The service name of every credential-store entry of this application.
inline constexpr std::string_view kService = "Mirevo";
inline constexpr std::string_view kStatusEvent = "device-status";

// Sends an event with its payload to every window of the application (from any thread).
using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

using TransitionLock = platform::async::AsyncMutex<>;
using TransitionGuard = TransitionLock::Guard;

// The stop token of one supervisor: set once, waited on by the supervisor; compared by identity.
using StopToken = std::shared_ptr<platform::async::StopSignal>;

class CallHandler;  // src/device/calls.hpp

// The subsystems the link reaches: what it withdraws and what serves the server's calls.
// Start-up fills it once, before the set-up step; an unset member is skipped (tests that build
// the link without the rest of the application).
struct Reach {
  screen::ScreenState* screen = nullptr;
  computer_access::Access* computer = nullptr;
  routine_access::Access* routines = nullptr;
  local_browser::Browsers* browsers = nullptr;
  // Coding-agent sessions: close every one (the task ends once they have ended); close those
  // opened by one call.
  std::function<platform::async::Task<void>()> close_agent_sessions;
  std::function<void(const std::string& call_id)> close_sessions_opened_by;
  // The tray's tooltip: an agent is working on this computer, or no longer.
  std::function<void(bool working)> working;
  // The tray's tooltip: the link waits for the credential store to save again, or no longer.
  std::function<void(bool waiting)> link_waiting;
  // Serves each call of the server; unset: every operation is refused as unknown.
  std::shared_ptr<CallHandler> calls;
};

// The link's clocks. Tests shorten them.
struct Timing {
  std::chrono::milliseconds ping{25000};
  // What one second of the back-off table lasts.
  std::chrono::milliseconds backoff_second{1000};
  // Told the length of each back-off pause as it begins: tests follow the table through it.
  std::function<void(std::chrono::milliseconds)> pausing;
  // The whole of one request of linking (discovery, preview, redeem, registration), its answer's
  // last byte included.
  std::chrono::milliseconds request{20000};
};

// The server's answer to the refresh and redeem requests. Never written.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  // The whole body: other keys are ignored; a repeated key, a missing one or a value that is not
  // text fails (the reader's description, never shown with the body).
  static platform::Result<TokenPair> read(std::string_view body);
};

// A session credential the server rotated that is not known to be stored yet: the store refused
// it, or the attempt that received it was stopped before it could store it. It is the one the
// server takes now, so the next attempt sends it and an unlink ends the session with it.
struct Rotated {
  std::string origin;
  TokenPair tokens;
};

// Registered once at start (made shared: the supervisor keeps it alive). The transition lock keeps
// linking, unlinking, routine approval, teardown and server switches from overlapping; it guards
// no data.
struct Device : std::enable_shared_from_this<Device> {
  explicit Device(Emit emit_to_all = {}) : emit(std::move(emit_to_all)) {}

  TransitionLock transition;
  mutable std::mutex connected_mutex;
  bool connected = false;  // the link's socket is open
  // Why the link waits instead of renewing its session (under connected_mutex), or none.
  std::optional<std::string> waiting;
  mutable std::mutex current_mutex;
  StopToken current;  // the stop token of the supervisor in charge, or none
  mutable std::mutex rotated_mutex;
  std::optional<Rotated> rotated;
  Emit emit;
  Reach reach;
  Timing timing;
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
  // The session credential cannot be read because the credential store is locked: linked is
  // false, though the link may well be there.
  bool store_locked = false;
  // Why the link waits instead of renewing its session (kWaitingForStore and why), or none.
  std::optional<std::string> waiting;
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
// Writes the session credential that is stored already once more: whether the credential store
// can keep what a refresh would give (a full disk refuses every write), asked before the
// refresh rotates the credential at the server. A refused write is the store's own sentence.
platform::Status store_refresh_again(const platform::url::Url& server, const std::string& refresh_token);
// The stored refresh token: none only when the store definitely holds no such entry; a store
// that is locked, unreachable or failing is a failure (its sentence never carries the token).
platform::Result<std::optional<std::string>> read_refresh(const platform::url::Url& server);
// The stored refresh token; every failure, a missing entry included, gives none.
std::optional<std::string> stored_refresh(const platform::url::Url& server);
// Deletes the session credential, then the identity (tried whatever the first gave). Fails when
// the session credential may still be there; a leftover identity alone keeps nothing linked.
platform::Status forget(const platform::url::Url& server);
// The person's own action (linking, unlinking, a routine's grant or its revocation): where the
// credential store is locked, it asks them once to unlock it. Background work never calls it.
platform::Status ask_to_unlock();
// The person's own storing action (linking, a routine's grant): `ask_to_unlock`, and where the
// store has no default collection, the keyring's own prompt makes one. Fails with the store's
// sentence (platform::secret::kStayedLocked, kNoDefault, or one that it cannot be reached).
platform::Status prepare_to_store();

// What the routine commands and checks answer while the credential store is locked.
inline constexpr std::string_view kStoreLocked = "The credential store is locked; unlock it and try again.";
inline constexpr std::string_view kStoreUnreachable =
    "The credential store could not be reached; try again once it is running.";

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

// ---- the link: supervisor, connection attempts, socket session ----

// Why a socket session, and with it a connection attempt, ended.
struct Revoked {};  // the server no longer accepts this device
struct Failed {
  std::string reason;
};
using Ending = std::variant<Revoked, Failed>;

inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kUserAgent = "Mirevo/0.2.0 (linux)";
inline constexpr std::string_view kSocketEnded = "the socket ended";
inline constexpr std::string_view kServerClosed = "the server closed the socket";
inline constexpr std::uint16_t kRevokedClose = 4403;

// Stops any supervisor in charge; then, with a server configured and a session credential for it
// (or a credential store that cannot say, which the supervisor retries until it can: a store
// that then holds none ends it, nothing withdrawn), spawns a new one. Reads
// the settings and the credential store on the caller's thread, which is never the main thread;
// waits for nothing else.
void start(const framework::Paths& paths, Device& device);
// Takes the stop token out of the slot and sets it, and the link no longer waits. The supervisor
// ends by itself; the caller does its own clean-up.
void stop(Device& device);

// Why an attempt did not renew the session, followed by ": " and the store's sentence: the
// credential store refused to keep the credential it holds, so it could not keep a new one either,
// and the server keeps the one stored.
inline constexpr std::string_view kWaitingForStore = "The device link waits until the credential store can save again";
// Whether the slot holds this very token.
bool connection_is_current(const Device& device, const StopToken& token);

// What an attempt tells its supervisor beside its ending.
struct AttemptNotes {
  // It ended on the credential store (locked, unreachable): a change of the store may mend it
  // before the pause is over.
  bool store_failed = false;
  // The store answered that it holds no session credential for the server: the link ends
  // without withdrawing anything.
  bool not_linked = false;
};

// One connection attempt: credential, a write of it again to see that the store can keep a new
// one (or the rotated one stored, when the store did not take it before), discovery, refresh (the
// rotated token handed to `Device::rotated` at once, then stored under the transition lock while
// this supervisor is still current), the socket, the session. A store that cannot keep the
// credential ends the attempt before the refresh, the link waiting (kWaitingForStore).
platform::async::Task<Ending> connection(const framework::Paths& paths, Device& device,
                                         const platform::url::Url& server, const StopToken& token,
                                         AttemptNotes& notes);

// The newest session credential of `server` that the server rotated but the store does not hold
// yet, taken out of `Device::rotated` (only when it is that server's).
std::optional<TokenPair> take_rotated(Device& device, const platform::url::Url& server);

// The refresh's answer: a new pair, revoked (401, 403), or the reason it failed.
using Refreshed = std::variant<TokenPair, Revoked, Failed>;
platform::async::Task<Refreshed> refresh(const shell_core::device::Endpoints& endpoints,
                                         const std::string& refresh_token);

// One open device socket, from the hello to its end. Abandoning the task (the supervisor was
// stopped) aborts its calls and drops the socket, as its own end does.
platform::async::Task<Ending> serve(const framework::Paths& paths, Device& device, platform::websocket::Socket socket);

// The number of server calls running on this computer, across sessions.
std::size_t in_flight();

// ---- linking and unlinking ----

// The linking question: a warning with the allow label and "Cancel"; `answer(true)` only for
// allow. Called from a runtime thread; the hook carries its dialog to the main thread.
using Ask = std::function<void(const std::string& title, const std::string& message, const std::string& allow,
                               std::function<void(bool)> answer)>;

inline constexpr std::string_view kLinkTitle = "Let your agents work on this computer?";
inline constexpr std::string_view kAllow = "Allow";
// The question's text for the account's e-mail address and the server's host.
std::string link_message(std::string_view email, std::string_view host);

// Links this computer with a pairing code, under the transition lock for the whole run.
platform::async::Task<platform::Result<DeviceStatus>> device_link(const framework::Paths& paths, Device& device,
                                                                  std::string code, Ask ask);
// Unlinking answers this when the session credential cannot be read or removed: nothing was
// sent to the server, and the next start links again.
inline constexpr std::string_view kStillLinked =
    "The credential store could not be reached, so this computer is still linked.";
// Unlinking answers this when the person left the credential store locked.
inline constexpr std::string_view kStillLinkedLocked =
    "The credential store stayed locked, so this computer is still linked.";
// Linking answers one of these, before the code is redeemed, when the credential could not be
// kept: nothing was changed here or at the server.
inline constexpr std::string_view kStoreNotReached = "The credential store could not be reached, so nothing was changed.";
inline constexpr std::string_view kStoreStayedLocked = "The credential store stayed locked, so nothing was changed.";
inline constexpr std::string_view kStoreNoDefault =
    "The credential store has no default collection, so nothing was changed.";
// Which of the three for a failure of `prepare_to_store`.
std::string_view nothing_changed(const std::string& store_error);

// The device_unlink command: under the transition lock, everything withdrawn (routine grants
// included), the session forgotten and ended at the server.
platform::async::Task<platform::Result<DeviceStatus>> device_unlink(const framework::Paths& paths, Device& device);
// Withdraws, forgets the session and asks the server to end it with its newest credential, or
// answers kStillLinked (before anything is sent) when the credential cannot be read or removed.
// The person's own action: a locked store asks them once. The caller holds the lock.
platform::async::Task<platform::Result<DeviceStatus>> unlink(const framework::Paths& paths, Device& device,
                                                             bool clear_routines);
// Ends the session at the server; a failure is printed. True once the server answered, a refusal
// included (a session it does not know is as good as ended); false for no answer or a server
// error, which a later try may get past.
platform::async::Task<bool> revoke_session(const shell_core::device::Endpoints& endpoints, std::string refresh_token);

// A link in flight: the session a pairing code was redeemed for, kept in the credential store from
// the redeem (before the registration) until the link is kept or undone, so that a run cut in
// between (a crash, a kill) leaves the next start what it needs to settle it.
struct InFlight {
  platform::url::Url server;  // the server address the link was made with
  std::string refresh_token;
  std::string dump() const;
  // Both keys as text, each once; the server an address.
  static platform::Result<InFlight> read(std::string_view text);
};
// The entry "device-link-pending" under "Mirevo".
platform::Result<platform::secret::Entry> in_flight_keychain();
// Settles a link that a cut run left in flight, under the transition lock. One whose session this
// computer kept (a session credential is stored for its server) went through: what it had left,
// the routine grants pruned for its identity, is done. Any other is ended at the server. The entry
// goes once that is done; one whose logout got no answer stays for the next start, or for the
// next link, which settles it first. While the store cannot be read (locked, not running) it is
// tried again each time the store changes, never asking the person to unlock it.
platform::async::Task<void> settle_link_in_flight(framework::Paths paths, std::shared_ptr<Device> device);
// What a withdrawal takes back; an unset member is skipped.
struct Withdrawal {
  Device* device = nullptr;  // the link: stopped first, and said to be not connected last
  screen::ScreenState* screen = nullptr;
  computer_access::Access* computer = nullptr;
  routine_access::Access* routines = nullptr;
  // False keeps the shared routine grants of the current identity (a link dropped or replaced).
  bool clear_routines = true;
  local_browser::Browsers* browsers = nullptr;
  std::function<platform::async::Task<void>()> close_agent_sessions;
};
// The one list of the steps that take back what this computer allowed a server: the link, screen
// use, whole-computer consents, routine grants, folder grants with local services and coding
// consents, browsers, coding agents, the link's status. Every step runs whatever the ones before
// it gave (browsers, tabs and agent sessions close also when a store cannot be written), and the
// first failure is the answer. Unlinking and the server switch both run it.
platform::async::Task<platform::Status> withdraw(const framework::Paths& paths, Withdrawal what);
// `withdraw` of everything the link reaches. The caller holds the lock.
platform::async::Task<platform::Status> clear_authority_scope(const framework::Paths& paths, Device& device,
                                                              bool clear_routines);

// ---- the server's API ----

inline constexpr std::chrono::milliseconds kRequestLimit{20000};

// Whether the link may send to `address`. An address on this computer (a loopback address, or a
// name such as localhost: each address it names) is sent to only while what listens at its port
// there is the person's or root's (the container engine's proxy, which publishes a local
// workspace's ports): another account's listener, or one whose owner cannot be told, refuses
// with a sentence that says so. Nothing listening passes: the connection is refused anyway.
// Every request and the socket of the link ask it first.
platform::async::Task<platform::Status> admit(const platform::url::Url& address);

// A request of the device link's API: the user agent, the time limit (20 seconds), redirects
// within the origin only when it carries a token or a code, each address admitted first (`admit`).
platform::async::Task<platform::Result<platform::http::Response>> api(std::string method, platform::url::Url url,
                                                                      std::optional<std::string> body,
                                                                      std::optional<std::string> bearer = {});
// The same, its failure told apart: no answer, an answer whose body broke off or ran out of time,
// or one too large.
platform::async::Task<std::expected<platform::http::Response, platform::http::Error>> api_exchange(
    std::string method, platform::url::Url url, std::optional<std::string> body, std::optional<std::string> bearer,
    std::chrono::milliseconds limit = kRequestLimit);

// Where the server's API and device socket are: its public endpoints answer, checked. No answer
// or an error status: the server did not say; an answer that cannot be read through: it was not
// readable.
platform::async::Task<platform::Result<shell_core::device::Endpoints>> endpoints(
    const platform::url::Url& server, std::chrono::milliseconds limit = kRequestLimit);

}  // namespace orvane_desktop::device
