// Linking this computer with a pairing code, unlinking it, and withdrawing what the link and the
// local consents allow.

#include "platform/async.hpp"
#include "platform/log.hpp"
#include "platform/sync.hpp"
#include "platform/teardown.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/computer_access.hpp"
#include "src/device/device.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_work/screen.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::device {

using platform::async::Task;
using platform::url::Url;
using platform::Result;
namespace json = platform::json;
using shell_core::device::Endpoints;

namespace {

constexpr std::string_view kConnectFirst = "Connect the app to a server first.";
constexpr std::string_view kCodeRefused = "That code has expired or was already used. Try again.";
constexpr std::string_view kNotLinked = "Not linked.";
constexpr std::string_view kRevokeFailed = "Could not revoke the device session";

// Blocking work (settings, the credential store) goes to the blocking pool; its lambda owns
// copies of what it needs, since it runs to its end even when the task was cancelled.
template <class F>
auto off_worker(F fn) {
  return platform::async::blocking(std::move(fn));
}

settings::Settings read_settings(const framework::Paths& paths) { return settings::load_or_quarantine(paths).settings; }

std::string code_body(const std::string& code) {
  json::Value body = json::Value::object();
  body["code"] = code;
  return json::dump(body);
}

bool error_status(unsigned status) { return status >= 400 && status <= 599; }

// A request failed: no answer, or an error status. The description names the host and the
// status, never the request's body.
std::optional<std::string> failure_of(const std::expected<platform::http::Response, platform::http::Error>& answer,
                                      const Url& url) {
  if (!answer) return answer.error().message;
  if (error_status(answer->status)) {
    return "The server " + url.host() + " answered " + std::to_string(answer->status) + ".";
  }
  return std::nullopt;
}

// The body of the preview's or the redeem's answer. A failed request (no answer, or an error
// status) means the server did not take the code; an answer that came but could not be read
// through (its body broke off, ran out of time or passed the cap) is told by the HTTP client's
// description, since the code may well be good.
Result<std::string> code_answer(std::expected<platform::http::Response, platform::http::Error> answer) {
  if (answer) {
    if (error_status(answer->status)) return platform::fail(std::string(kCodeRefused));
    return std::move(answer->body);
  }
  const auto& error = answer.error();
  if (error.refused) return platform::fail(error.message);
  // A server that was only slow has not said the code is bad: telling the person it expired
  // would send them after a new one.
  if (error.timed_out) return platform::fail(error.message);
  if (error.failure == platform::http::Failure::no_answer || error_status(error.status))
    return platform::fail(std::string(kCodeRefused));
  return platform::fail(error.message);
}

Task<Result<DeviceStatus>> status_off_worker(const framework::Paths& paths, std::shared_ptr<Device> device) {
  auto job = off_worker([paths, device] { return status(paths, *device); });
  co_return co_await std::move(job);
}

Task<void> set_connected_off_worker(const framework::Paths& paths, std::shared_ptr<Device> device, bool connected) {
  auto job = off_worker([paths, device, connected] { set_connected(paths, *device, connected); });
  co_await std::move(job);
}

// The task a hook starts; a throw from the hook itself counts as the task's.
Task<void> started(std::function<Task<void>()> start) {
  auto task = start();
  co_await std::move(task);
}

// Keeps what the redeem gave before anything else is asked of the server.
platform::Status keep_in_flight(const Url& server, const std::string& refresh_token) {
  ORVANE_TRY(auto entry, in_flight_keychain());
  if (auto written = entry.set(InFlight{server, refresh_token}.dump()); !written)
    return platform::fail("The keychain refused the session: " + written.error());
  return platform::ok();
}

platform::Status drop_in_flight() {
  ORVANE_TRY(auto entry, in_flight_keychain());
  ORVANE_CHECK(entry.remove());
  return platform::ok();
}

// Ends the session the link had just received, and forgets it here.
Task<void> undo(const Endpoints& endpoints, const Url& server, const std::string& refresh_token) {
  co_await revoke_session(endpoints, refresh_token);
  auto forgetting = off_worker([server] {
    (void)forget(server);
    (void)drop_in_flight();
  });
  co_await std::move(forgetting);
}

// What a cut run left in flight, and whether its session was kept: a session credential is stored
// for its server (the link's own, or what a refresh rotated it into since).
struct Left {
  InFlight link;
  bool kept = false;
};

// None when nothing is in flight; a failure when the store cannot say.
Result<std::optional<Left>> left_in_flight() {
  ORVANE_TRY(auto entry, in_flight_keychain());
  ORVANE_TRY(auto text, entry.get());
  if (!text) return std::optional<Left>{};
  auto link = InFlight::read(*text);
  if (!link) {
    // Nothing it names can be ended.
    platform::log::line("An unfinished link could not be read", link.error());
    ORVANE_CHECK(entry.remove());
    return std::optional<Left>{};
  }
  ORVANE_TRY(auto stored, read_refresh(link->server));
  return std::optional<Left>(Left{std::move(*link), stored.has_value()});
}

enum class Settled { done, unreadable, unanswered };

// The caller holds the transition lock.
Task<Settled> settle_in_flight(const framework::Paths& paths, Device& device) {
  auto looking = off_worker([] { return left_in_flight(); });
  auto left = co_await std::move(looking);
  if (!left) co_return Settled::unreadable;
  if (!*left) co_return Settled::done;
  const InFlight link = std::move((*left)->link);
  if ((*left)->kept) {
    // The link went through up to its last step: the routine grants are pruned for its identity,
    // while its server is the one configured.
    if (device.reach.routines) {
      auto pruning = off_worker(
          [paths, access = device.reach.routines, origin = origin_of(link.server)]() -> platform::Status {
            auto current = identity(paths);
            if (!current || current->origin != origin) return platform::ok();
            return routine_access::retain_shared(*access, paths, *current);
          });
      if (auto pruned = co_await std::move(pruning); !pruned)
        platform::log::line("Could not finish an unfinished link", pruned.error());
    }
  } else {
    auto discovering = endpoints(link.server, device.timing.request);
    auto found = co_await std::move(discovering);
    if (!found) {
      platform::log::line(kRevokeFailed, found.error());
      co_return Settled::unanswered;
    }
    auto ending = revoke_session(*found, link.refresh_token);
    if (!co_await std::move(ending)) co_return Settled::unanswered;
  }
  auto dropping = off_worker([] { return drop_in_flight(); });
  if (!co_await std::move(dropping)) co_return Settled::unreadable;
  co_return Settled::done;
}

}  // namespace

std::string link_message(std::string_view email, std::string_view host) {
  return "Agents of " + std::string(email) + " on " + std::string(host) +
         " will be able to work on this computer when you choose \"This computer\" in a chat - in the folder "
         "you pick, as the mode you pick allows.";
}

Task<Result<platform::http::Response>> api(std::string method, Url url, std::optional<std::string> body,
                                           std::optional<std::string> bearer) {
  auto sent = api_exchange(std::move(method), std::move(url), std::move(body), std::move(bearer));
  auto answer = co_await std::move(sent);
  if (!answer) co_return platform::fail(std::move(answer.error().message));
  co_return std::move(*answer);
}

Task<std::expected<platform::http::Response, platform::http::Error>> api_exchange(std::string method, Url url,
                                                                                 std::optional<std::string> body,
                                                                                 std::optional<std::string> bearer,
                                                                                 std::chrono::milliseconds limit) {
  platform::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = limit;
  request.admit = admit;
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
    // Every body of this API carries a token or a code.
    request.secret_body = true;
  }
  auto sent = platform::http::exchange_following(std::move(request));
  co_return co_await std::move(sent);
}

Task<bool> revoke_session(const Endpoints& endpoints, std::string refresh_token) {
  json::Value body = json::Value::object();
  body["refresh_token"] = std::move(refresh_token);
  const Url route = endpoints.api_route("/api/v1/auth/logout");
  auto sent = api_exchange("POST", route, json::dump(body), std::nullopt);
  auto answer = co_await std::move(sent);
  auto failed = failure_of(answer, route);
  if (!failed) co_return true;
  platform::log::line(kRevokeFailed, *failed);
  // Refused (a token it does not know, a request it will not take): asking again changes nothing.
  co_return answer && answer->status < 500;
}

Task<void> settle_link_in_flight(framework::Paths paths, std::shared_ptr<Device> device) {
  constexpr auto kRetry = std::chrono::minutes(1);  // for a store that says nothing when it comes up
  auto store_changed = std::make_shared<platform::async::Notify>();
  std::optional<platform::secret::Watch> watch;
  for (;;) {
    const auto ticket = store_changed->ticket();
    Settled settled = Settled::done;
    {
      auto locking = transition(*device);
      TransitionGuard guard = co_await std::move(locking);
      auto settling = settle_in_flight(paths, *device);
      settled = co_await std::move(settling);
    }
    if (settled != Settled::unreadable) co_return;
    if (!watch) {
      // Watched only once it is needed; a change before the watch was in place is not missed.
      auto watching = platform::async::blocking(
          [store_changed] { return platform::secret::watch([store_changed] { store_changed->notify_all(); }); });
      watch.emplace(co_await std::move(watching));
      continue;
    }
    co_await platform::async::first_of(store_changed->wait(ticket), platform::async::sleep_for(kRetry));
  }
}

Task<platform::Status> withdraw(const framework::Paths& paths, Withdrawal what) {
  // A consent store that cannot be written must not leave a browser, its debugging transport or a
  // coding agent running past the authority it ran under.
  platform::Teardown down;
  if (what.device) down.run("Stopping the device link", [&] { stop(*what.device); });
  if (what.screen) down.run("Ending screen use", [&] { screen::stop(*what.screen); });
  if (what.computer) {
    auto clearing = down.run_task("Revoking whole-computer access", off_worker([paths, access = what.computer] {
                                    return computer_access::clear(*access, paths);
                                  }));
    co_await std::move(clearing);
  }
  if (what.routines) {
    auto pruning = down.run_task(
        "Removing routine permissions",
        off_worker([paths, access = what.routines, clear_routines = what.clear_routines]() -> platform::Status {
          if (clear_routines) return routine_access::clear(*access, paths);
          auto current = identity(paths);
          return routine_access::retain_shared(*access, paths, current ? std::optional(*current) : std::nullopt);
        }));
    co_await std::move(pruning);
  }
  {
    auto emptying = down.run_task("Removing folder grants and local services", off_worker([paths]() -> platform::Status {
                                    auto emptied = settings::update(paths, settings::clear_local_authority);
                                    if (!emptied) return platform::fail(std::move(emptied).error());
                                    return platform::ok();
                                  }));
    co_await std::move(emptying);
  }
  if (what.browsers) {
    auto closing = down.run_task("Closing the browsers", local_browser::close_all(*what.browsers));
    co_await std::move(closing);
  }
  // Awaited to their end: no agent outlives the authority it ran under.
  if (what.close_agent_sessions) {
    auto closing = down.run_task("Closing the coding agents", started(what.close_agent_sessions));
    co_await std::move(closing);
  }
  if (what.device) {
    // Held while the job runs when the device is shared (the job runs on after a cancellation).
    auto reporting = down.run_task("Reporting the link's status",
                                   off_worker([paths, held = what.device->weak_from_this().lock(), device = what.device] {
                                     set_connected(paths, *device, false);
                                   }));
    co_await std::move(reporting);
  }
  co_return down.result();
}

Task<platform::Status> clear_authority_scope(const framework::Paths& paths, Device& device, bool clear_routines) {
  const Reach& reach = device.reach;
  Withdrawal what{&device,        reach.screen,   reach.computer,           reach.routines,
                  clear_routines, reach.browsers, reach.close_agent_sessions};
  auto withdrawing = withdraw(paths, std::move(what));
  co_return co_await std::move(withdrawing);
}

Task<Result<DeviceStatus>> unlink(const framework::Paths& paths, Device& device, bool clear_routines) {
  // The session credential must be known before anything goes: one that cannot be read now is
  // still there, and an unlink that went on without it would leave the session alive at the
  // server and the link back at the next start.
  struct Before {
    std::optional<Url> server;
    std::optional<std::string> token;
    std::optional<std::string_view> unread;  // why the credential could not be read
  };
  auto reading = off_worker([paths] {
    Before b;
    b.server = read_settings(paths).server_url;
    if (!b.server) return b;
    (void)ask_to_unlock();
    auto stored = read_refresh(*b.server);
    if (!stored) {
      b.unread = stored.error() == platform::secret::kLocked ? kStillLinkedLocked : kStillLinked;
      return b;
    }
    b.token = std::move(*stored);
    return b;
  });
  Before before = co_await std::move(reading);
  if (before.unread) co_return platform::fail(std::string(*before.unread));

  auto clearing = clear_authority_scope(paths, device, clear_routines);
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return platform::fail(cleared.error());

  if (before.server) {
    auto forgetting = off_worker([server = *before.server] { return forget(server); });
    if (!co_await std::move(forgetting)) co_return platform::fail(std::string(kStillLinked));
    // Taken only once the stored credential is gone: a failed removal leaves it where the next
    // start of the link finds it. The server may hold a session for each of the two.
    std::vector<std::string> sessions;
    if (before.token) sessions.push_back(*before.token);
    if (auto rotated = take_rotated(device, *before.server); rotated && rotated->refresh_token != before.token)
      sessions.push_back(std::move(rotated->refresh_token));
    if (!sessions.empty()) {
      auto discovering = endpoints(*before.server);
      auto found = co_await std::move(discovering);
      if (!found) {
        platform::log::line(kRevokeFailed, found.error());
      } else {
        for (auto& session : sessions) {
          auto ending = revoke_session(*found, std::move(session));
          co_await std::move(ending);
        }
      }
    }
  }
  auto self = device.shared_from_this();
  co_await set_connected_off_worker(paths, self, false);
  co_return co_await status_off_worker(paths, self);
}

Task<Result<DeviceStatus>> device_unlink(const framework::Paths& paths, Device& device) {
  auto locking = transition(device);
  TransitionGuard guard = co_await std::move(locking);
  auto unlinking = unlink(paths, device, true);
  co_return co_await std::move(unlinking);
}

Task<Result<DeviceStatus>> device_link(const framework::Paths& paths, Device& device, std::string code, Ask ask) {
  auto self = device.shared_from_this();
  auto locking = transition(device);
  TransitionGuard guard = co_await std::move(locking);

  auto first = off_worker([paths] { return read_settings(paths); });
  const settings::Settings configured = co_await std::move(first);
  if (!configured.server_url) co_return platform::fail(std::string(kConnectFirst));
  const Url server = *configured.server_url;

  const auto limit = device.timing.request;
  auto discovering = endpoints(server, limit);
  auto found = co_await std::move(discovering);
  if (!found) co_return platform::fail(found.error());
  const Endpoints ends = *found;

  auto second = off_worker([paths] { return read_settings(paths).connection_revision; });
  const std::string revision = co_await std::move(second);
  auto still_connected = [paths, server, revision] {
    return off_worker([paths, server, revision] { return ensure_connection(paths, server, revision); });
  };

  // Preview: whose account the code belongs to, before anything is asked or changed.
  {
    const Url route = ends.api_route("/api/v1/auth/pairing-codes/preview");
    auto previewing = api_exchange("POST", route, code_body(code), std::nullopt, limit);
    auto exchanged = co_await std::move(previewing);
    auto answer = code_answer(std::move(exchanged));
    if (!answer) co_return platform::fail(answer.error());
    auto me = Me::read(*answer);
    if (!me) co_return platform::fail(me.error());

    auto [sender, receiver] = platform::async::oneshot<bool>();
    auto reply = std::make_shared<platform::async::OneShotSender<bool>>(std::move(sender));
    const std::string host = server.hostname().empty() ? "the server" : server.hostname();
    if (ask) ask(std::string(kLinkTitle), link_message(me->email, host), std::string(kAllow), [reply](bool allowed) { reply->send(allowed); });
    reply.reset();
    auto answering = receiver.receive();
    auto allowed = co_await std::move(answering);
    if (!allowed || !*allowed) co_return platform::fail(std::string(kNotLinked));
  }

  {
    auto checking = still_connected();
    if (!co_await std::move(checking)) co_return platform::fail("The connection changed. Link this computer again.");
  }
  // The person asked for the link: a locked credential store asks them, once, to unlock it, and
  // one without a default collection asks for the new collection's password. Before the code
  // is redeemed, so a store that cannot keep the credential changes nothing at the server.
  {
    auto preparing = off_worker([] { return prepare_to_store(); });
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return platform::fail(std::string(nothing_changed(prepared.error())));
  }
  // A link an earlier run left in flight is settled first: its entry is this link's to use.
  {
    auto settling = settle_in_flight(paths, device);
    if (co_await std::move(settling) == Settled::unreadable) co_return platform::fail(std::string(kStoreNotReached));
  }
  // The previous link goes first.
  {
    auto replacing = unlink(paths, device, false);
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return platform::fail(replaced.error());
  }
  {
    auto checking = still_connected();
    auto checked = co_await std::move(checking);
    if (!checked) co_return platform::fail(checked.error());
  }

  TokenPair tokens;
  {
    const Url route = ends.api_route("/api/v1/auth/pairing-codes/redeem");
    auto redeeming = api_exchange("POST", route, code_body(code), std::nullopt, limit);
    auto exchanged = co_await std::move(redeeming);
    auto answer = code_answer(std::move(exchanged));
    if (!answer) co_return platform::fail(answer.error());
    auto pair = TokenPair::read(*answer);
    if (!pair) co_return platform::fail(pair.error());
    tokens = std::move(*pair);
  }
  // Kept before the registration: a run cut from here on leaves the next start the session to end.
  {
    auto keeping = off_worker([server, refresh = tokens.refresh_token] { return keep_in_flight(server, refresh); });
    if (auto kept = co_await std::move(keeping); !kept) {
      co_await undo(ends, server, tokens.refresh_token);
      co_return platform::fail(kept.error());
    }
  }

  // From here a failure ends the new session at the server and forgets it here.
  std::optional<std::string> problem;
  {
    json::Value body = json::Value::object();
    body["platform"] = "linux";
    body["version"] = std::string(kVersion);
    const Url route = ends.api_route("/api/v1/sessions/current/app");
    auto registering = api_exchange("PUT", route, json::dump(body), tokens.access_token, limit);
    auto exchanged = co_await std::move(registering);
    problem = failure_of(exchanged, route);
  }
  std::optional<DeviceIdentity> linked;
  if (!problem) {
    auto checking = still_connected();
    auto checked = co_await std::move(checking);
    if (!checked) problem = checked.error();
  }
  if (!problem) {
    auto id = DeviceIdentity::from_access_token(origin_of(server), tokens.access_token);
    if (!id) {
      problem = id.error();
    } else {
      linked = std::move(*id);
    }
  }
  if (!problem) {
    auto storing = off_worker([server, tokens] { return store_refresh(server, tokens); });
    auto stored = co_await std::move(storing);
    if (!stored) problem = stored.error();
  }
  if (!problem && device.reach.routines) {
    auto pruning = off_worker([paths, access = device.reach.routines, kept = *linked] {
      return routine_access::retain_shared(*access, paths, kept);
    });
    auto pruned = co_await std::move(pruning);
    if (!pruned) problem = pruned.error();
  }
  if (problem) {
    co_await undo(ends, server, tokens.refresh_token);
    co_return platform::fail(*problem);
  }
  {
    // One left behind is settled as a link kept, at the next start.
    auto settled = off_worker([] { (void)drop_in_flight(); });
    co_await std::move(settled);
  }

  auto starting = off_worker([paths, self] { start(paths, *self); });
  co_await std::move(starting);
  co_return co_await status_off_worker(paths, self);
}

}  // namespace orvane_desktop::device
