// The real application under Xvfb with its folders on small file systems of the test's own
// (tmpfs in the test's mount namespace), filled to the last page or made read-only:
//  - the home's keyring full across a reconnection and a restart: the link never renews a session
//    the keyring cannot keep, says that it waits (device status, the tray's tooltip), and comes
//    back with every grant once there is room;
//  - a new --server while the configuration folder is full or read-only: the server in use gets
//    its page commands, and the person is told that the settings cannot be saved and why (a
//    dialog over the server's page, or the first-run page's notice).
//
// The console's pages come from a loopback origin (driver pages, support/page_driver.hpp); its
// discovery answer names the loopback device server (support/device_server.hpp).

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/launch.hpp"
#include "platform/json.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "src/shell/tray.hpp"
#include "support/device_server.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/keyring.hpp"
#include "support/own_mounts.hpp"
#include "support/page_a11y.hpp"
#include "support/page_driver.hpp"

namespace {

using namespace orvane_e2e;
using test_support::DeviceServer;
using test_support::OriginServer;
using test_support::PageDriver;
using test_support::run_loop_until;
using test_support::SmallDisk;
namespace settings = orvane_desktop::settings;
namespace device = orvane_desktop::device;

constexpr const char* kDashboard = "/dashboard";

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The console's pages on the first loopback origin, whose discovery names the device server.
struct Console {
  OriginServer pages;
  PageDriver driver{pages};
  DeviceServer api;
  Home home;

  Console() {
    driver.serve(kDashboard);
    const std::string socket = "ws://127.0.0.1:" + std::to_string(api.port());
    pages.handle("/api/public/endpoints", [this, socket](const OriginServer::Request&) {
      return OriginServer::Answer{200, "application/json",
                                  R"({"api_url":")" + api.origin() + R"(","ws_url":")" + socket + R"("})"};
    });
  }
  platform::url::Url server(int which) const { return *platform::url::parse(pages.origin(which) + "/"); }
  // Saved as an earlier run left it: this server, a granted folder.
  void save(const platform::url::Url& saved) {
    settings::Settings s;
    s.server_url = saved;
    s.deployment = settings::Deployment::Server;
    s.connection_revision = "0b3c5a4e-8f1d-4c2b-9a7e-5d6f7a8b9c0d";
    s.local_grants.push_back({(home.root / "home").string(), orvane_desktop::local_work::Mode::ReadOnly});
    fs::create_directories(home.config_dir());
    ASSERT_TRUE(settings::save_path(home.settings_file(), s));
  }
  std::optional<Process> app;
  void launch(const std::vector<std::string>& args = {}) {
    app.reset();
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    app.emplace(args, env, home.root / "stderr");
  }
  std::string err() const { return read_file(home.root / "stderr"); }
  platform::json::Value status() {
    auto got = driver.run(1, "return await invoke('device_status');");
    if (!got || !got->ok) return {};
    auto read = platform::json::parse_value(got->value);
    return read ? *read : platform::json::Value();
  }
  std::size_t grants() const {
    auto s = settings_of(home);
    return s ? s->local_grants.size() : 0;
  }
};

// Linked and connected; then the home's keyring fills up. The server closes the socket, the
// person quits and starts the application again while the keyring is still full: no refresh
// rotates the session meanwhile, so the next start's refresh is not refused as a revocation,
// and once the keyring has room the link comes back with the folder grant.
TEST(FullDiskGui, AFullKeyringAcrossAReconnectionAndARestartCostsNeitherTheLinkNorTheGrants) {
  RUN_IN_OWN_MOUNTS();
  test_support::KeyringOnSmallDisk keyring;
  if (!keyring.disk().mounted()) GTEST_SKIP() << keyring.disk().why();
  ASSERT_TRUE(keyring.answering());
  test_support::Mock watcher{"org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")}};
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  Console c;
  const auto server = c.server(1);
  c.save(server);
  const auto issued = c.api.issue();
  ASSERT_TRUE(device::store_refresh(server, device::TokenPair{issued.access, issued.refresh}));

  c.launch();
  ASSERT_TRUE(c.driver.wait_page(1, kDashboard, 30s)) << c.err();
  ASSERT_TRUE(run_loop_until([&] { return c.api.sockets_accepted() == 1; }, 30s)) << c.err();
  auto peer = c.api.wait_peer(5s);
  ASSERT_TRUE(peer) << c.err();
  const auto held = c.api.current();
  ASSERT_EQ(device::read_refresh(server).value_or(std::nullopt), held.refresh);

  ASSERT_TRUE(keyring.disk().fill());
  peer->close(1000);
  const std::string waits = "The device connection ended: " + std::string(device::kWaitingForStore) + ": ";
  ASSERT_TRUE(run_loop_until([&] { return count(c.err(), waits) >= 1; }, 30s)) << c.err();
  EXPECT_EQ(c.api.current().refresh, held.refresh) << "nothing was renewed that the keyring could not keep";
  auto waiting = c.status();
  EXPECT_EQ(waiting["linked"], true) << platform::json::dump(waiting);
  EXPECT_EQ(waiting["connected"], false);
  ASSERT_TRUE(waiting["waiting"].is_string()) << platform::json::dump(waiting);
  EXPECT_EQ(waiting["waiting"].get<std::string>().rfind(device::kWaitingForStore, 0), 0u);
  EXPECT_TRUE(run_loop_until(
      [&] { return test_support::tray_title("app.mirevo.desktop") == orvane_desktop::tray::kLinkWaitingTooltip; }, 30s))
      << test_support::tray_title("app.mirevo.desktop");

  // Quit while full, and start again.
  c.launch();
  ASSERT_TRUE(c.driver.wait_page(1, kDashboard, 30s)) << c.err();
  ASSERT_TRUE(run_loop_until([&] { return count(c.err(), waits) >= 2; }, 30s)) << c.err();
  EXPECT_EQ(c.api.current().refresh, held.refresh);

  keyring.disk().free();
  ASSERT_TRUE(run_loop_until([&] { return c.api.sockets_accepted() == 2; }, 60s)) << c.err();
  EXPECT_EQ(device::read_refresh(server).value_or(std::nullopt), c.api.current().refresh)
      << "the rotated session is the stored one";
  EXPECT_EQ(c.grants(), 1u) << "nothing was withdrawn";
  auto linked = c.status();
  EXPECT_EQ(linked["connected"], true) << platform::json::dump(linked);
  EXPECT_TRUE(linked["waiting"].is_null()) << platform::json::dump(linked);
}

// Started with a new --server while the configuration folder cannot take it: the server's page
// calls its commands, the file still names the server saved before, and the person is told why
// the choice lasts only this run: in a dialog over the server's page, or with the first-run
// page's notice when the server does not answer.
TEST(FullDiskGui, ANewServerOnAFullOrReadOnlyConfigurationFolderGetsItsCommandsAndSaysWhy) {
  RUN_IN_OWN_MOUNTS();
  struct Case {
    std::string name;
    bool read_only;
    bool answers;
    std::string cause;
  };
  for (const Case& k : {Case{"full", false, true, "No space left on device (os error 28)"},
                        Case{"read-only", true, true, "Read-only file system (os error 30)"},
                        Case{"read-only, no answer", true, false, "Read-only file system (os error 30)"}}) {
    SCOPED_TRACE(k.name);
    Console c;
    SmallDisk disk(c.home.config_dir(), 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    c.save(c.server(2));
    const std::string before = read_file(c.home.settings_file());
    ASSERT_TRUE(k.read_only ? disk.read_only(true) : disk.fill());
    ReservedPort down;
    const std::string chosen = k.answers ? c.pages.origin(1) : "http://127.0.0.1:" + std::to_string(down.port());
    c.launch({"--server", chosen});
    const std::string sentence = orvane_desktop::console::unsaved_sentence(
        platform::url::parse(chosen + "/"), "Cannot write " + c.home.settings_file().string() + ": " + k.cause);
    const auto pump = [] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    };
    std::vector<test_support::a11y::Node> seen;
    if (k.answers) {
      ASSERT_TRUE(c.driver.wait_page(1, kDashboard, 30s)) << c.err();
      auto state = c.driver.run(1, "return await invoke('desktop_state');");
      ASSERT_TRUE(state) << c.err();
      EXPECT_TRUE(state->ok) << "the server in use calls its commands: " << state->value;
    }
    // Said in a dialog over the server's page, or on the first-run page.
    EXPECT_TRUE(test_support::a11y::wait_for(
        c.app->pid(),
        [&](const auto& n) { return n.name.find(sentence) != std::string::npos || n.text.find(sentence) != std::string::npos; },
        60s, pump, &seen))
        << sentence << "\n" << test_support::a11y::dump(seen) << c.err();
    if (k.answers) {
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& n) {
        return n.name == orvane_desktop::console::kUnsavedTitle;
      })) << test_support::a11y::dump(seen);
    }
    EXPECT_EQ(read_file(c.home.settings_file()), before) << "the saved settings are as they were";
    c.app.reset();
    if (k.read_only) disk.read_only(false);
  }
}

}  // namespace
