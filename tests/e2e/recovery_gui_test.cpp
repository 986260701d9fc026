// The real application under Xvfb when its server is not there all the time: down at start and up
// later, gone while the console shows it and back again; a link on a cold start; a second launch
// with a link; and the tray's items (clicked over the bus, as a desktop's tray does) that lead to
// the connection page and the screenshot sentence. The server is a loopback stand-in on a fixed
// port, so it can go away and come back where it was; driver pages on it run page commands
// (support/page_driver.hpp), and its companion page reports what the companion is told to say.

#include <gtest/gtest.h>

#include "e2e/launch.hpp"
#include "e2e/tray_menu.hpp"
#include "platform/json.hpp"
#include "src/local_work/screen.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "support/console_server.hpp"
#include "support/dbusmenu_node.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/page_a11y.hpp"
#include "support/page_driver.hpp"

namespace {

using namespace orvane_e2e;
using test_support::OriginServer;
using test_support::PageDriver;
using test_support::run_loop_until;
namespace settings = orvane_desktop::settings;

// The companion's page: it says back, to "/said", what the companion is told to say. It is ready
// once its listener is registered.
constexpr const char* kCompanionPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Glimmet</title></head>
<body><p>companion</p><script>
Promise.resolve(window.__ORVANE__.listen('desktop:say', (e) => fetch('/said', { method: 'POST', body: JSON.stringify(e.payload) })))
  .then(() => fetch('/companion-ready'));
</script></body></html>)";

// The readiness page of a newly connected desktop: it moves on to the dashboard, as the server's does.
constexpr const char* kReadinessPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Ready</title></head>
<body><p>readiness</p><script>setTimeout(() => location.assign('/dashboard'), 300);</script></body></html>)";

// The server: driver pages for the console's dashboard and chat, the companion and quick-ask pages.
struct Server {
  OriginServer origin;
  PageDriver driver{origin};
  std::vector<std::string> said;

  explicit Server(int port = 0) : origin(port) {
    driver.serve("/dashboard");
    driver.serve("/chat");
    driver.serve("/runs");
    origin.page("/desktop/glimmet", kCompanionPage);
    origin.page("/desktop/quick-ask", "<!doctype html><title>Quick ask</title><p>quick ask</p>");
    origin.page("/desktop/readiness", kReadinessPage);
    origin.handle("/said", [this](const OriginServer::Request& r) {
      auto text = platform::json::parse_value(r.body);
      said.push_back(text && text->is_string() ? text->get<std::string>() : r.body);
      return OriginServer::Answer{204, "text/plain", ""};
    });
    origin.handle("/companion-ready", [](const OriginServer::Request&) { return OriginServer::Answer{204, "text/plain", ""}; });
  }
  bool asked_for(const std::string& path) const {
    for (const auto& r : origin.requests())
      if (r.path == path) return true;
    return false;
  }
  bool wait_asked(const std::string& path, std::chrono::milliseconds limit = 60s) const {
    return run_loop_until([&] { return asked_for(path); }, limit);
  }
};


std::string dump(const std::optional<PageDriver::Outcome>& o) {
  if (!o) return "no outcome";
  return (o->ok ? "resolved " : "rejected ") + o->value;
}

// The application, its per-user folders and the desktop's tray watcher.
struct Desktop {
  test_support::Mock watcher{"org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")}};
  Home home;
  std::optional<Process> app;
  std::optional<unsigned long> window;

  // The saved server at `port`, chosen earlier; the onboarding language German, which the
  // connection page replaces by its own (Vietnamese) when it shows.
  explicit Desktop(int port) {
    settings::Settings s;
    s.server_url = platform::url::parse("http://127.0.0.1:" + std::to_string(port) + "/");
    s.deployment = settings::Deployment::Server;
    s.onboarding_language = "de";
    fs::create_directories(home.config_dir());
    EXPECT_TRUE(settings::save_path(home.settings_file(), s));
  }

  bool launch(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& extra = {}) {
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    for (const auto& [k, v] : extra) env[k] = v;
    app.emplace(args, env, home.root / "stderr");
    window = find_window("Mirevo");
    return window.has_value();
  }
  std::string err() const { return read_file(home.root / "stderr"); }
  std::optional<std::string> language() const {
    auto s = settings_of(home);
    return s ? s->onboarding_language : std::nullopt;
  }
  // The connection page showed (it stored its own language over the seeded one).
  bool connection_page_shown(std::chrono::milliseconds limit = 60s) const {
    return run_loop_until([&] { return language() == "vi"; }, limit);
  }

  // The tray as the desktop reads it; the item may register late on a loaded machine.
  test_support::MenuNode tray_menu() const { return tray_layout(30000); }
  bool click_tray(const std::string& label) const { return orvane_e2e::click_tray(label, 30000); }
};

constexpr const char* kNewChat = "Cuộc trò chuyện mới";
// The wait for a page of the server that takes the connection and never answers, shortened.
const std::map<std::string, std::string> kShortBound{{"ORVANE_TEST_ANSWER_BOUND_MS", "1500"}};

// Launched at login before the network is up: the server answers only later. The console's next
// page of the server gets its commands, and the companion and the quick-ask panel start.
TEST(RecoveryGui, AServerThatComesUpLaterGetsItsCommandsAndItsCompanions) {
  ReservedPort port_kept;
  const int port = port_kept.port();
  ASSERT_NE(port, 0);
  Desktop desktop(port);
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  ASSERT_TRUE(desktop.connection_page_shown()) << "the first-run page with the reason";

  Server server(port);
  const auto mark = server.driver.mark();
  ASSERT_TRUE(desktop.click_tray(kNewChat)) << desktop.err();
  ASSERT_TRUE(server.driver.wait_page(1, "/chat", 60s, mark)) << desktop.err();
  auto state = server.driver.run(1, "return await invoke('desktop_state');");
  EXPECT_TRUE(state && state->ok) << dump(state) << "\n" << desktop.err();
  EXPECT_TRUE(server.wait_asked("/companion-ready")) << "the companion started\n" << desktop.err();
  EXPECT_TRUE(server.wait_asked("/desktop/quick-ask")) << "the quick-ask panel was prepared\n" << desktop.err();
  EXPECT_EQ(desktop.err().find("not allowed by ACL"), std::string::npos) << desktop.err();
  EXPECT_TRUE(desktop.app->running());
}

// The server goes away while the console shows it: the next page that fails to load leaves the
// first-run page with the reason (and its connect button) in its place, and once the server is
// back the tray's items reach it again.
TEST(RecoveryGui, AfterAnOutageTheConsoleShowsTheWayBackAndNavigatesAgain) {
  ReservedPort port_kept;
  const int port = port_kept.port();
  ASSERT_NE(port, 0);
  Desktop desktop(port);
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  auto server = std::make_unique<Server>(port);
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  ASSERT_TRUE(server->driver.wait_page(1, "/dashboard", 60s)) << desktop.err();

  server.reset();  // the outage
  ASSERT_TRUE(desktop.click_tray(kNewChat));
  ASSERT_TRUE(desktop.connection_page_shown()) << "the first-run page takes the failed page's place\n" << desktop.err();

  server = std::make_unique<Server>(port);
  const auto mark = server->driver.mark();
  ASSERT_TRUE(desktop.click_tray(kNewChat));
  ASSERT_TRUE(server->driver.wait_page(1, "/chat", 60s, mark)) << desktop.err();
  auto state = server->driver.run(1, "return await invoke('desktop_state');");
  EXPECT_TRUE(state && state->ok) << dump(state);
  EXPECT_EQ(desktop.err().find("Invalid URL"), std::string::npos) << desktop.err();
  EXPECT_EQ(desktop.err().find("console navigation"), std::string::npos) << desktop.err();
}

// `mirevo orvane://widget/activity` with no instance running: the console opens, then follows the
// link to the runs page instead of staying on the dashboard.
TEST(RecoveryGui, ALinkOnAColdStartIsFollowed) {
  Server server;
  Desktop desktop(server.origin.port());
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch({"orvane://widget/activity"})) << desktop.err();
  ASSERT_TRUE(server.driver.wait_page(1, "/runs", 60s)) << desktop.err();
  const auto mark = server.driver.mark();
  // Start-up has followed the server through (the companion and the quick-ask panel came); a
  // dashboard that the start would still load would ask for work within a second of that.
  EXPECT_TRUE(server.wait_asked("/companion-ready")) << desktop.err();
  EXPECT_TRUE(server.wait_asked("/desktop/quick-ask")) << desktop.err();
  run_loop_until([] { return false; }, 1s);
  // The console stays on the link's page: no dashboard asks for work after it.
  bool dashboard_after = false;
  const auto& requests = server.origin.requests();
  for (std::size_t i = mark; i < requests.size(); ++i)
    if (requests[i].path == "/__next" && requests[i].query == "page=%2Fdashboard") dashboard_after = true;
  EXPECT_FALSE(dashboard_after);
  EXPECT_EQ(desktop.err().find("Invalid URL"), std::string::npos) << desktop.err();
}

// A second launch with the quick-ask link shows the panel and leaves the hidden console hidden.
TEST(RecoveryGui, ASecondLaunchWithTheQuickAskLinkLeavesTheConsoleAlone) {
  Server server;
  Desktop desktop(server.origin.port());
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  ASSERT_TRUE(server.driver.wait_page(1, "/dashboard", 60s)) << desktop.err();
  ASSERT_TRUE(request_close(*desktop.window));
  ASSERT_TRUE(wait_viewable(*desktop.window, false)) << "closing hides the console";

  Process second({"orvane://widget/quick-ask"}, desktop.home.env(), desktop.home.root / "stderr-second");
  auto status = second.wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::optional<unsigned long> panel;
  run_loop_until([&] {
    std::string ids = run_capture("xdotool search --onlyvisible --name '^Hỏi nhanh$'");
    if (!ids.empty()) panel = std::stoul(ids);
    return panel.has_value();
  }, 30s);
  EXPECT_TRUE(panel) << "the quick-ask panel shows\n" << desktop.err();
  // The console would show with the panel, or right after it.
  run_loop_until([] { return false; }, 500ms);
  EXPECT_FALSE(window_info(*desktop.window).viewable) << "the console stays hidden";
}

// The tray's change-server item opens the connection page; its screenshot item says, through the
// companion, what the shortcut says.
TEST(RecoveryGui, TheTraysChangeServerAndScreenshotItemsDoWhatTheySay) {
  Server server;
  Desktop desktop(server.origin.port());
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  ASSERT_TRUE(server.driver.wait_page(1, "/dashboard", 60s)) << desktop.err();
  ASSERT_TRUE(server.wait_asked("/companion-ready")) << desktop.err();

  ASSERT_TRUE(desktop.click_tray("Chụp màn hình vào cuộc trò chuyện mới"));
  const std::string sentence(orvane_desktop::screen::kScreenshotsUnavailable);
  EXPECT_TRUE(run_loop_until([&] { return !server.said.empty(); }, 30s)) << desktop.err();
  EXPECT_EQ(server.said, std::vector<std::string>{sentence});
  EXPECT_TRUE(run_loop_until([&] { return desktop.err().find("screenshot: " + sentence) != std::string::npos; }, 30s))
      << desktop.err();

  ASSERT_TRUE(desktop.click_tray("Đổi máy chủ…"));
  EXPECT_TRUE(desktop.connection_page_shown()) << desktop.err();
  EXPECT_EQ(desktop.err().find("menu action"), std::string::npos) << desktop.err();
}

// Connected from the first-run page: the console goes through the readiness page to the
// dashboard, and the companion that the tray shows as on is there.
TEST(RecoveryGui, AfterConnectingFromTheFirstRunPageTheCompanionIsThere) {
  ReservedPort port_kept;
  const int port = port_kept.port();
  ASSERT_NE(port, 0);
  Desktop desktop(port);
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  ASSERT_TRUE(desktop.connection_page_shown()) << desktop.err();
  Server server(port);
  // The server field holds the saved address and has the focus: Enter connects.
  std::vector<test_support::a11y::Node> page;
  ASSERT_TRUE(test_support::a11y::wait_for(
      desktop.app->pid(), [](const auto& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; }, 60s,
      [] { run_loop_until([] { return false; }, std::chrono::milliseconds(50)); }, &page))
      << test_support::a11y::dump(page) << desktop.err();
  key(*desktop.window, "Return");
  ASSERT_TRUE(server.driver.wait_page(1, "/dashboard", 60s)) << desktop.err();
  EXPECT_TRUE(server.asked_for("/desktop/readiness"));
  EXPECT_TRUE(server.wait_asked("/companion-ready")) << "the companion came with the dashboard\n" << desktop.err();
  auto menu = desktop.tray_menu();
  const auto* shown = test_support::find_label(menu, "Hiện glimmet");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->toggle_state, 1);
  EXPECT_TRUE(run_loop_until([] { return !run_capture("xdotool search --onlyvisible --name '^Glimmet$'").empty(); }, 30s))
      << "its window is shown";
}

// A saved server that takes the connection and answers only after the bound (shortened here):
// the first-run page with the reason takes the console's place, and the server's late answer
// brings its dashboard back only while that page is as it started. A typed address stays as it
// is, and a Connect in flight to the same server gets that server's answer. Saved as a local
// workspace, the same address is in no registry of the person's: its page is never asked for,
// and the local screen says why.
TEST(RecoveryGui, ALateAnswerBringsTheDashboardOnlyOverTheUntouchedFirstRunPage) {
  enum class Doing { nothing, typing, local, connecting };
  struct Row {
    const char* name;
    Doing doing;
    bool dashboard_back;
  } rows[] = {
      {"the untouched start screen", Doing::nothing, true},
      {"a half-typed address", Doing::typing, false},
      {"the local screen", Doing::local, false},
      {"a Connect in flight", Doing::connecting, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvane_test::ConsoleServer server;
    ASSERT_TRUE(server.start());
    server.hold_answers();
    Desktop desktop(server.port());
    if (row.doing == Doing::local) {
      auto s = settings_of(desktop.home);
      ASSERT_TRUE(s);
      s->deployment = settings::Deployment::Local;
      ASSERT_TRUE(settings::save_path(desktop.home.settings_file(), *s));
    }
    ASSERT_TRUE(desktop.launch({}, kShortBound)) << desktop.err();
    std::vector<test_support::a11y::Node> page;
    auto shows = [&](const std::function<bool(const test_support::a11y::Node&)>& match) {
      return test_support::a11y::wait_for(desktop.app->pid(), match, 60s, {}, &page);
    };
    if (row.doing == Doing::local) {
      const std::string why = orvane_desktop::console::not_your_workspace(server.origin() + "/");
      EXPECT_TRUE(shows([&](const test_support::a11y::Node& n) { return n.showing && n.text == why; }))
          << test_support::a11y::dump(page) << desktop.err();
      EXPECT_TRUE(shows(test_support::a11y::shown(ATSPI_ROLE_HEADING, "Mirevo on this computer")));
      server.answer_held();
      EXPECT_FALSE(server.wait_for("/dashboard", 3s)) << desktop.err();
      EXPECT_TRUE(desktop.app->running());
      continue;
    }
    ASSERT_TRUE(server.wait_for("/dashboard", 60s)) << desktop.err();
    auto field_focused = [](const test_support::a11y::Node& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; };

    ASSERT_TRUE(shows(field_focused)) << "the first-run page with the reason\n" << test_support::a11y::dump(page) << desktop.err();
    if (row.doing == Doing::typing) type(*desktop.window, "/team");
    if (row.doing == Doing::connecting) {
      // Trying the saved server again: its answer goes to the Connect, not to the late answer.
      key(*desktop.window, "Return");
      ASSERT_TRUE(server.wait_for("/desktop/readiness", 60s)) << "the Connect is in flight\n" << desktop.err();
    }

    server.answer_held();
    if (row.dashboard_back) {
      EXPECT_TRUE(server.wait_for("/loaded", 60s)) << desktop.err();
      continue;
    }
    // The answer arrives at once; the dashboard would load right after it.
    EXPECT_FALSE(server.wait_for("/loaded", 3s)) << desktop.err();
    if (row.doing == Doing::typing) {
      EXPECT_TRUE(shows(test_support::a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "Kết nối"))) << test_support::a11y::dump(page);
    }
    EXPECT_TRUE(desktop.app->running());
  }
}

// A saved server that answers every request, but each only after a delay longer than the bound
// (both shortened here). Its late answer brings the dashboard, whose own load is not cut off by
// that bound: the page shows and stays. Typed while that load is under way, an address stays as
// typed: the load stops and nothing replaces the page.
TEST(RecoveryGui, ASlowServersPageShowsAndStaysUnlessThePersonTypes) {
  constexpr auto kDelay = 4000ms;
  const std::map<std::string, std::string> bound{{"ORVANE_TEST_ANSWER_BOUND_MS", "1500"}};
  for (const bool typing : {false, true}) {
    SCOPED_TRACE(typing ? "typing during the load" : "left alone");
    orvane_test::ConsoleServer server;
    server.delay_answers(kDelay);
    ASSERT_TRUE(server.start());
    Desktop desktop(server.port());
    ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
    ASSERT_TRUE(desktop.launch({}, bound)) << desktop.err();
    if (!typing) {
      ASSERT_TRUE(server.wait_for("/loaded", 120s)) << "the dashboard loaded\n" << desktop.err();
      const auto dashboards = server.hits_for("/dashboard").size();
      // The old cycle asked again within a bound and a delay.
      EXPECT_FALSE(server.wait_for("/dashboard", 3 * (1500ms + kDelay), dashboards + 1)) << "the dashboard stays";
      EXPECT_EQ(server.hits_for("/loaded").size(), 1u);
      continue;
    }
    // The start's load gives way to the first-run page; the late request, then the dashboard's
    // load that its answer starts.
    std::vector<test_support::a11y::Node> page;
    auto shows = [&](const std::function<bool(const test_support::a11y::Node&)>& match) {
      return test_support::a11y::wait_for(desktop.app->pid(), match, 60s, {}, &page);
    };
    ASSERT_TRUE(shows([](const auto& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; }))
        << test_support::a11y::dump(page) << desktop.err();
    ASSERT_TRUE(server.wait_for("/dashboard", 60s, 3)) << "the load after the late answer\n" << desktop.err();
    const auto given_up = server.given_up();
    type(*desktop.window, "/team");
    EXPECT_TRUE(server.wait_given_up(given_up + 1, 60s)) << "the load stopped\n" << desktop.err();
    const std::string typed = server.origin() + "//team";
    EXPECT_TRUE(shows([&](const auto& n) { return n.role == ATSPI_ROLE_ENTRY && n.text == typed; }))
        << test_support::a11y::dump(page);
    EXPECT_FALSE(server.wait_for("/dashboard", 1500ms + kDelay, 4)) << "nothing asks for the page again";
    EXPECT_TRUE(shows([&](const auto& n) { return n.role == ATSPI_ROLE_ENTRY && n.text == typed; }))
        << test_support::a11y::dump(page);
    EXPECT_FALSE(server.wait_for("/loaded", 0ms));
    EXPECT_TRUE(desktop.app->running());
  }
}

// A reload of the dashboard that the server takes and never answers: once the bound (shortened
// here) passes, the first-run page shows the reason that the server did not answer in time, and
// the server's answer after all brings the dashboard back over that untouched page.
TEST(RecoveryGui, AReloadThatGetsNoAnswerGivesWayToTheReasonUntilTheServerAnswers) {
  orvane_test::ConsoleServer server;
  ASSERT_TRUE(server.start());
  Desktop desktop(server.port());
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch({}, kShortBound)) << desktop.err();
  ASSERT_TRUE(server.wait_for("/loaded", 60s)) << desktop.err();

  server.hold_answers();
  key(*desktop.window, "F5");
  ASSERT_TRUE(server.wait_for("/dashboard", 60s, 2)) << "the reload asked the server\n" << desktop.err();
  const std::string reason = orvane_desktop::console::unanswered_sentence(server.origin() + "/");
  std::vector<test_support::a11y::Node> page;
  EXPECT_TRUE(test_support::a11y::wait_for(
      desktop.app->pid(), [&](const auto& n) { return n.role == ATSPI_ROLE_NOTIFICATION && n.text == reason; }, 60s, {},
      &page))
      << test_support::a11y::dump(page) << desktop.err();

  server.answer_held();
  EXPECT_TRUE(server.wait_for("/loaded", 60s, 2)) << "the dashboard is back\n" << desktop.err();
}

}  // namespace
