#pragma once
// What the device-link tests share: a temporary home whose settings name the loopback device
// server, the device state with short clocks and the consent stores it withdraws, every
// "device-status" it sent, and standard error captured.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "src/device/computer_access.hpp"
#include "src/device/device.hpp"
#include "src/device/routine_access.hpp"
#include "src/settings/settings.hpp"
#include "support/captured_stderr.hpp"
#include "support/device_server.hpp"
#include "support/temp_home.hpp"

namespace link_test {

namespace device = orvane_desktop::device;
namespace settings = orvane_desktop::settings;
using namespace std::chrono_literals;
using platform::url::Url;
using test_support::DeviceServer;

// Polls `done` until it holds; the limit is only an outer bound, far above what an idle machine
// needs, for a loaded one.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct World {
  TempHome home;
  test_support::CapturedStderr err;
  DeviceServer server;
  Url url;
  orvane_desktop::computer_access::Access computer;
  orvane_desktop::routine_access::Access routines;
  std::shared_ptr<device::Device> link;
  mutable std::mutex m;
  std::vector<platform::json::Value> statuses;

  explicit World(DeviceServer::Options options = {}) : server(std::move(options)) {
    url = *platform::url::parse(server.origin() + "/");
    settings::Settings s;
    s.server_url = url;
    s.connection_revision = "rev-1";
    s.local_grants.push_back({home.root().string(), orvane_desktop::local_work::Mode::ReadOnly});
    EXPECT_TRUE(settings::save(home.paths, s));
    link = fresh_link();
  }
  ~World() { stop(); }

  // The device state as the application makes it at start: nothing in memory.
  std::shared_ptr<device::Device> fresh_link() {
    auto made = std::make_shared<device::Device>([this](const std::string& event, const nlohmann::json& payload) {
      EXPECT_EQ(event, "device-status");
      std::lock_guard lock(m);
      statuses.push_back(payload);
    });
    made->timing.backoff_second = 25ms;
    made->reach.computer = &computer;
    made->reach.routines = &routines;
    return made;
  }
  // Stops the link and waits until its supervisor has ended, as a quit does.
  void stop() {
    device::stop(*link);
    // The supervisor holds the device until it has ended.
    eventually([&] { return link.use_count() == 1; });
  }
  // The application quits and starts again: whatever the link held in memory is gone.
  void restart() {
    stop();
    link = fresh_link();
    start();
  }

  // Stored as a link would: the server's current session, this computer's credential.
  void store_session() {
    auto t = server.issue();
    auto stored = device::store_refresh(url, device::TokenPair{t.access, t.refresh});
    ASSERT_TRUE(stored) << stored.error();
  }
  // The stored credential: its text, "none" when there is none, or the store's failure.
  std::string stored() const {
    auto r = device::read_refresh(url);
    if (!r) return "failed: " + r.error();
    return r->value_or("none");
  }
  bool identity_stored() const {
    auto e = device::identity_keychain(url);
    if (!e) return false;
    auto v = e->get();
    return v && v->has_value();
  }
  std::size_t grants() const { return settings::load_or_quarantine(home.paths).settings.local_grants.size(); }
  std::vector<platform::json::Value> events() const {
    std::lock_guard lock(m);
    return statuses;
  }
  platform::json::Value last_event() const {
    auto all = events();
    return all.empty() ? platform::json::Value() : all.back();
  }
  void start() { device::start(home.paths, *link); }
  // What the credential store holds for a link in flight: its text, "none", or the store's failure.
  std::string in_flight() const {
    auto e = device::in_flight_keychain();
    if (!e) return "failed: " + e.error();
    auto v = e->get();
    if (!v) return "failed: " + v.error();
    return v->value_or("none");
  }
  // Left in the store as a run cut after the redeem leaves it (or any other text).
  void leave_in_flight(const std::string& text) {
    auto e = device::in_flight_keychain();
    ASSERT_TRUE(e) << e.error();
    auto kept = e->set(text);
    ASSERT_TRUE(kept) << kept.error();
  }
  std::string in_flight_record(const std::string& refresh) const { return device::InFlight{url, refresh}.dump(); }
  // What the next start does with a link in flight.
  void settle() { platform::async::block_on(device::settle_link_in_flight(home.paths, link)); }
  std::vector<std::string> logouts() const {
    std::vector<std::string> bodies;
    for (const auto& r : server.requests_for("/api/v1/auth/logout")) bodies.push_back(r.body);
    return bodies;
  }
  std::size_t refreshes() const { return server.requests_for("/api/v1/auth/refresh").size(); }
};

inline DeviceServer::Answer status(int code) { return DeviceServer::Answer{code, R"({"detail":"scripted"})", {}, {}}; }

// The body of a logout with this session credential.
inline std::string logout_of(const std::string& refresh) { return R"({"refresh_token":")" + refresh + R"("})"; }

}  // namespace link_test
