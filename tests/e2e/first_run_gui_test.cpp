// The first-run page in the real application under Xvfb, driven through the keyboard with
// xdotool once the page shows what the keys act on (read through the accessibility bus): it loads
// cleanly, German translates it, connecting moves on to the server, moving on while a Connect runs
// leaves the page the person's, and screenshots of the welcome screen in light and dark go to the
// build folder.

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "e2e/device_console.hpp"
#include "src/shell/console.hpp"
#include "support/console_server.hpp"
#include "support/page_a11y.hpp"

namespace {

using namespace orvane_e2e;
using orvane_test::ConsoleServer;
namespace a11y = test_support::a11y;

// An origin on which nothing listens: the first-run page opens at once.
std::string down_origin() {
  ConsoleServer probe;
  if (!probe.start()) return {};
  std::string origin = probe.origin();
  probe.stop();
  return origin;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

fs::path screenshot(unsigned long id, const std::string& name) { return orvane_e2e::screenshot(std::to_string(id), name); }

// Lines of standard error that come from the page or from WebKit's policy checks.
std::string page_complaints(const std::string& err) {
  std::istringstream lines(err);
  std::string line, found;
  while (std::getline(lines, line)) {
    if (line.rfind("main", 0) == 0 || line.find("Content Security Policy") != std::string::npos ||
        line.find("Refused to") != std::string::npos)
      found += line + "\n";
  }
  return found;
}

struct FirstRun {
  Home home;
  std::optional<Process> app;
  std::optional<unsigned long> window;
  std::vector<a11y::Node> page;  // as last read
  // Launches and waits until the page shows its server screen with the field focused; the
  // window stays empty when it did not.
  void launch(std::map<std::string, std::string> extra = {}) {
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    for (auto& [k, v] : extra) env[k] = v;
    app.emplace(std::vector<std::string>{"--server", down_origin()}, env, home.root / "stderr");
    window = find_window("Mirevo");
    if (window && !shows([](const a11y::Node& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; })) window.reset();
  }
  bool shows(const std::function<bool(const a11y::Node&)>& match) {
    return a11y::wait_for(app->pid(), match, 60s, {}, &page);
  }
  std::string err() const { return read_file(home.root / "stderr"); }
  // The page as last read and standard error, for a failure's message.
  std::string seen() const { return a11y::dump(page) + err(); }
};

TEST(FirstRun, LoadsCleanlyAndGermanTranslatesTheWelcomeScreen) {
  FirstRun run;
  run.launch();
  ASSERT_TRUE(run.window) << run.seen();
  auto id = *run.window;

  // The server field has the focus; the language control comes just before it.
  key(id, "shift+Tab");
  type(id, "d");
  EXPECT_TRUE(wait_until([&] { auto s = settings_of(run.home); return s && s->onboarding_language == "de"; }, 30s))
      << "choosing Deutsch reaches set_onboarding_language";
  // Field, Back, and Back's Enter: the welcome screen.
  key(id, "Tab Tab Return");
  EXPECT_TRUE(run.shows(a11y::shown(ATSPI_ROLE_HEADING, "Willkommen bei Mirevo"))) << run.seen();
  auto light = screenshot(id, "first-run-welcome-de-light.png");
  EXPECT_TRUE(fs::exists(light));
  EXPECT_EQ(page_complaints(run.err()), "") << "no page errors or policy refusals";
  EXPECT_TRUE(run.app->running());
}

TEST(FirstRun, WelcomeScreenInDark) {
  FirstRun run;
  run.launch({{"GTK_THEME", "Adwaita:dark"}});
  ASSERT_TRUE(run.window) << run.seen();
  auto id = *run.window;
  key(id, "Tab Return");
  EXPECT_TRUE(run.shows(a11y::shown(ATSPI_ROLE_HEADING, "Chào mừng đến với Mirevo"))) << run.seen();
  auto dark = screenshot(id, "first-run-welcome-dark.png");
  EXPECT_TRUE(fs::exists(dark));
  EXPECT_EQ(page_complaints(run.err()), "");
}

// Off until connect from the first-run page stops answering "The permission tables of this
// application are not ready."
TEST(FirstRun, ConnectMovesOnToTheServerAndSavesIt) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  FirstRun run;
  run.launch();
  ASSERT_TRUE(run.window) << run.seen();
  auto id = *run.window;
  key(id, "ctrl+a BackSpace");
  type(id, server.origin());
  key(id, "Return");
  // A new server opens on its readiness page.
  EXPECT_TRUE(server.wait_for("/desktop/readiness", 60s)) << run.err();
  EXPECT_TRUE(wait_until([&] {
    auto s = settings_of(run.home);
    return s && s->server_url && s->server_url->href() == server.origin() + "/";
  }, 30s)) << read_file(run.home.settings_file());
  EXPECT_EQ(page_complaints(run.err()), "");
}

// A server that takes the connection and never answers: Connect gives up once the bound (shortened
// here) passes, with the reason that the server did not answer in time, and the page is the
// person's again: the button reads Connect and is enabled, and Back leads to the welcome screen.
TEST(FirstRun, ConnectToAServerThatNeverAnswersGivesTheControlsBackWithTheReason) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  server.hold_answers();
  FirstRun run;
  run.launch({{"ORVANE_TEST_ANSWER_BOUND_MS", "1500"}});
  ASSERT_TRUE(run.window) << run.seen();
  auto id = *run.window;
  key(id, "ctrl+a BackSpace");
  type(id, server.origin());
  key(id, "Return");
  ASSERT_TRUE(server.wait_for("/desktop/readiness", 60s)) << "the console asked the server for its page\n" << run.err();
  const std::string reason = orvane_desktop::console::unanswered_sentence(server.origin() + "/");
  EXPECT_TRUE(run.shows([&](const a11y::Node& n) { return n.role == ATSPI_ROLE_NOTIFICATION && n.text == reason; }))
      << run.seen();
  EXPECT_TRUE(run.shows(a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "Kết nối"))) << run.seen();
  key(id, "Tab Return");
  EXPECT_TRUE(run.shows(a11y::shown(ATSPI_ROLE_HEADING, "Chào mừng đến với Mirevo"))) << run.seen();
  EXPECT_FALSE(server.wait_for("/loaded", 0ms));
  EXPECT_TRUE(run.app->running());
}

// The saved server, and this computer linked to it: its dashboard runs driver pages, its discovery
// names the device server. The person connects to its second origin, which answers at once. The
// agent's browser there (the fake one, as a browser slow to go: it takes the request to close and
// stays until it is killed) makes the switch's withdrawal last seconds.
struct LinkedConsole : DeviceConsole {
  std::optional<unsigned long> window;
  std::vector<a11y::Node> page;  // as last read

  LinkedConsole() {
    link_before();
    fake_browser("lingers", ORVANE_TEST_SUPPORT);
  }
  std::string seen() const { return a11y::dump(page) + err(); }
  // Waits for the page to show a match, the servers answering meanwhile.
  bool shows(const std::function<bool(const a11y::Node&)>& match) {
    return a11y::wait_for(app->pid(), match, 60s, [] { test_support::run_loop_until([] { return false; }, 50ms); }, &page);
  }

  // Up on the dashboard with the link's socket open; "" or what did not come.
  std::string launch() {
    if (!start()) return "no dashboard";
    window = find_window("Mirevo");
    if (!window) return "no console window";
    return socket_open();
  }
  // The browser was asked to close: the switch's withdrawal is under way.
  bool browser_asked_to_close() const {
    return test_support::run_loop_until(
        [&] { return read_file(browser_record().string() + ".messages").find("Browser.close") != std::string::npos; }, 60s);
  }
  std::size_t readiness_asked_of_second() const {
    std::size_t n = 0;
    for (const auto& r : pages.requests())
      if (r.host == driver.host(2) && r.path == "/desktop/readiness") ++n;
    return n;
  }
};

// Back, pressed while the switch withdraws what the old server was allowed: the switch completes
// (the new server saved, the old one's link and browser gone) and the page stays the person's; it
// says once which server is saved, and nothing navigates afterwards.
void back_while_the_switch_withdraws() {
  LinkedConsole c;
  ASSERT_EQ(c.launch(), "") << c.err();
  ASSERT_EQ(c.open_browser(), "") << c.err();
  c.driver.send(1, "invoke('change_server').catch(() => {}); return null;");
  ASSERT_TRUE(c.shows([](const a11y::Node& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; })) << c.seen();
  const std::string target = c.pages.origin(2);
  key(*c.window, "ctrl+a BackSpace");
  type(*c.window, target);
  key(*c.window, "Return");
  ASSERT_TRUE(c.browser_asked_to_close()) << "the withdrawal reached the browser\n" << c.err();
  key(*c.window, "Tab Return");
  EXPECT_TRUE(c.shows(a11y::shown(ATSPI_ROLE_HEADING, "Chào mừng đến với Mirevo"))) << c.seen();
  const std::string saved = target + "/";
  EXPECT_TRUE(c.shows([&](const a11y::Node& n) {
    return n.text.find("Máy chủ đã lưu của bạn giờ là:") != std::string::npos && n.text.find(saved) != std::string::npos;
  })) << "the page says which server is saved\n" << c.seen();
  auto now = settings_of(c.home);
  ASSERT_TRUE(now && now->server_url);
  EXPECT_EQ(now->server_url->href(), saved) << "the switch completed";
  EXPECT_TRUE(c.peer->gone(30s)) << "the old server's link is gone";
  // The page was told once the switch had chosen not to navigate: only the Connect's own check
  // asked the new server for its page.
  EXPECT_EQ(c.readiness_asked_of_second(), 1u);
  EXPECT_TRUE(c.shows(a11y::shown(ATSPI_ROLE_HEADING, "Chào mừng đến với Mirevo"))) << c.seen();
  auto picture = orvane_e2e::screenshot("root", "first-run-back-during-withdrawal.png");
  EXPECT_TRUE(fs::exists(picture));
  EXPECT_TRUE(c.app->running());
}

// The page is the person's while a Connect waits for a server that never answers. Back leads to
// the welcome screen at once and the wait is dropped: the server sees its request given up long
// before the bound (a long one here), nothing is saved, and the page shows what it did. A typed
// letter shows at once too and drops the wait. With a bound that passes soon (shortened here),
// a dropped Connect does nothing once it has passed: the next Connect to the same server ends
// with the reason, and the console never went to the server.
TEST(FirstRun, MovingOnWhileConnectWaitsActsAtOnceAndNothingComesLater) {
  enum class Move { back, letter, back_while_withdrawing };
  struct Row {
    const char* name;
    Move move;
    const char* bound_ms;
  } rows[] = {
      {"Back, long bound", Move::back, "600000"},
      {"a letter, long bound", Move::letter, "600000"},
      {"Back, then the bound passes", Move::back, "1500"},
      {"Back pressed while the switch withdraws", Move::back_while_withdrawing, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.move == Move::back_while_withdrawing) {
      back_while_the_switch_withdraws();
      continue;
    }
    ConsoleServer server;
    ASSERT_TRUE(server.start());
    server.hold_answers();
    FirstRun run;
    run.launch({{"ORVANE_TEST_ANSWER_BOUND_MS", row.bound_ms}});
    ASSERT_TRUE(run.window) << run.seen();
    auto id = *run.window;
    const auto before = settings_of(run.home);
    ASSERT_TRUE(before && before->server_url);
    key(id, "ctrl+a BackSpace");
    type(id, server.origin());
    key(id, "Return");
    ASSERT_TRUE(server.wait_for("/desktop/readiness", 60s)) << "the Connect asked the server\n" << run.err();
    const bool long_bound = std::string(row.bound_ms) == "600000";
    if (row.move == Move::back) {
      key(id, "Tab Return");
      EXPECT_TRUE(run.shows(a11y::shown(ATSPI_ROLE_HEADING, "Chào mừng đến với Mirevo"))) << run.seen();
    } else {
      type(id, "x");
      EXPECT_TRUE(run.shows([&](const a11y::Node& n) { return n.role == ATSPI_ROLE_ENTRY && n.text == server.origin() + "x"; }))
          << run.seen();
      EXPECT_TRUE(run.shows(a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "Kết nối"))) << run.seen();
    }
    // Within a bound of ten minutes, a give-up in a minute is the move's.
    EXPECT_TRUE(server.wait_given_up(1, 60s)) << "the wait ended\n" << run.err();
    auto now = settings_of(run.home);
    ASSERT_TRUE(now && now->server_url);
    EXPECT_EQ(now->server_url->href(), before->server_url->href()) << "nothing was saved";
    if (long_bound) {
      if (row.move == Move::back) {
        auto picture = orvane_e2e::screenshot("root", "first-run-back-during-connect.png");
        EXPECT_TRUE(fs::exists(picture));
      }
      continue;
    }
    // Get started (the control before the Back that was pressed), then Connect again: that one
    // waits out its bound, well after the first's.
    key(id, "shift+Tab Return");
    EXPECT_TRUE(run.shows([](const a11y::Node& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; })) << run.seen();
    key(id, "Return");
    const std::string reason = orvane_desktop::console::unanswered_sentence(server.origin() + "/");
    EXPECT_TRUE(run.shows([&](const a11y::Node& n) { return n.role == ATSPI_ROLE_NOTIFICATION && n.text == reason; }))
        << run.seen();
    EXPECT_EQ(server.hits_for("/desktop/readiness").size(), 2u) << "the console never went to the server";
    EXPECT_TRUE(run.shows(a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "Kết nối"))) << run.seen();
    now = settings_of(run.home);
    ASSERT_TRUE(now && now->server_url);
    EXPECT_EQ(now->server_url->href(), before->server_url->href());
    EXPECT_TRUE(run.app->running());
  }
}

}  // namespace
