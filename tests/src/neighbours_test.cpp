// What start-up and the server switch call in the neighbouring modules.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"
#include "src/device/computer_access.hpp"
#include "platform/async.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "src/companion/shortcuts.hpp"

namespace {

using namespace orvane_desktop;

TEST(Shortcuts, ViewsNameAcceleratorsThatDidNotBind) {
  settings::Shortcuts s;  // open_console, screenshot_chat, quick_ask and dictate set; voice_call none
  shortcuts::Bindings b;
  b.registered[settings::Action::OpenConsole] = "CmdOrCtrl+Shift+O";
  b.registered[settings::Action::QuickAsk] = "Alt+Q";  // registered something else
  auto v = shortcuts::views(s, b);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(platform::json::dump(v[0]),
            R"({"action":"open_console","accelerator":"CmdOrCtrl+Shift+O","problem":null})");
  EXPECT_EQ(v[1]["problem"], "CmdOrCtrl+Shift+A could not be bound - another application holds it. "
                             "Pick another combination.");
  EXPECT_EQ(v[2]["action"], "quick_ask");
  EXPECT_FALSE(v[2]["problem"].is_null());
  EXPECT_EQ(platform::json::dump(v[4]), R"({"action":"voice_call","accelerator":null,"problem":null})");
}

TEST(Device, StartSignalsTheCurrentSupervisorOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("neighbours-start-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  framework::Paths paths;
  device::Device d;
  auto signal = std::make_shared<platform::async::StopSignal>();
  d.current = signal;
  device::start(paths, d);  // no server configured: nothing more to start
  EXPECT_TRUE(signal->stopped());
  EXPECT_EQ(d.current, nullptr);
  device::stop(d);
  std::filesystem::remove_all(dir);
}

TEST(Device, ClearAuthorityScopeEmptiesLocalAuthority) {
  auto dir = std::filesystem::temp_directory_path() / ("neighbours-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  framework::Paths paths;
  settings::Settings s;
  s.server_url = platform::url::parse("https://s.example/");
  s.connection_revision = "rev";
  s.local_grants.push_back({"/w", local_work::Mode::ReadOnly});
  ASSERT_TRUE(settings::save(paths, s));
  auto d = std::make_shared<device::Device>();
  ASSERT_TRUE(platform::async::block_on(device::clear_authority_scope(paths, *d, true)));
  auto after = settings::load_or_quarantine(paths).settings;
  EXPECT_TRUE(after.local_grants.empty());
  EXPECT_EQ(after.server_url->href(), "https://s.example/");
  EXPECT_EQ(after.connection_revision, "rev");
  std::filesystem::remove_all(dir);
}

TEST(Device, ClearAuthorityScopeClosesEveryBrowserAndInAppTab) {
  auto dir = std::filesystem::temp_directory_path() / ("neighbours-browsers-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  framework::Paths paths;
  local_browser::Browsers browsers;
  int tabs_closed = 0;
  browsers.native.close_all = [&] { ++tabs_closed; };
  auto d = std::make_shared<device::Device>();
  d->reach.browsers = &browsers;
  ASSERT_TRUE(platform::async::block_on(device::clear_authority_scope(paths, *d, true)));
  EXPECT_EQ(tabs_closed, 1);
  EXPECT_EQ(browsers.generation, 1u);
  std::filesystem::remove_all(dir);
}

TEST(ComputerAccess, PoisonedStoreReportsItself) {
  TempHome home;
  computer_access::Access a;
  EXPECT_TRUE(computer_access::clear(a, home.paths));
  try {
    auto g = a.lock.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(computer_access::clear(a, home.paths).error(), "poisoned lock: another task failed inside");
}

}  // namespace
