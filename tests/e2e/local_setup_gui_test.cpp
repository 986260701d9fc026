// A local workspace set up from the first-run page of the real application under Xvfb, against
// the fake docker (there is no container engine here) and the loopback stand-in of the instance
// that its "compose up" starts. The tray's update item opens the local screen; the form is filled
// with xdotool once the page shows what the keys act on (read through the accessibility bus); the
// owner step fails once and Retry finishes the same instance; the console then opens on it.
// Screenshots of the local screen, the set-up under way, the failure and the end go to the build
// folder.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/launch.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/dbusmenu_node.hpp"
#include "support/fake_docker.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/live_processes.hpp"
#include "support/open_stall.hpp"
#include "support/own_mounts.hpp"
#include "support/page_a11y.hpp"

namespace {

using namespace orvane_e2e;
namespace li = orvane_desktop::local_instances;
namespace a11y = test_support::a11y;
using nlohmann::json;

const std::string kPassword = "Correct-Horse-42";
const std::string kApiKey = "sk-e2e-7788";
const char* const kOldId = "9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    test_support::pump_for(50);
  }
  return true;
}

fs::path screenshot(const std::string& name) { return orvane_e2e::screenshot("root", name); }

// The tray item of the running application as the desktop sees it.
struct Tray {
  std::string dest, menu;

  bool find() {
    using namespace test_support;
    std::string item = first_registered_item();
    if (item.empty()) return false;
    std::string path;
    if (item.front() == '/') {
      dest = owner_of("app.mirevo.desktop");
      path = item;
    } else {
      auto slash = item.find('/');
      dest = item.substr(0, slash);
      path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
    }
    if (dest.empty()) return false;  // the item's owner has just gone, or not come yet
    GVariant* got = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!got) return false;
    GVariant* v = nullptr;
    g_variant_get(got, "(v)", &v);
    menu = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(got);
    return !menu.empty();
  }
  test_support::MenuNode layout() {
    using namespace test_support;
    GVariant* r = call(dest, menu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return {};
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    MenuNode n = read_menu_node(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return n;
  }
  // Chooses the item with that label; false when there is none or it is greyed out.
  bool choose(const std::string& label) {
    auto root = layout();
    const auto* node = test_support::find_label(root, label);
    if (!node || !node->enabled) return false;
    GVariant* r = test_support::call(dest, menu, "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", node->id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return true;
  }
};

// An origin on which nothing listens: the first-run page opens at once.
std::string down_origin() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

// What the kernel names a file being opened for new content: earlier versions' ".pending", a
// temporary name, or none yet ("#12 (deleted)").
bool new_content(const fs::path& opened) {
  const std::string name = opened.filename().string();
  return name.starts_with('#') || name.ends_with(".pending") || name.find(".tmp-") != std::string::npos;
}

// The names in `dir` that only a write under way gives.
std::vector<std::string> left_beside(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (new_content(e.path())) out.push_back(e.path().filename().string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An installed instance, against the fake engine; the saved server points to it unless asked
// otherwise (then the tray starts and stops it), and its data folder is on a tmpfs of the test's
// own when asked (the test runs in its own mounts then).
struct SavedInstance {
  li::Instance instance{kOldId, "Old", 3978, 8978, true};
  test_support::Mock watcher{"org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")}};
  Home home;
  std::optional<test_support::SmallDisk> disk;
  test_support::FakeDocker docker{home.root / "fake"};
  fs::path dir = home.root / "data" / "app.mirevo.desktop" / "local-stacks" / kOldId;
  std::map<std::string, std::string> env;

  explicit SavedInstance(bool data_on_a_tmpfs = false, bool saved_as_server = true) {
    // Room enough for the set-up's storage check; a tmpfs takes only what is written.
    if (data_on_a_tmpfs) disk.emplace(home.root / "data", std::size_t{8} << 30);
    fs::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "local-instances.json") << li::write({instance});
    fs::create_directories(dir);
    std::ofstream(dir / ".env") << "ORVANE_VERSION=1.90.1\n";
    if (saved_as_server) {
      orvane_desktop::settings::Settings saved;
      saved.server_url = instance.url();
      saved.deployment = orvane_desktop::settings::Deployment::Local;
      EXPECT_TRUE(orvane_desktop::settings::save_path(home.settings_file(), saved));
    }
    env = home.env();
    for (const auto& [k, v] : docker.env()) env[k] = v;
    env["LANG"] = "C.UTF-8";
  }
  std::string err() const { return read_file(home.root / "stderr"); }
  // A launch, and the tray's start chosen.
  bool start_from_the_tray(std::optional<Process>& app) const {
    app.emplace(std::vector<std::string>{}, env, home.root / "stderr");
    Tray tray;
    return wait_until([&] { return tray.find(); }, 60s) && wait_until([&] { return tray.choose("Bật"); }, 30s);
  }
};

}  // namespace

TEST(LocalSetup, FromTheTraysUpdateViewToTheConsoleOfTheNewInstance) {
  gtk_init(nullptr, nullptr);
  // The local screen looks for a workspace at the default address first; one answering there
  // (another run's stand-in) would change every screen below.
  ASSERT_FALSE(listening(3000)) << "something listens on 127.0.0.1:3000";
  test_support::Mock watcher("org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  Home home;
  test_support::FakeDocker docker(home.root / "fake");

  // An instance set up by an older build: the tray's update item is offered.
  li::Instance old{kOldId, "Old", 3978, 8978, true};
  fs::create_directories(home.config_dir());
  std::ofstream(home.config_dir() / "local-instances.json") << li::write({old});
  const fs::path old_dir = home.root / "data" / "app.mirevo.desktop" / "local-stacks" / kOldId;
  fs::create_directories(old_dir);
  std::ofstream(old_dir / ".env") << "ORVANE_VERSION=1.89.0\n";

  // The download shows its progress and waits for the test; the owner step fails once.
  docker.cue("compose-pull", "stderr", "Pulling app\nDownloading [==>   ] 12MB/40MB\n");
  docker.cue("compose-pull", "hold");
  docker.cue("compose-exec-app", "fail-once", "1:bootstrap: the database is still migrating");

  auto env = home.env();
  for (const auto& [k, v] : docker.env()) env[k] = v;
  env["LANG"] = "C.UTF-8";
  Process app({"--server", down_origin()}, env, home.root / "stderr");
  auto err = [&] { return read_file(home.root / "stderr"); };
  std::vector<a11y::Node> page;
  // Waits until the page shows a node that matches; false with the page as it was.
  auto shows = [&](const std::function<bool(const a11y::Node&)>& match, std::chrono::milliseconds limit = 60s) {
    return a11y::wait_for(app.pid(), match, limit, {}, &page);
  };
  auto seen = [&] { return a11y::dump(page) + err(); };
  auto window = find_window("Mirevo", {}, 60s);
  ASSERT_TRUE(window) << err();
  Tray tray;
  ASSERT_TRUE(wait_until([&] { return tray.find(); }, 60s)) << err();

  ASSERT_TRUE(wait_until([&] { return tray.choose("Cập nhật không gian làm việc cục bộ…"); }, 30s)) << err();
  // The screen's check asks the engine, then the list is probed; its actions come last.
  ASSERT_TRUE(docker.wait_for_call("info", 60s)) << err();
  ASSERT_TRUE(shows(a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "New instance"))) << seen();
  auto overview = screenshot("local-screen-overview.png");
  EXPECT_TRUE(fs::exists(overview));

  // Language, Back, New instance.
  key(*window, "Tab Tab Tab Return");
  type(*window, "Home");
  key(*window, "Tab Tab");
  type(*window, "owner@example.org");
  key(*window, "Tab");
  type(*window, kPassword);
  key(*window, "Tab Tab");
  type(*window, kApiKey);
  // Every key so far was taken: the focus reached the last field.
  ASSERT_TRUE(shows(a11y::focused(ATSPI_ROLE_PASSWORD_TEXT, "API key optional"))) << seen();
  auto form = screenshot("local-screen-form.png");
  key(*window, "Return");

  ASSERT_TRUE(docker.wait_for_call("compose-pull", 60s)) << err();
  // The focus left the hidden form for the progress screen's Details, which opens on Return.
  key(*window, "Tab Return");
  EXPECT_TRUE(shows(a11y::expanded(ATSPI_ROLE_UNKNOWN, "Details"))) << seen();
  auto during = screenshot("local-setup-downloading.png");
  EXPECT_TRUE(fs::exists(during));
  docker.clear_cue("compose-pull", "hold");

  ASSERT_TRUE(docker.wait_for_call("compose-exec-app", 120s)) << err();
  // The failure is told with Retry (after Details) and Back.
  ASSERT_TRUE(shows(a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "Thử lại"))) << seen();
  auto failed = screenshot("local-setup-failed.png");
  auto registered = li::read(read_file(home.config_dir() / "local-instances.json"));
  ASSERT_TRUE(registered) << registered.error();
  ASSERT_EQ(registered->size(), 2u);
  const li::Instance instance = (*registered)[1];
  EXPECT_FALSE(instance.installed);

  // Retry comes after Details.
  key(*window, "Tab Return");
  ASSERT_TRUE(wait_until(
      [&] {
        auto list = li::read(read_file(home.config_dir() / "local-instances.json"));
        return list && list->size() == 2 && (*list)[1].installed;
      },
      120s))
      << err();
  std::vector<std::string> served;
  ASSERT_TRUE(wait_until(
      [&] {
        served = docker.served(instance.project());
        for (const auto& line : served)
          if (line.find("desktop/readiness?connection=1") != std::string::npos) return true;
        return false;
      },
      60s))
      << testing::PrintToString(served) << err();
  EXPECT_TRUE(shows(a11y::shown(ATSPI_ROLE_HEADING, "Local Mirevo /desktop/readiness"))) << seen();
  auto done = screenshot("local-setup-done.png");
  EXPECT_TRUE(fs::exists(done));

  // The update view again: the new instance runs, on the release this build installs.
  ASSERT_TRUE(tray.choose("Cập nhật không gian làm việc cục bộ…")) << "enabled while an instance is installed";
  // The screen probes both instances' addresses (and the engine when nothing answers on 3000);
  // the new instance's row, then the actions, show once it has.
  EXPECT_TRUE(shows(a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "Reapply workspace update"))) << seen();
  EXPECT_TRUE(shows(a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "New instance"))) << seen();
  auto after = screenshot("local-screen-after.png");
  EXPECT_TRUE(fs::exists(after));

  auto registry = li::read(read_file(home.config_dir() / "local-instances.json"));
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 2u) << "Retry finished the same instance";
  EXPECT_EQ((*registry)[1].id, instance.id);
  auto saved = settings_of(home);
  ASSERT_TRUE(saved && saved->server_url);
  EXPECT_EQ(saved->server_url->href(), instance.url().href());

  // The password and the key: in the bootstrap's environment only.
  int bootstraps = 0;
  for (const auto& call : docker.calls()) {
    EXPECT_EQ(call["args"].dump().find(kPassword), std::string::npos) << call["verb"];
    EXPECT_EQ(call["args"].dump().find(kApiKey), std::string::npos) << call["verb"];
    if (call["verb"] != "compose-exec-app") {
      EXPECT_EQ(call["env"].dump().find(kPassword), std::string::npos) << call["verb"];
      continue;
    }
    ++bootstraps;
    EXPECT_EQ(json::parse(call["env"]["ORVANE_BOOTSTRAP_OWNER"].get<std::string>())["password"], kPassword);
    EXPECT_EQ(call["env"]["BOOTSTRAP_API_KEY"], kApiKey);
  }
  EXPECT_EQ(bootstraps, 2);
  EXPECT_EQ(err().find(kPassword), std::string::npos) << err();
  EXPECT_EQ(read_file(docker.log_file()).find(kPassword), std::string::npos);
  const fs::path dir = home.root / "data" / "app.mirevo.desktop" / "local-stacks" / instance.id;
  const std::string env_file = read_file(dir / ".env");
  const std::string db_password = env_file.substr(env_file.find("POSTGRES_PASSWORD=") + 18, 64);
  EXPECT_EQ(read_file(docker.log_file()).find(db_password), std::string::npos) << "generated secrets stay in .env";
  EXPECT_EQ(err().find(db_password), std::string::npos);
  EXPECT_TRUE(app.running());
}

// The application killed while the tray's start of an instance runs its Compose command (held by
// the engine): the command ends with the application, and after a restart the next start runs
// on its own and brings the instance up.
TEST(LocalSetup, AStartCutByAKillLeavesNoComposeCommandAndTheNextStartRuns) {
  gtk_init(nullptr, nullptr);
  ASSERT_FALSE(listening(3978)) << "something listens on the instance's port";
  SavedInstance c;
  ASSERT_TRUE(c.watcher.ok()) << c.watcher.error();
  const li::Instance& instance = c.instance;
  test_support::FakeDocker& docker = c.docker;
  auto err = [&] { return c.err(); };
  auto start_from_the_tray = [&](std::optional<Process>& app) { return c.start_from_the_tray(app); };
  docker.cue("compose-up", "hold");
  std::optional<Process> app;
  ASSERT_TRUE(start_from_the_tray(app)) << err();
  ASSERT_TRUE(docker.wait_for_call("compose-up", 60s)) << err();
  const std::string calls = docker.bin().string();
  ASSERT_FALSE(test_support::live_mentioning(calls).empty()) << "the held call runs";

  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  ASSERT_TRUE(app->wait_exit(10s));
  EXPECT_TRUE(test_support::none_mentioning(calls, 5s))
      << "a container command outlived the application: " << testing::PrintToString(test_support::live_mentioning(calls));

  docker.clear_cue("compose-up", "hold");
  app.reset();
  ASSERT_TRUE(start_from_the_tray(app)) << err();
  EXPECT_TRUE(wait_until([&] { return listening(instance.frontend_port); }, 60s)) << err();
  int ups = 0;
  for (const auto& verb : docker.verbs()) ups += verb == "compose-up";
  EXPECT_EQ(ups, 2);
  EXPECT_EQ(err().find("Another local instance operation is still running."), std::string::npos) << err();
}

// The set-up of a new instance killed while it writes the instance's keys (".env"; the kernel
// holds the write's first open, so that the kill lands in it on every run): nothing is left beside
// the instance's files, and the set-up made again after a new start finishes that instance, under
// the name given now, instead of making a second one beside it.
TEST(LocalSetup, ASetUpCutByAKillIsFinishedByTheNextOneAndLeavesNothingBeside) {
  RUN_IN_OWN_MOUNTS();
  gtk_init(nullptr, nullptr);
  ASSERT_FALSE(listening(3000)) << "something listens on 127.0.0.1:3000";
  SavedInstance c(true, false);
  ASSERT_TRUE(c.watcher.ok()) << c.watcher.error();
  if (!c.disk->mounted()) GTEST_SKIP() << c.disk->why();
  const Home& home = c.home;
  const fs::path stacks = c.dir.parent_path();
  // The new instance's ".env": new content in its folder once the override is there.
  test_support::OpenStall stall(home.root / "data", [&](const fs::path& opened, pid_t) {
    const fs::path dir = opened.parent_path();
    return dir.parent_path() == stacks && dir.filename() != kOldId && new_content(opened) &&
           fs::exists(dir / "docker-compose.desktop.yml");
  });
  if (!stall.error().empty()) GTEST_SKIP() << "no fanotify stall here: " << stall.error();
  auto err = [&] { return c.err(); };
  std::optional<Process> app;
  std::vector<a11y::Node> page;
  auto seen = [&] { return a11y::dump(page) + err(); };
  // A start, the tray's update view, and the form of a new instance sent with `name`.
  auto set_up = [&](const std::string& name) {
    app.emplace(std::vector<std::string>{"--server", down_origin()}, c.env, home.root / "stderr");
    auto window = find_window("Mirevo", {}, 60s);
    ASSERT_TRUE(window) << err();
    Tray tray;
    ASSERT_TRUE(wait_until([&] { return tray.find(); }, 60s)) << err();
    ASSERT_TRUE(wait_until([&] { return tray.choose("Cập nhật không gian làm việc cục bộ…"); }, 30s)) << err();
    ASSERT_TRUE(a11y::wait_for(app->pid(), a11y::shown(ATSPI_ROLE_PUSH_BUTTON, "New instance"), 60s, {}, &page))
        << seen();
    // Language, Back, New instance; then the form's fields in order.
    key(*window, "Tab Tab Tab Return");
    type(*window, name);
    key(*window, "Tab Tab");
    type(*window, "owner@example.org");
    key(*window, "Tab");
    type(*window, kPassword);
    ASSERT_TRUE(a11y::wait_for(app->pid(), a11y::focused(ATSPI_ROLE_PASSWORD_TEXT, "Password"), 30s, {}, &page))
        << seen();
    key(*window, "Return");
  };

  ASSERT_NO_FATAL_FAILURE(set_up("Home"));
  auto held = stall.wait_held(120s);
  ASSERT_TRUE(held) << "the set-up never wrote the instance's keys\n" << err();
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  ASSERT_TRUE(app->wait_exit(30s));
  stall.release();
  app.reset();
  const fs::path dir = held->path.parent_path();
  EXPECT_EQ(left_beside(dir), std::vector<std::string>{}) << "cut in " << held->path;
  EXPECT_FALSE(fs::exists(dir / ".env"));
  auto cut = li::read(read_file(home.config_dir() / "local-instances.json"));
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_EQ(cut->size(), 2u);
  EXPECT_EQ((*cut)[1].id, dir.filename().string());
  EXPECT_FALSE((*cut)[1].installed);

  ASSERT_NO_FATAL_FAILURE(set_up("Home again"));
  EXPECT_TRUE(wait_until(
      [&] {
        auto list = li::read(read_file(home.config_dir() / "local-instances.json"));
        return list && list->size() >= 2 && list->back().installed;
      },
      180s))
      << testing::PrintToString(c.docker.verbs()) << "\n"
      << a11y::dump(a11y::nodes(app->pid())) << err();
  auto registry = li::read(read_file(home.config_dir() / "local-instances.json"));
  ASSERT_TRUE(registry) << registry.error();
  ASSERT_EQ(registry->size(), 2u) << "the cut set-up was finished, not left beside a new instance";
  EXPECT_EQ((*registry)[1].id, (*cut)[1].id);
  EXPECT_EQ((*registry)[1].name, "Home again");
  EXPECT_TRUE((*registry)[1].installed);
  const std::string keys = read_file(dir / ".env");
  EXPECT_TRUE(keys.starts_with("ORVANE_VERSION=")) << keys;
  EXPECT_NE(keys.find("\nSANDBOX_WORKSPACE_ROOT=\""), std::string::npos) << keys;
  EXPECT_EQ(mode_of(dir / ".env"), 0600u);
  EXPECT_EQ(left_beside(dir), std::vector<std::string>{});
  EXPECT_EQ(left_beside(dir / "docker-public"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / std::string(orvane_desktop::local_stack::kSetupUnfinished)));
}

// A start killed while it writes the engine configuration of the instance's commands
// ("docker-public/config.json", held by the kernel at its first open): the configuration of the
// start before stays whole with nothing beside it, and the next start writes its own whole.
TEST(LocalSetup, AStartCutByAKillInItsEngineConfigurationLeavesItWhole) {
  RUN_IN_OWN_MOUNTS();
  gtk_init(nullptr, nullptr);
  ASSERT_FALSE(listening(3978)) << "something listens on the instance's port";
  SavedInstance c(true);
  ASSERT_TRUE(c.watcher.ok()) << c.watcher.error();
  if (!c.disk->mounted()) GTEST_SKIP() << c.disk->why();
  const fs::path engine = c.dir / "docker-public";
  fs::create_directories(engine);
  const std::string before = "{\"auths\":{},\"cliPluginsExtraDirs\":[]}";
  std::ofstream(engine / "config.json") << before;
  ASSERT_EQ(::chmod((engine / "config.json").c_str(), 0600), 0);
  test_support::OpenStall stall(c.home.root / "data", [&](const fs::path& opened, pid_t) {
    return opened.parent_path() == engine && new_content(opened);
  });
  if (!stall.error().empty()) GTEST_SKIP() << "no fanotify stall here: " << stall.error();
  auto err = [&] { return c.err(); };
  auto start_from_the_tray = [&](std::optional<Process>& app) { return c.start_from_the_tray(app); };
  std::optional<Process> app;
  ASSERT_TRUE(start_from_the_tray(app)) << err();
  auto held = stall.wait_held(120s);
  ASSERT_TRUE(held) << "the start never wrote the engine configuration\n" << err();
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  ASSERT_TRUE(app->wait_exit(30s));
  stall.release();
  app.reset();
  EXPECT_EQ(read_file(engine / "config.json"), before) << "cut in " << held->path;
  EXPECT_EQ(left_beside(engine), std::vector<std::string>{});

  ASSERT_TRUE(start_from_the_tray(app)) << err();
  EXPECT_TRUE(wait_until([&] { return listening(c.instance.frontend_port); }, 60s)) << err();
  const std::string after = read_file(engine / "config.json");
  EXPECT_NE(after, before);
  EXPECT_TRUE(nlohmann::json::accept(after)) << after;
  EXPECT_EQ(mode_of(engine / "config.json"), 0600u);
  EXPECT_EQ(left_beside(engine), std::vector<std::string>{});
}
