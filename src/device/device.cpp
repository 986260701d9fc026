#include "src/device/device.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "platform/async.hpp"
#include "platform/http.hpp"
#include "platform/listeners.hpp"
#include "shell_core/server_address.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::device {

namespace json = platform::json;
using platform::fail;
using platform::url::Url;

namespace {

constexpr std::string_view kChanged = "The device connection changed; link this computer again";
constexpr std::string_view kLinkFirst = "Link this computer before configuring a routine";

// A flat object of required text fields. Faults name the field, never a value: these bodies
// carry tokens.
platform::Result<std::vector<std::string>> read_texts(std::string_view body,
                                                      std::initializer_list<std::string_view> keys) {
  auto doc = json::parse(body);
  if (!doc) return fail("The answer is not one JSON object.");
  const json::Value& root = json::Node(*doc).value();
  if (!root.is_object()) return fail("The answer is not one JSON object.");
  if (auto key = doc->repeated_key("")) return fail("duplicate field `" + *key + "`");
  std::vector<std::string> out;
  for (std::string_view key : keys) {
    auto it = root.find(std::string(key));
    if (it == root.end()) return fail("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return fail("invalid type of field `" + std::string(key) + "`, expected a string");
    out.push_back(it->get<std::string>());
  }
  return out;
}

platform::Result<platform::secret::Entry> entry(std::string_view prefix, const Url& server) {
  return platform::secret::Entry::open(std::string(kService), std::string(prefix) + origin_of(server));
}

}  // namespace

platform::Result<TokenPair> TokenPair::read(std::string_view body) {
  ORVANE_TRY(auto texts, read_texts(body, {"access_token", "refresh_token"}));
  return TokenPair{std::move(texts[0]), std::move(texts[1])};
}

platform::Result<Me> Me::read(std::string_view body) {
  ORVANE_TRY(auto texts, read_texts(body, {"email"}));
  return Me{std::move(texts[0])};
}

std::string InFlight::dump() const {
  json::Ordered out;
  out["server"] = server.href();
  out["refresh_token"] = refresh_token;
  return json::dump(out);
}

platform::Result<InFlight> InFlight::read(std::string_view text) {
  ORVANE_TRY(auto texts, read_texts(text, {"server", "refresh_token"}));
  auto server = platform::url::parse(texts[0]);
  if (!server) return fail("field `server` is not an address");
  return InFlight{std::move(*server), std::move(texts[1])};
}

platform::Result<platform::secret::Entry> in_flight_keychain() {
  auto e = platform::secret::Entry::open(std::string(kService), "device-link-pending");
  if (!e) return fail("The keychain cannot be opened: " + e.error());
  return e;
}

json::Ordered DeviceStatus::to_json() const {
  json::Ordered out;
  out["linked"] = linked;
  out["connected"] = connected;
  out["identity"] = shell_core::routine_grants::to_json(identity);
  out["store_locked"] = store_locked;
  out["waiting"] = waiting ? json::Ordered(*waiting) : json::Ordered(nullptr);
  return out;
}

std::string origin_of(const Url& server) { return server.origin(); }

platform::Result<platform::secret::Entry> keychain(const Url& server) {
  auto e = entry("device:", server);
  if (!e) return fail("The keychain cannot be opened: " + e.error());
  return e;
}

platform::Result<platform::secret::Entry> identity_keychain(const Url& server) {
  auto e = entry("device-identity:", server);
  if (!e) return fail("The device identity keychain cannot be opened");
  return e;
}

platform::Status store_refresh(const Url& server, const TokenPair& tokens) {
  const std::string origin = origin_of(server);
  ORVANE_TRY(StoredDeviceIdentity stored,
             StoredDeviceIdentity::make(origin, tokens.access_token, tokens.refresh_token));
  std::string text;
  try {
    text = stored.dump();
  } catch (const std::exception&) {
    return fail("The device session identity could not be saved");
  }
  ORVANE_TRY(auto session, keychain(server));
  if (auto written = session.set(tokens.refresh_token); !written) {
    return fail("The keychain refused the session: " + written.error());
  }
  ORVANE_TRY(auto bound, identity_keychain(server));
  if (auto written = bound.set(text); !written) {
    return fail("The keychain refused the device identity: " + written.error());
  }
  return platform::ok();
}

platform::Status store_refresh_again(const Url& server, const std::string& refresh_token) {
  ORVANE_TRY(auto session, keychain(server));
  return session.set(refresh_token);
}

platform::Result<std::optional<std::string>> read_refresh(const Url& server) {
  ORVANE_TRY(auto session, keychain(server));
  return session.get();
}

std::optional<std::string> stored_refresh(const Url& server) {
  auto token = read_refresh(server);
  if (!token) return std::nullopt;
  return std::move(*token);
}

platform::Status forget(const Url& server) {
  ORVANE_TRY(auto session, keychain(server));
  auto removed = session.remove();
  if (auto bound = identity_keychain(server)) (void)bound->remove();
  if (!removed) return fail(removed.error());
  return platform::ok();
}

platform::Status ask_to_unlock() { return platform::secret::unlock_service(kService); }

platform::Status prepare_to_store() { return platform::secret::prepare_service(kService); }

std::string_view nothing_changed(const std::string& store_error) {
  if (store_error == platform::secret::kStayedLocked || store_error == platform::secret::kLocked)
    return kStoreStayedLocked;
  if (store_error == platform::secret::kNoDefault) return kStoreNoDefault;
  return kStoreNotReached;
}

namespace {

bool locked(const std::string& store_error) { return store_error == platform::secret::kLocked; }

// A store that could not be read says which way, never "not linked": the link may be there.
std::string_view unreadable(const std::string& store_error) {
  return locked(store_error) ? kStoreLocked : kStoreUnreachable;
}

}  // namespace

platform::Result<DeviceIdentity> identity(const framework::Paths& paths) {
  const auto settings = settings::load_or_quarantine(paths).settings;
  if (!settings.server_url) return fail("Connect this app to a server first");
  const Url& server = *settings.server_url;
  // A locked store says so: telling the person to link would have them replace a link that is
  // still there.
  auto read = read_refresh(server);
  if (!read) return fail(std::string(unreadable(read.error())));
  if (!read->has_value()) return fail(std::string(kLinkFirst));
  const std::string token = std::move(**read);
  auto bound = identity_keychain(server);
  if (!bound) return fail("The device identity keychain cannot be opened");
  auto text = bound->get();
  if (!text) return fail(std::string(unreadable(text.error())));
  if (!text->has_value()) return fail(std::string(kLinkFirst));
  auto stored = StoredDeviceIdentity::parse(**text);
  if (!stored) return fail("Reconnect this computer to review its routine permissions");
  if (!stored->matches(token)) return fail(std::string(kChanged));
  if (stored->identity.origin != origin_of(server)) return fail(std::string(kChanged));
  return std::move(stored->identity);
}

DeviceStatus status(const framework::Paths& paths, const Device& device) {
  DeviceStatus s;
  const auto settings = settings::load_or_quarantine(paths).settings;
  if (settings.server_url) {
    auto token = read_refresh(*settings.server_url);
    s.linked = token && token->has_value();
    s.store_locked = !token && locked(token.error());
  }
  {
    std::lock_guard lock(device.connected_mutex);
    s.connected = device.connected;
    s.waiting = device.waiting;
  }
  if (auto trusted = identity(paths)) s.identity = std::move(*trusted);
  return s;
}

void set_connected(const framework::Paths& paths, Device& device, bool connected) {
  {
    std::lock_guard lock(device.connected_mutex);
    device.connected = connected;
  }
  if (!device.emit) return;
  try {
    device.emit(std::string(kStatusEvent), status(paths, device).to_json());
  } catch (const std::exception&) {
    // Nobody may be listening yet; the next change sends the status again.
  }
}

platform::Status ensure_connection(const framework::Paths& paths, const Url& server,
                                   std::string_view revision) {
  const auto settings = settings::load_or_quarantine(paths).settings;
  if (settings.server_url && settings.server_url->href() == server.href() &&
      settings.connection_revision == revision) {
    return platform::ok();
  }
  return fail("The connection changed. Link this computer again.");
}

platform::async::Task<TransitionGuard> transition(Device& device) { return device.transition.lock(); }

TransitionGuard transition_blocking(Device& device) {
  if (auto free = device.transition.try_lock()) return std::move(*free);
  return platform::async::block_on(device.transition.lock());
}

namespace {

// Every address `host` names, as the socket tables write it; a failure when one of them is not on
// this computer or the name names none.
platform::Result<std::vector<std::string>> loopback_addresses(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int e = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); e != 0) return fail(::gai_strerror(e));
  std::vector<std::string> out;
  bool elsewhere = false;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    in_addr four{};
    if (a->ai_family == AF_INET) {
      four = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&six)) {
        out.emplace_back("::1");
        continue;
      }
      if (!IN6_IS_ADDR_V4MAPPED(&six)) {
        elsewhere = true;
        continue;
      }
      std::memcpy(&four, six.s6_addr + 12, sizeof four);
    } else {
      continue;
    }
    if ((ntohl(four.s_addr) >> 24) != 127) {
      elsewhere = true;
      continue;
    }
    ::inet_ntop(AF_INET, &four, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (elsewhere) return fail("it names an address that is not on this computer");
  if (out.empty()) return fail("it names no address");
  return out;
}

platform::Status admit_now(const Url& address) {
  const std::string host = address.hostname();
  const std::uint16_t port = address.port_or_default().value_or(0);
  auto cannot_tell = [&](const std::string& where, const std::string& why) {
    return fail("Mirevo cannot tell which account listens at " + where + " (" + why +
                "), so the device link sent nothing there. It tries again later.");
  };
  if (port == 0) return cannot_tell(host, "the address names no port");
  auto named = loopback_addresses(host);
  if (!named) return cannot_tell(host + ":" + std::to_string(port), named.error());
  for (const std::string& at : *named) {
    const std::string where = (at == "::1" ? "[::1]" : at) + ":" + std::to_string(port);
    auto listening = platform::listeners::at_loopback(port, at);
    if (!listening) return cannot_tell(where, listening.error());
    if (auto other = platform::listeners::foreign(*listening, ::geteuid()))
      return fail("Another account on this computer (" + platform::listeners::account_name(other->uid) +
                  ") listens at " + where +
                  ", where your workspace should answer, so the device link sent nothing there. It connects once "
                  "your workspace answers there again; stop what that account runs there, or start your workspace.");
  }
  return platform::ok();
}

}  // namespace

platform::async::Task<platform::Status> admit(const Url& address) {
  // A server elsewhere is not this computer's to judge: no trip to a blocking thread for it.
  if (!shell_core::is_loopback(address.hostname())) co_return platform::ok();
  auto judging = platform::async::blocking([address] { return admit_now(address); });
  co_return co_await std::move(judging);
}

platform::async::Task<platform::Result<shell_core::device::Endpoints>> endpoints(const platform::url::Url& server,
                                                                                 std::chrono::milliseconds limit) {
  constexpr std::string_view kNotSaid = "The server did not say where its API is.";
  constexpr std::string_view kUnreadable = "The server's answer was not readable.";
  auto sent = api_exchange("GET", shell_core::device::Endpoints::discovery_url(server), std::nullopt, std::nullopt, limit);
  auto answer = co_await std::move(sent);
  if (!answer && answer.error().refused) co_return platform::fail(std::move(answer.error().message));
  const unsigned status = answer ? answer->status : answer.error().status;
  if (status >= 400 && status <= 599) co_return platform::fail(std::string(kNotSaid));
  if (!answer) {
    // An answer whose body broke off, ran out of time or passed the cap was an answer.
    if (answer.error().failure == platform::http::Failure::no_answer) co_return platform::fail(std::string(kNotSaid));
    co_return platform::fail(std::string(kUnreadable));
  }
  auto read = shell_core::device::EndpointsAnswer::read(answer->body);
  if (!read) co_return platform::fail(std::string(kUnreadable));
  co_return shell_core::device::Endpoints::from_answer(*read);
}

}  // namespace orvane_desktop::device
