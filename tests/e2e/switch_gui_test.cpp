// The server switch and the console commands in the real application under Xvfb. The console
// opens on the first of two loopback origins; driver pages there run page commands and report
// back (support/page_driver.hpp). The switch itself goes the user's way: the server page asks
// for the connection page (`change_server`), German is chosen there and the second origin typed
// with xdotool. A stand-in status-notifier watcher shows the tray's title; a locked policy file
// is put in place of /etc's in a private mount namespace (bwrap).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "e2e/launch.hpp"
#include "platform/json.hpp"
#include "shell_core/managed.hpp"
#include "src/settings/settings.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/page_a11y.hpp"
#include "support/page_driver.hpp"

namespace {

using namespace orvane_e2e;
using test_support::OriginServer;
using test_support::PageDriver;
using test_support::run_loop_until;
namespace settings = orvane_desktop::settings;

constexpr const char* kDashboard = "/dashboard";
// Where a German user lands after connecting (the query is "connection=1").
constexpr const char* kGermanReadiness = "/de/desktop/readiness";
constexpr const char* kSeededRevision = "0b3c5a4e-8f1d-4c2b-9a7e-5d6f7a8b9c0d";

struct Rgb {
  int r = -1, g = -1, b = -1;
  bool near(int R, int G, int B) const { return std::abs(r - R) <= 3 && std::abs(g - G) <= 3 && std::abs(b - B) <= 3; }
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) { return out << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// One pixel of the window as the X server shows it.
Rgb pixel(unsigned long id, int x, int y) {
  std::string out = run_capture("import -window " + std::to_string(id) + " -crop 1x1+" + std::to_string(x) + "+" +
                                std::to_string(y) + " +repage -depth 8 txt:-");
  // "0,0: (30,31,33)  #1E1F21  srgb(30,31,33)"
  Rgb c;
  auto open = out.find(": (");
  if (open != std::string::npos) std::sscanf(out.c_str() + open + 3, "%d,%d,%d", &c.r, &c.g, &c.b);
  return c;
}

// The console on the first origin, with driver pages on both origins' dashboard and German
// readiness page, the saved server the first origin and the onboarding language German.
struct Console {
  OriginServer server;
  PageDriver driver{server};
  Home home;
  std::optional<Process> app;
  std::optional<unsigned long> window;

  Console() {
    driver.serve(kDashboard);
    driver.serve(kGermanReadiness);
    settings::Settings s;
    s.server_url = platform::url::parse(server.origin(1) + "/");
    s.deployment = settings::Deployment::Server;
    s.onboarding_language = "de";
    s.connection_revision = kSeededRevision;
    fs::create_directories(home.config_dir());
    EXPECT_TRUE(settings::save_path(home.settings_file(), s));
  }

  // Starts the application and waits for its console page; false when it did not come up.
  bool launch(const std::vector<std::string>& wrapper = {}) {
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    // On an X server without a GPU (Xvfb here) the engine's DMA-BUF renderer can leave the page
    // that the console loads after the switch waiting for its first frame to be taken until an
    // input event reaches the window: its calls are answered, but its scripts go on only at the
    // next key press, so the typed keys land before the page has focused its field. The engine's
    // other renderer draws the same page without that wait.
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    app.emplace(std::vector<std::string>{}, env, home.root / "stderr", wrapper);
    if (!driver.wait_page(1, kDashboard, 60s)) return false;
    window = find_window("Mirevo");
    return window.has_value();
  }

  std::string err() const { return read_file(home.root / "stderr"); }
  std::optional<std::string> language() const {
    auto s = settings_of(home);
    return s ? s->onboarding_language : std::nullopt;
  }
  bool wait_language(const std::string& wanted, std::chrono::milliseconds limit = 30s) const {
    return run_loop_until([&] { return language() == wanted; }, limit);
  }
  // Waits until the console's page shows a node that matches (read through the accessibility
  // bus), the servers answering meanwhile.
  bool shows(const std::function<bool(const test_support::a11y::Node&)>& match) const {
    return test_support::a11y::wait_for(app->pid(), match, 60s,
                                        [] { run_loop_until([] { return false; }, std::chrono::milliseconds(50)); });
  }

  // From the first origin's page back to the connection page, with German chosen there. False
  // when a step did not show.
  bool open_the_connection_page_in_german() {
    driver.send(1, "invoke('change_server').catch(() => {}); return null;");
    // The connection page is up once it stored its own starting language (Vietnamese, in a
    // fresh profile) over the seeded German; it shows its server screen right after.
    if (!wait_language("vi")) return false;
    // The server field has the focus; the language control comes just before it.
    if (!shows([](const auto& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; })) return false;
    // Should a key still land in the field, that try's "d" stays there (send_server clears it),
    // and the next one starts from the field again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      key(*window, "shift+Tab");
      type(*window, "d");
      if (wait_language("de", 3s)) return true;
    }
    return false;
  }

  // Types `target` into the server field (just after the language control) and sends it.
  void send_server(const std::string& target) {
    key(*window, "Tab ctrl+a BackSpace");
    type(*window, target);
    key(*window, "Return");
  }

  // Whether the second origin's German readiness page was asked for with "connection=1".
  bool arrived_at_second() const {
    for (const auto& r : server.requests())
      if (r.host == driver.host(2) && r.path == kGermanReadiness && r.query == "connection=1") return true;
    return false;
  }
};

std::string dump(const std::optional<PageDriver::Outcome>& o) {
  if (!o) return "no outcome";
  return (o->ok ? "resolved " : "rejected ") + o->value;
}

platform::json::Value value_of(const std::optional<PageDriver::Outcome>& o) {
  if (!o || !o->ok) return {};
  auto parsed = platform::json::parse_value(o->value);
  return parsed ? *parsed : platform::json::Value();
}

// ---- one console for the commands and the switch ----

class SwitchGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    watcher_ = new test_support::Mock(
        "org.kde.StatusNotifierWatcher",
        std::vector<std::string>{"--template", test_support::support_file("status_notifier_watcher.py")});
    console_ = new Console();
    launched_ = watcher_->ok() && console_->launch();
  }
  static void TearDownTestSuite() {
    delete console_;
    delete watcher_;
  }
  void SetUp() override {
    ASSERT_TRUE(watcher_->ok()) << watcher_->error();
    ASSERT_TRUE(launched_) << console_->err();
  }

  static Console& c() { return *console_; }

  // The tray item's Title property as the desktop reads it.
  static std::string tray_title() { return test_support::tray_title("app.mirevo.desktop"); }

  static test_support::Mock* watcher_;
  static Console* console_;
  static bool launched_;
};

test_support::Mock* SwitchGui::watcher_ = nullptr;
Console* SwitchGui::console_ = nullptr;
bool SwitchGui::launched_ = false;

TEST_F(SwitchGui, TheServerPageReadsTheDesktopStateButCannotConnect) {
  auto state = c().driver.run(1, "return await invoke('desktop_state');");
  ASSERT_TRUE(state && state->ok) << dump(state);
  EXPECT_EQ(value_of(state)["connection_revision"], kSeededRevision);

  auto connect = c().driver.run(1, "return await invoke('connect', { url: '" + c().server.origin(2) + "' });");
  ASSERT_TRUE(connect) << c().err();
  EXPECT_FALSE(connect->ok);
  EXPECT_EQ(connect->value, "Command connect not allowed by ACL") << "only the connection page connects";
}

TEST_F(SwitchGui, DarkAppearanceDarkensTheConsoleWindow) {
  auto info = window_info(*c().window);
  // Below the page's one line of text: the page draws no background, the window's shows.
  const int x = info.width / 2, y = info.height - 40;
  Rgb before = pixel(*c().window, x, y);
  EXPECT_TRUE(before.near(247, 247, 248)) << "light under the desktop's light theme, was " << before;

  auto set = c().driver.run(1, "return await invoke('set_appearance', { appearance: { look: 'glass', mode: 'dark' } });");
  ASSERT_TRUE(set) << c().err();
  EXPECT_TRUE(set->ok) << dump(set);
  auto saved = settings_of(c().home);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->appearance.mode, orvane_desktop::appearance::Mode::Dark);
  Rgb after;
  EXPECT_TRUE(run_loop_until([&] { return (after = pixel(*c().window, x, y)).near(30, 31, 33); }, 5s))
      << "the dark colour, was " << after;
}

TEST_F(SwitchGui, ANinthPinnedAgentIsRefused) {
  auto pinned = c().driver.run(1, R"(
    const lengths = [];
    for (let i = 1; i <= 8; i++) {
      const id = '6f1c0a2e-5b7d-4e8f-9a01-00000000000' + i;
      lengths.push((await invoke('pin_agent', { agent: { id, name: 'Agent ' + i } })).length);
    }
    let ninth = 'resolved';
    try {
      await invoke('pin_agent', { agent: { id: '6f1c0a2e-5b7d-4e8f-9a01-000000000009', name: 'Agent 9' } });
    } catch (failure) {
      ninth = failure;
    }
    return { lengths, ninth };)");
  ASSERT_TRUE(pinned && pinned->ok) << dump(pinned);
  auto v = value_of(pinned);
  EXPECT_EQ(v["lengths"], platform::json::Value::parse("[1,2,3,4,5,6,7,8]"));
  EXPECT_EQ(v["ninth"], "At most 8 agents can be pinned.");
  auto saved = settings_of(c().home);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pinned_agents.size(), 8u);
}

TEST_F(SwitchGui, TheBadgeCountReachesTheTrayTitle) {
  EXPECT_TRUE(run_loop_until([] { return tray_title() == "Mirevo"; }, 10s)) << tray_title() << "\n" << c().err();
  auto set = c().driver.run(1, "return await invoke('set_badge', { count: 3 });");
  ASSERT_TRUE(set) << c().err();
  EXPECT_TRUE(set->ok) << dump(set);
  std::string title;
  EXPECT_TRUE(run_loop_until([&] { return (title = tray_title()) == "Mirevo (3)"; }, 10s)) << title;
}

TEST_F(SwitchGui, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  const fs::path entry = c().home.root / "config" / "autostart" / "app.mirevo.desktop.desktop";
  auto prefs = [](bool on) {
    return std::string("await invoke('set_window_preferences', { preferences: { keep_running: true, badge: true, ") +
           "launch_at_login: " + (on ? "true" : "false") + " } });" +
           "return (await invoke('desktop_state')).window.launch_at_login;";
  };
  auto on = c().driver.run(1, prefs(true));
  ASSERT_TRUE(on) << c().err();
  EXPECT_EQ(dump(on), "resolved true");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_NE(read_file(entry).find("[Desktop Entry]"), std::string::npos) << read_file(entry);

  auto off = c().driver.run(1, prefs(false));
  ASSERT_TRUE(off) << c().err();
  EXPECT_EQ(dump(off), "resolved false");
  EXPECT_FALSE(fs::exists(entry));
}

// Last: it moves the console to the other server.
TEST_F(SwitchGui, ConnectMovesToTheSecondOriginAndTheFirstLosesItsCommands) {
  const std::size_t mark = c().driver.mark();
  ASSERT_TRUE(c().open_the_connection_page_in_german()) << c().language().value_or("-");
  c().send_server(c().server.origin(2));

  ASSERT_TRUE(c().driver.wait_page(2, kGermanReadiness, 60s, mark)) << c().err();
  EXPECT_TRUE(c().arrived_at_second());
  auto saved = settings_of(c().home);
  ASSERT_TRUE(saved && saved->server_url);
  EXPECT_EQ(saved->server_url->href(), c().server.origin(2) + "/");
  EXPECT_NE(saved->connection_revision, kSeededRevision);
  EXPECT_FALSE(saved->connection_revision.empty());
  EXPECT_EQ(saved->deployment, settings::Deployment::Server);
  EXPECT_EQ(saved->onboarding_language, "de");

  // The new server's pages have their commands and read the new revision.
  auto state = c().driver.run(2, "return await invoke('desktop_state');");
  ASSERT_TRUE(state && state->ok) << dump(state);
  EXPECT_EQ(value_of(state)["connection_revision"], saved->connection_revision);

  // A page of the server left behind, loaded in the console again, calls nothing.
  const std::size_t back = c().driver.mark();
  c().driver.send(2, "location.assign('" + c().server.origin(1) + kDashboard + "'); return null;");
  ASSERT_TRUE(c().driver.wait_page(1, kDashboard, 60s, back)) << c().err();
  auto refused = c().driver.run(1, "return await invoke('desktop_state');");
  ASSERT_TRUE(refused) << c().err();
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Command desktop_state not allowed by ACL");
  EXPECT_TRUE(c().app->running());
}

// ---- a locked administrator policy ----

// The clipboard's text, asked of its owner (the application) over X.
std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

TEST(SwitchGuiLocked, ALockedPolicyRefusesTheSwitchAndChangesNothing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Console c;
  const fs::path policy = c.home.root / "managed.json";
  std::ofstream(policy) << "{\"serverUrl\": \"" << c.server.origin(1) << "\", \"serverLocked\": true}";
  auto wrapper = with_policy_file(policy);
  if (wrapper.empty()) GTEST_SKIP() << "bwrap cannot make a private mount namespace here";
  ASSERT_TRUE(c.launch(wrapper)) << c.err();

  const std::size_t mark = c.driver.mark();
  ASSERT_TRUE(c.open_the_connection_page_in_german()) << c.language().value_or("-");
  const std::string before = read_file(c.home.settings_file());
  auto saved = settings::read(before);
  ASSERT_TRUE(saved && saved->server_url);
  EXPECT_EQ(saved->server_url->href(), c.server.origin(1) + "/");
  c.send_server(c.server.origin(2));

  // The page shows the refusal under the field. A click goes to the page apart from the keys:
  // it may only come once the page has taken the Return (and shown what it led to).
  EXPECT_TRUE(c.shows([](const auto& n) { return n.text.find(shell_core::managed::kLockedRefusal) != std::string::npos; }))
      << c.err();
  // Select the page's text and copy it.
  auto info = window_info(*c.window);
  std::string shown;
  bool refused = run_loop_until([&] {
    run_capture("xdotool mousemove --window " + std::to_string(*c.window) + " 10 " + std::to_string(info.height - 10) +
                " click 1");
    key(*c.window, "ctrl+a ctrl+c");
    shown = clipboard_text();
    return shown.find(shell_core::managed::kLockedRefusal) != std::string::npos;
  }, 10s);
  EXPECT_TRUE(refused) << shown << "\n" << c.err();

  EXPECT_EQ(read_file(c.home.settings_file()), before) << "the settings file is left as it was";
  EXPECT_FALSE(c.driver.wait_page(2, kGermanReadiness, 500ms, mark));
  EXPECT_FALSE(c.arrived_at_second());
  EXPECT_TRUE(c.app->running());
}

}  // namespace
