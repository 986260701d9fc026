// The switch to another server withdrawing what the old one was allowed, with a real headless
// chromium as the agent's browser and a real Secret Service for the routine store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "platform/async.hpp"
#include "shell_core/managed.hpp"
#include "shell_core/sign_in.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/computer_access.hpp"
#include "src/device/device.hpp"
#include "src/device/routine_access.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/server_switch.hpp"
#include "support/browser_world.hpp"
#include "support/device_server.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace orvane_desktop;
using platform::url::Url;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Url url(std::string_view text) { return *platform::url::parse(text); }

const Url kOld = url("http://127.0.0.1:4001/");
const Url kNew = url("http://127.0.0.2:4001/");

struct Switch : ::testing::Test {
  TempHome home;
  framework::Acl acl{config::permission_manifests(), config::compiled_grant()};
  console::Granted granted;
  std::shared_ptr<device::Device> device = std::make_shared<device::Device>();
  shell_core::managed::Managed managed;
  computer_access::Access computer;
  routine_access::Access routines;
  std::shared_ptr<local_browser::Browsers> browsers = std::make_shared<local_browser::Browsers>();
  int tabs_closed = 0;
  int sessions_closed = 0;
  std::function<void()> on_sessions_closed;

  Switch() {
    settings::Settings s;
    s.server_url = kOld;
    s.connection_revision = "before";
    s.local_grants.push_back({home.root().string(), local_work::Mode::ReadOnly});
    EXPECT_TRUE(settings::save(home.paths, s));
    EXPECT_TRUE(console::grant(acl, granted, kOld));
    browsers->native.close_all = [this] { ++tabs_closed; };
  }
  ~Switch() override { platform::async::block_on(local_browser::close_all(*browsers)); }

  console::Authority authority() {
    console::Authority a;
    a.paths = home.paths;
    a.device = device.get();
    a.managed = &managed;
    a.computer = &computer;
    a.routines = &routines;
    a.browsers = browsers.get();
    a.acl = &acl;
    a.granted = &granted;
    return a;
  }
  console::Shell hooks() {
    console::Shell s;
    s.navigate = [](std::string_view, const Url&, const console::Overtaken&) -> platform::Result<bool> { return true; };
    s.close_agent_sessions = [this]() -> platform::async::Task<void> {
      ++sessions_closed;
      if (on_sessions_closed) on_sessions_closed();
      co_return;
    };
    return s;
  }
  platform::Status arrive() {
    return console::arrive(authority(), hooks(), "main", kNew, std::nullopt, settings::Deployment::Server);
  }

  // A real chromium (headless; no sandbox, as tests run as root) opened as an agent's browse.
  void open_browser() {
    const auto bin = home.root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "chromium") << "#!/bin/sh\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                                       "--disable-background-networking --disable-component-update --disable-sync \"$@\"\n";
    ::chmod((bin / "chromium").c_str(), 0755);
    browsers->launch.paths = home.paths;
    browsers->launch.search_path = bin.string();
    browsers->launch.ask = []() -> platform::async::Task<bool> { co_return true; };
    auto opened = platform::async::block_on(local_browser::run(browsers, "browser.open", {{"start_url", "about:blank"}}));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(browser_running());
  }
  bool connected() const {
    std::lock_guard lock(device->connected_mutex);
    return device->connected;
  }
  // Polls `done`; the limit only bounds a test that went wrong.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool browser_running() const { return !test_support::BrowserWorld::mentioning(home.root().string()).empty(); }
  settings::Settings saved() const { return settings::load_or_quarantine(home.paths).settings; }
  bool old_pages_allowed() { return acl.judge("desktop_state", {"main", "main", "http://127.0.0.1:4001/chat"}).has_value(); }
};

// The browser is gone, not merely asked to go, before the new server is saved.
TEST_F(Switch, TheBrowsersHaveEndedBeforeTheNewServerIsSaved) {
  open_browser();
  bool running_at_close = true;
  std::optional<Url> saved_at_close;
  on_sessions_closed = [&] {
    running_at_close = browser_running();
    saved_at_close = saved().server_url;
  };
  ASSERT_TRUE(arrive());
  EXPECT_EQ(saved_at_close, kOld) << "the step after the browsers runs before the save";
  EXPECT_FALSE(running_at_close) << "the browser was still running when the switch went on";
  EXPECT_EQ(tabs_closed, 1);
  EXPECT_EQ(saved().server_url, kNew);
  EXPECT_FALSE(old_pages_allowed());
}

// A store that cannot be written does not cut the withdrawal short: every other step runs, the
// store's sentence is the answer and the new server is not saved.
TEST_F(Switch, AStoreThatCannotBeWrittenStillEndsEverythingElse) {
  auto routine_store = routine_access::store(home.paths);
  ASSERT_TRUE(routine_store) << routine_store.error();
  shell_core::routine_grants::RoutineGrant kept;
  kept.id = *platform::codec::parse_uuid("00000000-0000-4000-8000-000000000001");
  kept.identity = {kOld.origin(), *platform::codec::parse_uuid("11111111-1111-4111-8111-111111111111"),
                   *platform::codec::parse_uuid("22222222-2222-4222-8222-222222222222")};
  kept.organization_id = *platform::codec::parse_uuid("44444444-4444-4444-8444-444444444444");
  kept.name = "Nightly";
  kept.root = home.root().string();
  kept.operations = {true, false, false};
  ASSERT_TRUE(routine_store->save({kept}));
  open_browser();
  device->connected = true;

  // A folder stands where the consent store's file would go.
  auto consents = computer_access::store(home.paths);
  ASSERT_TRUE(consents);
  fs::create_directories(*consents / "blocked");
  auto refused = computer_access::clear(computer, home.paths);
  ASSERT_FALSE(refused);

  auto switched = arrive();
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), refused.error());
  EXPECT_FALSE(browser_running()) << "the browser outlived the withdrawal";
  EXPECT_TRUE(browsers->browsers.empty());
  EXPECT_EQ(tabs_closed, 1);
  EXPECT_EQ(sessions_closed, 1);
  EXPECT_FALSE(device->connected);
  auto routines_left = routine_store->load();
  ASSERT_TRUE(routines_left) << routines_left.error();
  EXPECT_TRUE(routines_left->empty());
  const auto after = saved();
  EXPECT_TRUE(after.local_grants.empty());
  EXPECT_EQ(after.server_url, kOld) << "a switch that could not withdraw does not go on";
  EXPECT_EQ(after.connection_revision, "before");
}

// A switch whose withdrawal fails keeps the old server saved, and so its link: the supervisor the
// withdrawal stopped is started again, and the link is connected again.
TEST_F(Switch, AFailedWithdrawalBringsTheSavedServersLinkBack) {
  test_support::DeviceServer server;
  const Url old = url(server.origin() + "/");
  ASSERT_TRUE(settings::update(home.paths, [&](settings::Settings& s) { s.server_url = old; }));
  const auto session = server.issue();
  ASSERT_TRUE(device::store_refresh(old, device::TokenPair{session.access, session.refresh}));
  device->timing.backoff_second = 25ms;
  std::mutex m;
  std::vector<bool> reported;  // "connected" of every "device-status", in order
  device->emit = [&](const std::string&, const nlohmann::ordered_json& status) {
    std::lock_guard lock(m);
    reported.push_back(status["connected"].get<bool>());
  };
  auto last_reported = [&] {
    std::lock_guard lock(m);
    return reported;
  };
  device::start(home.paths, *device);
  auto first = server.wait_peer(30s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // The flag is set before its status goes out: the switch starts once the page was told.
  ASSERT_TRUE(eventually([&] {
    const auto r = last_reported();
    return !r.empty() && r.back();
  }));

  // A step of the withdrawal throws; the ones after it still run.
  on_sessions_closed = [] { throw std::runtime_error("the agents would not stop"); };
  auto switched = arrive();
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Closing the coding agents failed: the agents would not stop.");
  EXPECT_EQ(saved().server_url, old);
  EXPECT_TRUE(saved().local_grants.empty());
  EXPECT_TRUE(first->gone(30s)) << "the withdrawal stopped the link";
  const auto seen = last_reported();
  const auto was_connected = std::find(seen.begin(), seen.end(), true);
  ASSERT_NE(was_connected, seen.end());
  EXPECT_NE(std::find(was_connected, seen.end(), false), seen.end()) << "the status step after the failing one ran";

  auto again = server.wait_peer(30s);
  ASSERT_TRUE(again) << "the saved server's link is back";
  EXPECT_TRUE(eventually([&] { return connected() && last_reported().back(); }));

  device::stop(*device);
  EXPECT_TRUE(eventually([&] { return device.use_count() == 1; }));
}

}  // namespace
