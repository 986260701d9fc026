// The person's local workspace beside another account's program on its ports, through the real
// application under Xvfb: the other account (nobody) runs the instance stand-in on [::1] or on
// 127.0.0.1, answering the discovery request with loopback addresses, and its pages report
// whether they could call a console command. Only the person's own instance (the fake docker's
// stand-in) is opened and granted, whether the saved workspace is resumed at start, opened from
// the tray, or "Connect and continue" is offered on the local screen; otherwise the local screen
// says why in a sentence. A workspace once opened that goes away leaves its commands to nothing
// that takes its ports after it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>

#include "e2e/launch.hpp"
#include "e2e/tray_menu.hpp"
#include "platform/listeners.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/settings/settings.hpp"
#include "support/fake_docker.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/other_account.hpp"
#include "support/page_a11y.hpp"

namespace {

using namespace orvane_e2e;
namespace li = orvane_desktop::local_instances;
namespace settings = orvane_desktop::settings;
namespace a11y = test_support::a11y;
using test_support::OtherAccountInstance;

const std::string kTaken =
    "Another account on this computer (nobody) listens at 127.0.0.1:3000, where your workspace should answer, so "
    "Mirevo did not open it. Stop what that account runs there, then start your workspace again.";

// The person's folders with the fake docker, and the application once launched.
struct Person {
  test_support::Mock watcher{"org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")}};
  Home home;
  test_support::FakeDocker docker{home.root / "fake"};
  std::optional<Process> app;

  // The installation made before the registry existed, saved as the server the way earlier
  // builds stored it (`registered`: its folder is there).
  void save_workspace(const std::string& server, bool registered) {
    if (registered) {
      const fs::path stack = home.root / "data" / "app.mirevo.desktop" / "local-stack";
      fs::create_directories(stack);
      std::ofstream(stack / "docker-compose.yml") << "services: {}\n";
    }
    settings::Settings s;
    s.server_url = platform::url::parse(server);
    s.deployment = settings::Deployment::Local;
    fs::create_directories(home.config_dir());
    ASSERT_TRUE(settings::save_path(home.settings_file(), s));
  }
  void launch(const std::vector<std::string>& args = {}) {
    auto env = home.env();
    for (const auto& [k, v] : docker.env()) env[k] = v;
    env["LANG"] = "C.UTF-8";
    env["FAKE_INSTANCE_PROBE"] = "1";
    app.emplace(args, env, home.root / "stderr");
  }
  std::string err() const { return read_file(home.root / "stderr"); }
  // Whether a page of the person's instance called a console command (`said` "granted").
  bool probed(const std::string& said) const {
    for (const auto& line : docker.served(li::legacy().project()))
      if (line.find("/__probe/" + said + "/") != std::string::npos) return true;
    return false;
  }
  bool shows_text(const std::string& text, std::vector<a11y::Node>* seen) const {
    return a11y::wait_for(app->pid(), [&](const a11y::Node& n) { return n.showing && n.text == text; }, 60s, {}, seen);
  }
};

// Another account's stand-in on `host` (both ports), beside the person's folders.
struct Beside {
  explicit Beside(const char* host) : other(host, 8000, 3000) { gtk_init(nullptr, nullptr); }
  testing::AssertionResult ready() const {
    if (!other.ok()) return testing::AssertionFailure() << other.log();
    if (!person.watcher.ok()) return testing::AssertionFailure() << person.watcher.error();
    return testing::AssertionSuccess();
  }
  OtherAccountInstance other;
  Person person;
};

}  // namespace

// The saved legacy workspace is resumed at start on 127.0.0.1, where its ports are published,
// though another account listens on [::1]:3000, where the name localhost led the web engine.
TEST(LocalPeers, TheSavedWorkspaceOpensAtItsOwnAddressWhateverListensOnIpv6) {
  Beside beside("::1");
  ASSERT_TRUE(beside.ready());
  auto& other = beside.other;
  auto& person = beside.person;
  person.save_workspace("http://localhost:3000/", true);
  person.launch();

  test_support::pump_until([&] { return person.probed("granted") || other.page_loaded(); }, 90000);
  EXPECT_FALSE(other.page_loaded()) << testing::PrintToString(other.served());
  EXPECT_TRUE(person.probed("granted")) << testing::PrintToString(person.docker.served(li::legacy().project()))
                                        << person.err();
  EXPECT_TRUE(person.app->running());
}

// Another account holds the workspace's ports while the person's cannot start: resumed at start
// or opened from the tray, nothing of it opens, and the local screen names the account.
TEST(LocalPeers, AnotherAccountsListenerIsNotResumedNorOpenedFromTheTray) {
  Beside beside("127.0.0.1");
  ASSERT_TRUE(beside.ready());
  auto& other = beside.other;
  auto& person = beside.person;
  person.save_workspace("http://127.0.0.1:3000/", true);
  person.launch();
  std::vector<a11y::Node> seen;
  ASSERT_TRUE(person.shows_text(kTaken, &seen)) << a11y::dump(seen) << person.err();
  EXPECT_FALSE(other.page_loaded()) << testing::PrintToString(other.served());

  // The tray's new conversation tries the saved workspace again, and says so again.
  auto starts = [&] {
    int n = 0;
    for (const auto& verb : person.docker.verbs()) n += verb == "compose-up";
    return n;
  };
  const int before = starts();
  ASSERT_TRUE(test_support::pump_until([&] { return click_tray("Cuộc trò chuyện mới"); }, 30000)) << person.err();
  ASSERT_TRUE(test_support::pump_until([&] { return starts() > before; }, 60000)) << person.err();
  EXPECT_TRUE(person.shows_text(kTaken, &seen)) << a11y::dump(seen) << person.err();
  EXPECT_FALSE(other.page_loaded()) << testing::PrintToString(other.served());
  EXPECT_TRUE(person.app->running());
}

// With no workspace of the person's on this computer, another account's listener on the default
// port is not offered as one ("Connect and continue" is not shown) and never opened.
TEST(LocalPeers, AListenerWhereThePersonHasNoWorkspaceIsNotOffered) {
  Beside beside("127.0.0.1");
  ASSERT_TRUE(beside.ready());
  auto& other = beside.other;
  auto& person = beside.person;
  // An instance of the person's elsewhere, so that the tray offers the local screen.
  const li::Instance own{"9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c", "Own", 3978, 8978, true};
  fs::create_directories(person.home.config_dir());
  std::ofstream(person.home.config_dir() / "local-instances.json") << li::write({own});
  person.launch({"--server", "http://127.0.0.1:9/"});
  ASSERT_TRUE(find_window("Mirevo", {}, 60s)) << person.err();

  ASSERT_TRUE(test_support::pump_until([&] { return click_tray("Cập nhật không gian làm việc cục bộ…"); }, 60000)) << person.err();
  std::vector<a11y::Node> seen;
  ASSERT_TRUE(a11y::wait_for(person.app->pid(), a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "New instance"), 60s, {}, &seen))
      << a11y::dump(seen) << person.err();
  for (const auto& node : seen)
    EXPECT_FALSE(node.role == ATSPI_ROLE_PUSH_BUTTON && node.name == "Connect and continue" && node.showing)
        << "a bare answer on 127.0.0.1:3000 was offered as the person's workspace";
  EXPECT_FALSE(other.page_loaded()) << testing::PrintToString(other.served());
  auto saved = settings_of(person.home);
  ASSERT_TRUE(saved && saved->server_url);
  EXPECT_EQ(saved->server_url->href(), "http://127.0.0.1:9/");
}

// The person's workspace was opened and its pages got their commands; then it went away, stopped
// from the tray or ended by itself, and another account took its ports. The tray's new
// conversation gives that account's page no command, and the local screen names the account.
TEST(LocalPeers, AWorkspaceThatWentAwayLeavesNoCommandsToWhatTakesItsPorts) {
  gtk_init(nullptr, nullptr);
  for (const bool from_tray : {true, false}) {
    SCOPED_TRACE(from_tray ? "stopped from the tray" : "ended by itself");
    Person person;
    ASSERT_TRUE(person.watcher.ok()) << person.watcher.error();
    person.save_workspace("http://127.0.0.1:3000/", true);
    person.launch();
    ASSERT_TRUE(test_support::pump_until([&] { return person.probed("granted"); }, 90000)) << person.err();

    if (from_tray) {
      ASSERT_TRUE(test_support::pump_until([&] { return click_tray("Tắt"); }, 30000)) << person.err();
    } else {
      person.docker.stop_instances();
    }
    ASSERT_TRUE(test_support::pump_until([] {
      auto front = platform::listeners::at_loopback(3000), api = platform::listeners::at_loopback(8000);
      return front && front->empty() && api && api->empty();
    }, 30000)) << "the workspace's ports are free";
    OtherAccountInstance other("127.0.0.1", 8000, 3000);
    ASSERT_TRUE(other.ok()) << other.log();

    ASSERT_TRUE(test_support::pump_until([&] { return click_tray("Cuộc trò chuyện mới"); }, 30000)) << person.err();
    std::vector<a11y::Node> seen;
    // Where the app noticed the workspace gone before the other account came, the local screen
    // it showed then may still be settling and take the click's place, showing the workspace
    // stopped: the person asks again, and the screen names the account.
    const std::string stopped = "http://127.0.0.1:3000/ · Stopped";
    ASSERT_TRUE(a11y::wait_for(person.app->pid(), [&](const a11y::Node& n) {
      return n.showing && (n.text == kTaken || n.text == stopped);
    }, 60s, {}, &seen)) << a11y::dump(seen) << person.err();
    if (std::none_of(seen.begin(), seen.end(), [&](const a11y::Node& n) { return n.showing && n.text == kTaken; })) {
      ASSERT_TRUE(test_support::pump_until([&] { return click_tray("Cuộc trò chuyện mới"); }, 30000)) << person.err();
    }
    EXPECT_TRUE(person.shows_text(kTaken, &seen)) << a11y::dump(seen) << person.err();
    for (const auto& line : other.served())
      EXPECT_EQ(line.find("/__probe/granted/"), std::string::npos) << line;
    EXPECT_TRUE(person.app->running());
  }
}
