// The link's supervisor against the loopback device server and a real Secret Service
// (gnome-keyring on the test's own session bus): connecting with the rotated token, what
// revokes the device and what is only retried with back-off, stops, and an unlink that races
// the attempt's token store.

#include "link_world.hpp"

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/server_switch.hpp"

namespace {

using namespace link_test;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

TEST(Supervisor, StartsNothingWithoutAServerOrACredential) {
  World w;
  w.start();  // nothing stored for this server
  EXPECT_FALSE(w.link->current);
  // No supervisor holds the device: nothing can ask the server later.
  EXPECT_EQ(w.link.use_count(), 1);
  EXPECT_EQ(w.server.requests().size(), 0u);
  EXPECT_TRUE(w.events().empty());
}

TEST(Supervisor, ConnectsWithTheRotatedTokenAndKeepsIt) {
  World w;
  w.store_session();
  const auto issued = w.server.current();
  w.start();
  auto peer = w.server.wait_peer(30s);
  ASSERT_TRUE(peer) << w.err.text();
  EXPECT_EQ(peer->next(30s).value_or("").rfind(R"({"type":"hello","version":"0.2.0")", 0), 0u);
  EXPECT_EQ(peer->next(30s), R"({"type":"ping"})");

  const auto rotated = w.server.current();
  EXPECT_NE(rotated.refresh, issued.refresh);
  EXPECT_EQ(peer->protocol(), "device, access_token." + rotated.access);
  EXPECT_EQ(w.stored(), rotated.refresh);
  EXPECT_TRUE(device::identity(w.home.paths)) << "the stored identity follows the rotated token";

  auto refreshes = w.server.requests_for("/api/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":")" + issued.refresh + R"("})");
  EXPECT_EQ(refreshes[0].user_agent, "Mirevo/0.2.0 (linux)");
  EXPECT_TRUE(refreshes[0].authorization.empty());
  ASSERT_TRUE(eventually([&] { return w.last_event()["connected"] == true; }));
  EXPECT_EQ(w.last_event()["linked"], true);
}

TEST(Supervisor, RevocationClearsAuthorityAndForgetsTheSession) {
  struct Case {
    std::string name;
    int refresh_status;  // 0: the refresh succeeds and the socket is closed with 4403
  };
  for (const Case& c : {Case{"close 4403", 0}, Case{"refresh 401", 401}, Case{"refresh 403", 403}}) {
    SCOPED_TRACE(c.name);
    World w;
    w.store_session();
    if (c.refresh_status) w.server.route("POST", "/api/v1/auth/refresh", [&](const auto&) { return status(c.refresh_status); });
    w.start();
    if (!c.refresh_status) {
      auto peer = w.server.wait_peer(30s);
      ASSERT_TRUE(peer) << w.err.text();
      peer->close(4403);
    }
    // The identity goes right after the session credential.
    ASSERT_TRUE(eventually([&] { return w.stored() == "none" && !w.identity_stored(); })) << w.stored();
    ASSERT_TRUE(eventually([&] { return w.last_event()["linked"] == false; }));
    EXPECT_EQ(platform::json::dump(w.last_event()), R"({"connected":false,"identity":null,"linked":false,"store_locked":false,"waiting":null})");
    EXPECT_EQ(w.grants(), 0u) << "the folder grants went with the link";
    // The supervisor ends after a revocation: once it has, no retry can come.
    EXPECT_TRUE(eventually([&] { return w.link.use_count() == 1; })) << "the supervisor ended";
    EXPECT_EQ(w.refreshes(), 1u) << "no retry after a revocation";
    EXPECT_FALSE(w.link->current);
    EXPECT_EQ(w.err.text().find("The device connection ended"), std::string::npos) << w.err.text();
  }
}

TEST(Supervisor, FailuresAreRetriedWithBackOff) {
  struct Case {
    std::string name;
    std::function<void(World&)> script;
    std::function<void(World&)> fail_first;  // ends the first attempt
    std::string reason;
  };
  const auto refuse_once = [](World& w) { w.server.refuse_sockets(401); };
  std::vector<Case> cases = {
      {"close 1000", nullptr, [](World& w) { w.server.wait_peer(30s)->close(1000); }, "the server closed the socket"},
      {"close 4000", nullptr, [](World& w) { w.server.wait_peer(30s)->close(4000); }, "the server closed the socket"},
      {"dropped stream", nullptr, [](World& w) { w.server.wait_peer(30s)->drop(); }, "the socket ended"},
      {"handshake 401", refuse_once, nullptr, "declined the socket (HTTP 401)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.store_session();
    if (c.script) c.script(w);
    w.start();
    if (c.fail_first) {
      c.fail_first(w);
    } else {
      ASSERT_TRUE(w.server.wait_for("/api/v1/ws/device", 1, 30s));
      w.server.refuse_sockets(0);
    }
    // The line may be read while it is still being written: wait for its reason.
    ASSERT_TRUE(eventually([&] { return w.err.text().find(c.reason) != std::string::npos; })) << w.err.text();
    EXPECT_NE(w.err.text().find("The device connection ended: "), std::string::npos) << w.err.text();
    // The next attempt connects again, with the token the last refresh gave.
    auto again = w.server.wait_peer(30s);
    ASSERT_TRUE(again) << w.err.text();
    EXPECT_EQ(again->protocol(), "device, access_token." + w.server.current().access);
    EXPECT_EQ(w.stored(), w.server.current().refresh);
    EXPECT_EQ(w.grants(), 1u);
    bool disconnected = false;
    for (const auto& e : w.events()) disconnected = disconnected || e["connected"] == false;
    EXPECT_TRUE(disconnected) << "every failed attempt says so";
  }
}

TEST(Supervisor, AFailedRefreshIsPrintedWithoutTokensAndKeepsTheSession) {
  World w;
  w.store_session();
  const auto tokens = w.server.current();
  w.server.route("POST", "/api/v1/auth/refresh", [](const auto&) { return status(500); });
  w.start();
  ASSERT_TRUE(w.server.wait_for("/api/v1/auth/refresh", 4, 60s)) << w.err.text();
  device::stop(*w.link);
  const std::string err = w.err.text();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = err.find("The device connection ended: the server answered 500\n", p)) != std::string::npos; ++p) ++lines;
  EXPECT_GE(lines, 3u) << err;
  EXPECT_EQ(err.find(tokens.refresh), std::string::npos);
  EXPECT_EQ(err.find(tokens.access), std::string::npos);
  EXPECT_EQ(w.stored(), tokens.refresh) << "a failed refresh keeps the session";
  EXPECT_EQ(w.grants(), 1u);
}

// After each failed attempt the supervisor pauses for the next length of the table, and the next
// attempt comes only once that pause is over (a pause never ends early, however loaded the
// machine is; how long the attempt's own work takes is no part of it).
TEST(Supervisor, PausesFollowTheBackOffTable) {
  constexpr auto unit = 250ms;
  World w;
  w.link->timing.backoff_second = unit;
  std::mutex m;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::chrono::steady_clock::time_point> at;
  w.link->timing.pausing = [&](std::chrono::milliseconds length) {
    std::lock_guard lock(m);
    pauses.push_back(length);
  };
  w.store_session();
  w.server.route("POST", "/api/v1/auth/refresh", [&](const auto&) {
    std::lock_guard lock(m);
    at.push_back(std::chrono::steady_clock::now());
    return status(500);
  });
  w.start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return at.size() >= 4;
  }, 60s));
  std::lock_guard lock(m);
  ASSERT_GE(pauses.size(), 3u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(pauses[i - 1], unit * (1 << i)) << i;  // 2, 4, 8 seconds of the table
    EXPECT_GE(at[i] - at[i - 1], pauses[i - 1]) << i;
  }
}

TEST(Supervisor, AStopEndsItWhereverItWaits) {
  // A pause of a minute or a request answered a minute late: a stop that ends the wait ends it
  // long before that, however loaded the machine is.
  {
    World w;
    w.link->timing.backoff_second = 30s;
    w.store_session();
    w.server.route("POST", "/api/v1/auth/refresh", [](const auto&) { return status(500); });
    w.start();
    ASSERT_TRUE(eventually([&] { return w.err.text().find("answered 500") != std::string::npos; }));
    const auto events = w.events().size();
    auto stopped = std::chrono::steady_clock::now();
    device::stop(*w.link);
    EXPECT_TRUE(eventually([&] { return w.link.use_count() == 1; }, 20s)) << "the pause ends at once";
    EXPECT_LT(since(stopped), 20s);
    EXPECT_EQ(w.events().size(), events);
  }
  {
    World w;
    w.store_session();
    w.server.route("POST", "/api/v1/auth/refresh", [&w](const DeviceServer::Request& r) {
      auto a = w.server.standard(r);
      a.delay = 60s;
      return a;
    });
    w.start();
    ASSERT_TRUE(w.server.wait_for("/api/v1/auth/refresh", 1, 30s));
    device::stop(*w.link);
    EXPECT_TRUE(eventually([&] { return w.link.use_count() == 1; }, 20s)) << "the request is abandoned";
    EXPECT_TRUE(w.events().empty()) << "an abandoned attempt changes nothing";
    EXPECT_TRUE(w.err.text().empty()) << w.err.text();
  }
}

TEST(Supervisor, AnUnlinkDuringAnAttemptLeavesNothingStored) {
  World w;
  w.store_session();
  const auto before = w.server.current();
  // The server rotates the session at once but answers only after the unlink has finished.
  w.server.route("POST", "/api/v1/auth/refresh", [&w](const DeviceServer::Request& r) {
    auto a = w.server.standard(r);
    a.held = true;
    return a;
  });
  w.start();
  ASSERT_TRUE(w.server.wait_for("/api/v1/auth/refresh", 1, 30s));
  auto unlinked = platform::async::block_on(device::device_unlink(w.home.paths, *w.link));
  w.server.answer_held();
  ASSERT_TRUE(unlinked) << unlinked.error();
  EXPECT_FALSE(unlinked->linked);
  // Once the stopped supervisor has ended, nothing is left that could store the late answer.
  EXPECT_TRUE(eventually([&] { return w.link.use_count() == 1; })) << "the supervisor ended";
  EXPECT_EQ(w.stored(), "none");
  EXPECT_FALSE(w.identity_stored());
  EXPECT_EQ(w.server.sockets_accepted(), 0u);
  auto logouts = w.server.requests_for("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"refresh_token":")" + before.refresh + R"("})");
}

// The attempt has the rotated credential in hand and waits for the lock that the unlink holds:
// the stopped attempt hands it over, and the logout ends the session the server still keeps.
TEST(Supervisor, AnUnlinkEndsTheSessionWithTheCredentialTheStoppedAttemptReceived) {
  World w;
  w.store_session();
  const auto before = w.server.current();
  // Taken as the refresh arrives, past the attempt's check that the store can keep its answer.
  std::optional<device::TransitionGuard> held;
  w.server.route("POST", "/api/v1/auth/refresh", [&w, &held](const DeviceServer::Request& r) {
    held.emplace(device::transition_blocking(*w.link));
    return w.server.standard(r);
  });
  w.start();
  ASSERT_TRUE(w.server.wait_for("/api/v1/auth/refresh", 1, 5s));
  ASSERT_TRUE(eventually([&] { return w.link->transition.waiting() == 1; })) << "the attempt waits for the lock";
  const auto rotated = w.server.current();
  ASSERT_NE(rotated.refresh, before.refresh);

  auto unlinked = platform::async::block_on(device::unlink(w.home.paths, *w.link, true));
  held.reset();
  ASSERT_TRUE(unlinked) << unlinked.error();
  EXPECT_FALSE(unlinked->linked);
  // Both credentials are ended: the server may keep a session for either.
  auto logouts = w.server.requests_for("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[0].body, R"({"refresh_token":")" + before.refresh + R"("})");
  EXPECT_EQ(logouts[1].body, R"({"refresh_token":")" + rotated.refresh + R"("})");
  EXPECT_TRUE(w.server.current().refresh.empty()) << "the server ended the session";
  EXPECT_EQ(w.stored(), "none");
  EXPECT_FALSE(w.identity_stored());
  EXPECT_EQ(w.server.sockets_accepted(), 0u);
}

TEST(Supervisor, AServerSwitchStopsTheLink) {
  World w;
  w.store_session();
  w.start();
  auto peer = w.server.wait_peer(30s);
  ASSERT_TRUE(peer) << w.err.text();
  ASSERT_TRUE(eventually([&] { return w.last_event()["connected"] == true; }));
  const std::string kept = w.stored();

  framework::Acl acl{config::permission_manifests(), config::compiled_grant()};
  orvane_desktop::console::Granted granted;
  orvane_desktop::console::Authority authority;
  authority.paths = w.home.paths;
  authority.device = w.link.get();
  authority.acl = &acl;
  authority.granted = &granted;
  orvane_desktop::console::Shell hooks;
  hooks.navigate = [](std::string_view, const Url&, const orvane_desktop::console::Overtaken&) -> platform::Result<bool> { return true; };
  auto other = *platform::url::parse("http://127.0.0.2:9/");
  ASSERT_TRUE(orvane_desktop::console::arrive(authority, hooks, "main", other, std::nullopt, settings::Deployment::Server));

  EXPECT_TRUE(peer->gone(30s)) << "the socket of the old server is dropped";
  EXPECT_TRUE(eventually([&] { return w.link.use_count() == 1; })) << "the supervisor ended";
  EXPECT_FALSE(w.link->current);
  EXPECT_EQ(w.last_event()["connected"], false);
  EXPECT_EQ(w.stored(), kept) << "the old server's session stays for when it is chosen again";
}

}  // namespace
