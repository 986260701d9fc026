// The link's supervisor: one connection attempt after another, with back-off, until it is
// stopped, the server revokes the device, or the credential store holds no session credential.

#include <random>

#include "platform/async.hpp"
#include "platform/log.hpp"
#include "platform/secret.hpp"
#include "platform/sync.hpp"
#include "platform/websocket.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::device {

using platform::async::Task;
using platform::url::Url;
namespace json = platform::json;

namespace {

// The two race: whichever ends first wins, the other is cancelled. Which is looked at first is
// drawn afresh every time, so neither is preferred when both are ready. True when `stop` won.
Task<bool> stopped_first(const StopToken& token, Task<void> work) {
  static thread_local std::minstd_rand draw(std::random_device{}());
  if (draw() & 1u) co_return co_await platform::async::first_of(std::move(work), token->wait()) == 1;
  co_return co_await platform::async::first_of(token->wait(), std::move(work)) == 0;
}

Task<void> keep(Task<Ending> attempt, std::optional<Ending>& out) { out = co_await std::move(attempt); }

Task<void> close_browsers(Device& device) {
  if (!device.reach.browsers) co_return;
  auto closing = local_browser::close_all(*device.reach.browsers);
  co_await std::move(closing);
}

// Status and credential-store work blocks: it goes to the blocking pool.
Task<void> set_connected_off_worker(const framework::Paths& paths, std::shared_ptr<Device> device, bool connected) {
  auto job = platform::async::blocking([paths, device, connected] { set_connected(paths, *device, connected); });
  co_await std::move(job);
}

// The pause after a failed attempt; one that failed on the credential store also ends as soon as
// the store says a collection changed (unlocked, most likely), since nothing else may be wrong.
Task<void> pause(platform::async::Duration length, const AttemptNotes& notes,
                 std::shared_ptr<platform::async::Notify> store_changed, platform::async::Notify::Ticket ticket) {
  if (!notes.store_failed) {
    co_await platform::async::sleep_for(length);
    co_return;
  }
  co_await platform::async::first_of(platform::async::sleep_for(length), store_changed->wait(ticket));
}

Task<void> supervise(framework::Paths paths, std::shared_ptr<Device> device, Url server, StopToken token) {
  co_await close_browsers(*device);
  auto store_changed = std::make_shared<platform::async::Notify>();
  auto watching = platform::async::blocking(
      [store_changed] { return platform::secret::watch([store_changed] { store_changed->notify_all(); }); });
  const platform::secret::Watch watch = co_await std::move(watching);
  std::uint32_t attempt = 0;
  for (;;) {
    const auto ticket = store_changed->ticket();
    AttemptNotes notes;
    std::optional<Ending> outcome;
    if (co_await stopped_first(token, keep(connection(paths, *device, server, token, notes), outcome))) co_return;

    auto guard = co_await transition(*device);
    if (!connection_is_current(*device, token)) co_return;
    co_await set_connected_off_worker(paths, device, false);
    if (device->reach.close_agent_sessions) {
      auto closing = device->reach.close_agent_sessions();
      co_await std::move(closing);
    }

    // No credential to send: this computer is not linked (never was, or the store started late
    // or lost it), which only the server could call a revocation. Nothing is withdrawn.
    if (notes.not_linked) co_return;

    if (auto* failed = std::get_if<Failed>(&*outcome)) {
      platform::log::line("The device connection ended", failed->reason);
      if (attempt < UINT32_MAX) ++attempt;
      guard.unlock();
      const auto length = shell_core::device::backoff(attempt).count() * device->timing.backoff_second;
      if (device->timing.pausing) device->timing.pausing(length);
      if (co_await stopped_first(token, pause(length, notes, store_changed, ticket))) co_return;
      continue;
    }

    // Revoked: everything this computer allowed goes, and the session with it.
    auto cleared = co_await clear_authority_scope(paths, *device, false);
    if (!cleared) platform::log::line("Could not clear revoked device access", cleared.error());
    (void)take_rotated(*device, server);
    auto forgetting = platform::async::blocking([server] { (void)forget(server); });
    co_await std::move(forgetting);
    auto emitting = platform::async::blocking([paths, device] {
      if (!device->emit) return;
      try {
        device->emit(std::string(kStatusEvent), status(paths, *device).to_json());
      } catch (const std::exception&) {
      }
    });
    co_await std::move(emitting);
    co_return;
  }
}

// The newest rotated credential of `server`, left in its slot.
std::optional<TokenPair> peek_rotated(const Device& device, const Url& server) {
  std::lock_guard lock(device.rotated_mutex);
  if (!device.rotated || device.rotated->origin != origin_of(server)) return std::nullopt;
  return device.rotated->tokens;
}

void hand_rotated(Device& device, const Url& server, const TokenPair& tokens) {
  std::lock_guard lock(device.rotated_mutex);
  device.rotated = Rotated{origin_of(server), tokens};
}

// The store holds `tokens` now: the slot is emptied unless a newer credential took it meanwhile.
void settle_rotated(Device& device, const TokenPair& tokens) {
  std::lock_guard lock(device.rotated_mutex);
  if (device.rotated && device.rotated->tokens.refresh_token == tokens.refresh_token) device.rotated.reset();
}

constexpr std::string_view kNotCurrent = "the link was stopped";

// Whether the link waits for the credential store, where the person looks: the device status
// (sent as the attempt ends) and the tray's tooltip.
void set_waiting(Device& device, std::optional<std::string> why) {
  bool waiting = false;
  {
    std::lock_guard lock(device.connected_mutex);
    if (device.waiting == why) return;
    device.waiting = std::move(why);
    waiting = device.waiting.has_value();
  }
  if (device.reach.link_waiting) device.reach.link_waiting(waiting);
}

// The attempt's end when the credential store refused to keep the credential: a locked store is
// tried again as soon as it changes; one that cannot save (a full disk) has the link wait, and
// nothing is renewed meanwhile.
Failed store_refused(Device& device, const std::string& error, AttemptNotes& notes) {
  if (error.ends_with(platform::secret::kLocked)) {
    notes.store_failed = true;
    return Failed{error};
  }
  std::string why = std::string(kWaitingForStore) + ": " + error;
  set_waiting(device, why);
  return Failed{std::move(why)};
}

}  // namespace

void stop(Device& device) {
  StopToken current;
  {
    std::lock_guard lock(device.current_mutex);
    current = std::move(device.current);
  }
  if (current) current->stop();
  set_waiting(device, std::nullopt);
}

std::optional<TokenPair> take_rotated(Device& device, const Url& server) {
  std::lock_guard lock(device.rotated_mutex);
  if (!device.rotated || device.rotated->origin != origin_of(server)) return std::nullopt;
  auto tokens = std::move(device.rotated->tokens);
  device.rotated.reset();
  return tokens;
}

bool connection_is_current(const Device& device, const StopToken& token) {
  std::lock_guard lock(device.current_mutex);
  return device.current && device.current == token;
}

void start(const framework::Paths& paths, Device& device) {
  stop(device);
  const auto settings = settings::load_or_quarantine(paths).settings;
  if (!settings.server_url) return;
  // Only a store that definitely holds no credential means "not linked"; one that cannot be read
  // now (locked at login, not running yet) is tried again by the supervisor.
  auto stored = read_refresh(*settings.server_url);
  if (stored && !stored->has_value()) return;
  auto token = std::make_shared<platform::async::StopSignal>();
  {
    std::lock_guard lock(device.current_mutex);
    device.current = token;
  }
  platform::async::spawn(supervise(paths, device.shared_from_this(), *settings.server_url, token));
}

Task<Refreshed> refresh(const shell_core::device::Endpoints& endpoints, const std::string& refresh_token) {
  json::Value body = json::Value::object();
  body["refresh_token"] = refresh_token;
  auto sent = api("POST", endpoints.api_route("/api/v1/auth/refresh"), json::dump(body));
  auto answer = co_await std::move(sent);
  if (!answer) co_return Failed{answer.error()};
  if (answer->status == 401 || answer->status == 403) co_return Revoked{};
  if (answer->status >= 400) co_return Failed{"the server answered " + std::to_string(answer->status)};
  auto pair = TokenPair::read(answer->body);
  if (!pair) co_return Failed{"The refresh answer was not readable: " + pair.error()};
  co_return std::move(*pair);
}

Task<Ending> connection(const framework::Paths& paths, Device& device, const Url& server, const StopToken& token,
                        AttemptNotes& notes) {
  // Each refresh rotates the credential at the server, so one runs only once the store has just
  // kept a write: the credential the server takes is always one this computer kept, never one in
  // memory alone that a quit would lose (and the next start's refresh would then be refused as a
  // revocation). The newest credential is the one sent: one the server rotated and the store did
  // not take is stored first, since the server no longer takes the old one.
  std::string refresh_token;
  if (auto pending = peek_rotated(device, server)) {
    refresh_token = pending->refresh_token;
    auto guard = co_await transition(device);
    if (!connection_is_current(device, token)) co_return Failed{std::string(kNotCurrent)};
    auto storing = platform::async::blocking([server, tokens = *pending] { return store_refresh(server, tokens); });
    auto stored = co_await std::move(storing);
    if (!stored) co_return store_refused(device, stored.error(), notes);
    settle_rotated(device, *pending);
  } else {
    auto reading = platform::async::blocking([server] { return read_refresh(server); });
    auto stored = co_await std::move(reading);
    if (!stored) {
      notes.store_failed = true;
      co_return Failed{stored.error()};
    }
    if (!*stored) {
      notes.not_linked = true;
      co_return Failed{"no session credential is stored"};
    }
    refresh_token = std::move(**stored);
    // Under the lock, and only while this supervisor is in charge: an unlink that ran since the
    // read must not find the credential back afterwards.
    auto guard = co_await transition(device);
    if (!connection_is_current(device, token)) co_return Failed{std::string(kNotCurrent)};
    auto keeping = platform::async::blocking([server, refresh_token] { return store_refresh_again(server, refresh_token); });
    auto kept = co_await std::move(keeping);
    if (!kept) co_return store_refused(device, kept.error(), notes);
  }
  set_waiting(device, std::nullopt);

  auto discovering = endpoints(server);
  auto found = co_await std::move(discovering);
  if (!found) co_return Failed{found.error()};

  auto renewing = refresh(*found, refresh_token);
  Refreshed renewed = co_await std::move(renewing);
  if (std::holds_alternative<Revoked>(renewed)) co_return Revoked{};
  if (auto* failed = std::get_if<Failed>(&renewed)) co_return std::move(*failed);
  TokenPair tokens = std::get<TokenPair>(std::move(renewed));
  // Handed over before the wait for the lock: an unlink that stops this attempt meanwhile ends
  // the session with it, not with the credential the server no longer takes.
  hand_rotated(device, server, tokens);

  // Stored under the lock, and only while this supervisor is in charge: an unlink that ran
  // meanwhile must not find the credential back afterwards.
  {
    auto guard = co_await transition(device);
    if (!connection_is_current(device, token)) co_return Failed{std::string(kNotCurrent)};
    auto storing = platform::async::blocking([server, tokens] { return store_refresh(server, tokens); });
    auto stored = co_await std::move(storing);
    if (!stored) {
      notes.store_failed = true;
      co_return Failed{stored.error()};
    }
    settle_rotated(device, tokens);
  }

  platform::websocket::Request request;
  request.url = found->device_socket();
  request.headers.emplace_back("Sec-WebSocket-Protocol", "device, access_token." + tokens.access_token);
  auto admitting = admit(request.url);
  if (auto admitted = co_await std::move(admitting); !admitted) co_return Failed{std::move(admitted).error()};
  auto connecting = platform::websocket::Socket::connect(std::move(request));
  auto socket = co_await std::move(connecting);
  if (!socket) co_return Failed{socket.error()};

  co_await set_connected_off_worker(paths, device.shared_from_this(), true);
  auto serving = serve(paths, device, std::move(*socket));
  Ending ending = co_await std::move(serving);
  co_await close_browsers(device);
  co_return ending;
}

}  // namespace orvane_desktop::device
