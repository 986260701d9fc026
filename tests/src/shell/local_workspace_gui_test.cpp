// The local-workspace screen of the embedded first-run page in a real console window, its page
// commands dispatched by the command surface under the compiled-in grant, against the fake
// docker and its loopback stand-in of the instance: the tray's update view opens the screen,
// the form sets an instance up with every progress event in order, Retry finishes the same
// instance, a second set-up is refused while one runs, and the update asks first. Another
// account's listener on the workspace's ports (run as nobody) is never arrived at nor granted.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "platform/listeners.hpp"
#include "platform/runtime.hpp"
#include "shell_core/sign_in.hpp"
#include "src/commands.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/local_workspace.hpp"
#include "src/shell/server_switch.hpp"
#include "support/fake_docker.hpp"
#include "support/gui_app.hpp"
#include "support/other_account.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace li = orvane_desktop::local_instances;
namespace commands = orvane_desktop::commands;
namespace console = orvane_desktop::console;
namespace lw = orvane_desktop::local_workspace;
using gui_app::eval;
using gui_app::spin_until;
using nlohmann::json;

namespace {

const std::string kTaken =
    "Another account on this computer (nobody) listens at 127.0.0.1:3000, where your workspace should answer, so "
    "Mirevo did not open it. Stop what that account runs there, then start your workspace again.";
const std::string kPassword = "s3cret-Pa55word";
const std::string kApiKey = "sk-test-4711";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The application as start-up wires it for the local-workspace pages.
struct Wired {
  std::shared_ptr<commands::Services> services = std::make_shared<commands::Services>();
  // The answer the update's confirmation gives; none: the dialog goes away unanswered.
  std::optional<bool> confirm_answer = false;
  std::vector<std::string> asked;
  // Command tasks still running: they hold the application, which must outlive them.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

  // `body` as the set-up step of a fresh App, which ends once the commands it started are done.
  void run(const std::function<void(framework::App&)>& body) {
    gui_app::run_app([&](framework::App& app) {
      body(app);
      EXPECT_TRUE(spin_until([&] { return running->load() == 0; }, 60)) << "a command task still runs";
    });
  }

  void wire(framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<console::Granted>());
    app.manage(std::make_shared<shell_core::PendingSignIn>());
    app.manage(std::make_shared<shell_core::SignInProof>());
    app.manage(std::make_shared<console::StartupNotice>());
    console::install_shell(console::shell_for(app));
    services->app = &app;
    services->paths = app.paths();
    services->startup_notice = app.state<console::StartupNotice>();
    services->spawn = [running = running](std::function<void()> job) {
      ++*running;
      platform::runtime::post_blocking([running, job = std::move(job)] {
        job();
        --*running;
      });
    };
    services->confirm = [this](const std::string& title, const std::string& message, const std::string& ok,
                               std::function<void(bool)> answer) {
      asked.push_back(title + " | " + message + " | " + ok);
      if (confirm_answer) answer(*confirm_answer);
    };
    auto s = services;
    app.on_invoke([s](framework::InvokeRequest call, framework::InvokeResponder respond) {
      commands::Invocation invocation;
      invocation.command = std::move(call.command);
      invocation.payload = commands::Payload::of(std::move(call.args));
      invocation.caller = commands::Caller{call.caller.window, call.caller.webview, call.caller.window_webview};
      invocation.respond = [respond = std::move(respond)](commands::Reply reply) {
        respond(reply.ok ? framework::InvokeReply::success(std::move(reply.value))
                         : framework::InvokeReply{false, std::move(reply.value)});
      };
      return commands::handle(*s, std::move(invocation));
    });
  }
};

framework::Webview console_view(framework::App& app) { return *app.window("main")->webview(); }

// Nothing listens on the default workspace's ports.
bool ports_free() {
  auto front = platform::listeners::at_loopback(3000), api = platform::listeners::at_loopback(8000);
  return front && front->empty() && api && api->empty();
}

json js(framework::Webview view, const std::string& script) {
  auto r = eval(view, script);
  EXPECT_TRUE(r) << script << ": " << (r ? "" : r.error());
  return r ? *r : json();
}

bool wait_js(framework::Webview view, const std::string& condition, double seconds = 30) {
  return spin_until(
      [&] {
        auto r = eval(view, "(() => { try { return !!(" + condition + "); } catch (e) { return false; } })()");
        return r && *r == true;
      },
      seconds);
}

// Opens the update view as the tray does and waits for the local screen's check.
framework::Webview open_local_screen(framework::App& app) {
  // The page shown now is marked, so that only the new one counts.
  if (auto main = app.window("main")) (void)eval(*main->webview(), "window.__replaced = true; 1");
  auto shown = lw::show_local_updates(app);
  EXPECT_TRUE(shown) << (shown ? "" : shown.error());
  auto view = console_view(app);
  EXPECT_TRUE(wait_js(view, "!window.__replaced && "
                            "document.querySelector('[data-local-instance]').dataset.state === 'ready'"))
      << js(view, "document.querySelector('[data-local-instance]').dataset.state + ' ' + "
                  "document.querySelector('[data-local-message]').textContent")
      << " " << gui_app::url_of(app, "main");
  // Every progress event as the page receives it.
  js(view, "window.__events = []; window.__ORVANE__.listen('local:progress', e => window.__events.push(e.payload)); 1");
  return view;
}

void fill_and_submit(framework::Webview view, const std::string& name) {
  js(view, R"(
    document.querySelector('[data-local-actions] [data-action="create"]').click();
    const f = document.getElementById('local-form');
    f.elements['instance-name'].value = )" + json(name).dump() + R"(;
    f.elements['email'].value = ' owner@example.org ';
    f.elements['password'].value = )" + json(kPassword).dump() + R"(;
    f.elements['provider'].value = 'openai';
    f.elements['api-key'].value = )" + json(" " + kApiKey + " ").dump() + R"(;
    f.requestSubmit(); 1)");
}

json events(framework::Webview view) { return js(view, "window.__events"); }

// The events without the download's detail events, which come as the output arrives.
json steps_of(const json& list) {
  json out = json::array();
  for (const auto& e : list)
    if (!(e["step"] == "download" && !e["detail"].is_null())) out.push_back(e);
  return out;
}

json step(const std::string& name, json instance = nullptr) {
  return json{{"step", name}, {"detail", nullptr}, {"instance_id", instance}};
}

class LocalScreen : public ::testing::Test {
 protected:
  void SetUp() override { docker_.export_env(); }
  void TearDown() override {
    docker_.stop_instances();
    docker_.restore_env();
  }
  std::vector<li::Instance> registry() {
    auto list = li::load(paths_);
    EXPECT_TRUE(list) << (list ? "" : list.error());
    return list ? *list : std::vector<li::Instance>{};
  }

  TempHome home_;
  test_support::FakeDocker docker_{home_.root() / "fake"};
  framework::Paths paths_;  // the application's, once it runs
};

}  // namespace

TEST_F(LocalScreen, SetUpFromTheFormWithRetryOnTheSameInstance) {
  docker_.cue("compose-pull", "stderr", "Pulling app\nDownloading [=>   ] 2MB/40MB\n");
  docker_.cue("compose-exec-app", "fail-once", "1:bootstrap: database is not ready");
  testing::internal::CaptureStderr();
  Wired wired;
  wired.run([&](framework::App& app) {
    wired.wire(app);
    paths_ = app.paths();
    auto view = open_local_screen(app);
    fill_and_submit(view, "Home");

    // The owner step fails: the progress screen offers Retry.
    ASSERT_TRUE(wait_js(view, "!document.querySelector('[data-progress-actions]').hidden", 60))
        << events(view).dump();
    EXPECT_EQ(js(view, "document.querySelector('[data-screen=progress] .error').textContent"),
              "Could not create your organization. Retry, or use Help \u2192 Export Diagnostics to share a report. "
              "Your workspace data is kept.");
    EXPECT_EQ(js(view, "document.querySelector('[data-step=owner]').dataset.state"), "failed");
    auto registered = registry();
    ASSERT_EQ(registered.size(), 1u);
    const li::Instance instance = registered[0];
    EXPECT_FALSE(instance.installed);
    EXPECT_EQ(instance.name, "Home");
    EXPECT_EQ(js(view, "document.getElementById('instance-id').value"), instance.id) << "kept for Retry";

    auto first = events(view);
    EXPECT_EQ(steps_of(first), json::array({step("files", instance.id), step("download"), step("start"), step("owner")}))
        << first.dump();
    bool detail = false;
    for (const auto& e : first)
      if (e["step"] == "download" && e["detail"] == "Downloading Mirevo components\u2026") detail = true;
    EXPECT_TRUE(detail) << "the download's output reached the page: " << first.dump();

    // Retry sends the same form with the instance's id and finishes that instance.
    js(view, "window.__events = []; document.querySelector('[data-retry-setup]').click(); 1");
    ASSERT_TRUE(spin_until([&] { return gui_app::url_of(app, "main").find("desktop/readiness") != std::string::npos; },
                           60))
        << gui_app::url_of(app, "main");
    registered = registry();
    ASSERT_EQ(registered.size(), 1u) << "no second instance";
    EXPECT_TRUE(registered[0].installed);
    EXPECT_EQ(registered[0].id, instance.id);
    auto settings = orvane_desktop::settings::load(paths_);
    ASSERT_TRUE(settings && settings->server_url);
    EXPECT_EQ(settings->server_url->href(), instance.url().href());
    EXPECT_EQ(settings->deployment, orvane_desktop::settings::Deployment::Local);
    std::vector<std::string> served;
    auto opened = [&] {
      served = docker_.served(instance.project());
      for (const auto& line : served)
        if (line.find("desktop/readiness?connection=1") != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(spin_until(opened, 20)) << "the console opened on the instance: " << testing::PrintToString(served);
    EXPECT_NE(std::find(served.begin(), served.end(), std::to_string(instance.api_port) + " /api/v1/health/ready"),
              served.end());
  });
  const std::string err = testing::internal::GetCapturedStderr();

  // Where the password went: only into the bootstrap's environment, never onto a command line.
  int bootstraps = 0;
  for (const auto& call : docker_.calls()) {
    const std::string args = call["args"].dump();
    EXPECT_EQ(args.find(kPassword), std::string::npos) << call["verb"];
    EXPECT_EQ(args.find(kApiKey), std::string::npos) << call["verb"];
    const auto& env = call["env"];
    if (call["verb"] == "compose-exec-app") {
      ++bootstraps;
      auto owner = json::parse(env["ORVANE_BOOTSTRAP_OWNER"].get<std::string>());
      EXPECT_EQ(owner["password"], kPassword);
      EXPECT_EQ(owner["email"], "owner@example.org");
      EXPECT_EQ(env["BOOTSTRAP_API_KEY"], kApiKey) << "trimmed";
      std::vector<std::string> list = call["args"];
      std::vector<std::string> tail(list.begin() + 9, list.end());
      ASSERT_EQ(tail.size(), 10u) << call["args"].dump();
      EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 9),
                (std::vector<std::string>{"exec", "-T", "-e", "BOOTSTRAP_API_KEY", "-e", "ORVANE_BOOTSTRAP_OWNER", "app",
                                          "python", "-c"}));
    } else {
      EXPECT_EQ(env.dump().find(kPassword), std::string::npos) << call["verb"];
    }
  }
  EXPECT_EQ(bootstraps, 2);
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
  for (const auto& file : {*paths_.config_dir() / "server.json", *paths_.config_dir() / "local-instances.json"})
    EXPECT_EQ(slurp(file).find(kPassword), std::string::npos) << file;
}

TEST_F(LocalScreen, ASecondSetUpWhileOneRunsIsRefused) {
  docker_.cue("compose-pull", "hold");
  Wired wired;
  wired.run([&](framework::App& app) {
    wired.wire(app);
    paths_ = app.paths();
    auto view = open_local_screen(app);
    fill_and_submit(view, "Work");
    ASSERT_TRUE(spin_until([&] { return docker_.wait_for_call("compose-pull", std::chrono::milliseconds(1)); }, 30));
    const std::string owner = json{{"email", "b@example.org"},
                                   {"password", "another password"},
                                   {"organization", "Beta"},
                                   {"provider", "google"}}
                                  .dump();
    EXPECT_EQ(gui_app::invoke(view, "set_up_local", "{owner: " + owner + "}"),
              json({{"err", "Another local instance operation is still running."}}));
    // The form's own rules still answer first.
    EXPECT_EQ(gui_app::invoke(view, "set_up_local",
                              R"({owner: {email: "b@example.org", password: "short", organization: "B", provider: "google"}})"),
              json({{"err", "Choose a password of at least 8 characters."}}));
    // So does every other operation on instances.
    EXPECT_EQ(gui_app::invoke(view, "update_local", "{instanceId: " + json(registry()[0].id).dump() + "}"),
              json({{"err", "Finish setting up this instance first."}}));
    docker_.clear_cue("compose-pull", "hold");
    ASSERT_TRUE(spin_until([&] { return gui_app::url_of(app, "main").find("desktop/readiness") != std::string::npos; },
                           60))
        << events(view).dump();
    EXPECT_EQ(registry().size(), 1u);
    EXPECT_TRUE(registry()[0].installed);
  });
}

TEST_F(LocalScreen, AnUpdateAsksFirstAndReportsItsSteps) {
  // An instance set up by an older build.
  li::Instance old{"9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c", "Old", 3977, 8977, true};
  Wired wired;
  wired.run([&](framework::App& app) {
    wired.wire(app);
    paths_ = app.paths();
    ASSERT_TRUE(li::save(paths_, {old}));
    auto dir = *old.dir(app.paths());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".env") << "ORVANE_VERSION=1.89.0\nSECRET_KEY=k\n";
    auto view = open_local_screen(app);
    ASSERT_TRUE(wait_js(view, "document.querySelector('[data-update-instance]')"));
    EXPECT_EQ(js(view, "document.querySelector('[data-update-instance]').textContent"), "Update local workspace");

    // Declined: nothing happens.
    wired.confirm_answer = false;
    js(view, "document.querySelector('[data-update-instance]').click(); 1");
    ASSERT_TRUE(wait_js(view, "document.querySelector('[data-local-update-status]').textContent === "
                              "'Workspace update cancelled.'"));
    ASSERT_EQ(wired.asked.size(), 1u);
    EXPECT_EQ(wired.asked[0],
              "Cập nhật không gian làm việc cục bộ? | Update Old to workspace version 1.90.1? A backup of the "
              "database, files and keys is saved before applying the update. The workspace restarts and is briefly "
              "unavailable. Finish any running work first. This does not update the desktop app. | Back up and update");
    EXPECT_EQ(slurp(dir / ".env"), "ORVANE_VERSION=1.89.0\nSECRET_KEY=k\n");

    // The dialog going away without an answer.
    wired.confirm_answer = std::nullopt;
    EXPECT_EQ(gui_app::invoke(view, "update_local", "{instanceId: " + json(old.id).dump() + "}"),
              json({{"err", "channel closed"}}));

    // Accepted: the update runs and the page follows its steps.
    wired.confirm_answer = true;
    js(view, "window.__events = []; document.querySelector('[data-update-instance]').click(); 1");
    ASSERT_TRUE(wait_js(view, "document.querySelector('[data-local-update-status]').textContent === "
                              "'Workspace updated. Connect to continue.'", 60))
        << js(view, "document.querySelector('[data-instance-error]').textContent");
    json got = steps_of(events(view));
    EXPECT_EQ(got, json::array({json{{"step", "backup"},
                                     {"detail", "Backing up the database, files and keys before applying the update."},
                                     {"instance_id", nullptr}},
                                json{{"step", "restart"},
                                     {"detail", "Restarting the updated workspace and checking its health."},
                                     {"instance_id", nullptr}}}))
        << events(view).dump();
    EXPECT_TRUE(slurp(dir / ".env").starts_with("ORVANE_VERSION=1.90.1\n"));
    EXPECT_EQ(js(view, "document.querySelector('[data-update-instance]').textContent"), "Reapply workspace update");

    // An update that switched and whose release did not start: the next one says what the
    // database may hold, and where the backup from before it is.
    auto backups = [&] {
      std::set<std::filesystem::path> out;
      for (const auto& e : std::filesystem::directory_iterator(dir / "backups")) out.insert(e.path());
      return out;
    };
    const auto earlier = backups();
    const std::string update = "window.__settled = undefined; window.__ORVANE__.invoke('update_local', {instanceId: " +
                               json(old.id).dump() +
                               "}).then(v => { window.__settled = {ok: v === undefined ? null : v}; },"
                               " e => { window.__settled = {err: String(e)}; }); 1";
    docker_.cue("compose-up", "fail-once", "1:container app is unhealthy");
    js(view, update);
    ASSERT_TRUE(wait_js(view, "window.__settled !== undefined", 60));
    ASSERT_TRUE(js(view, "window.__settled").contains("err")) << js(view, "window.__settled").dump();
    std::filesystem::path before_it;
    for (const auto& b : backups())
      if (!earlier.count(b)) before_it = b;
    ASSERT_FALSE(before_it.empty());
    js(view, "window.__events = []; " + update);
    ASSERT_TRUE(wait_js(view, "window.__settled !== undefined", 60));
    EXPECT_EQ(js(view, "window.__settled"), json({{"ok", true}}));
    got = steps_of(events(view));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (json{{"step", "backup"},
                            {"detail", "An earlier update did not finish, so the database may be partly updated; the "
                                       "backup from before it stays in " +
                                           before_it.string() +
                                           ". Backing up the database, files and keys before applying the update."},
                            {"instance_id", nullptr}}))
        << events(view).dump();
  });
}

TEST_F(LocalScreen, ListedInstancesAreStartedAndOpenedAndTheSavedOneResumed) {
  li::Instance ready{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Ready", 3981, 8981, true};
  li::Instance unfinished{"9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c", "Unfinished", 3982, 8982, false};
  Wired wired;
  wired.run([&](framework::App& app) {
    wired.wire(app);
    paths_ = app.paths();
    ASSERT_TRUE(li::save(paths_, {ready, unfinished}));
    // Its set-up left its files, ".env" among them.
    auto dir = *ready.dir(app.paths());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".env") << "ORVANE_VERSION=1.90.1\n";
    auto view = open_local_screen(app);
    ASSERT_TRUE(wait_js(view, "document.querySelectorAll('.instance-row').length === 2"));
    EXPECT_EQ(js(view, "[...document.querySelectorAll('[data-instance]')].map(b => b.textContent)"),
              json::array({"Start and connect", "Finish setup"}));

    auto use = [&](const std::string& id) {
      return gui_app::invoke(view, "use_local", "{instanceId: " + json(id).dump() + "}");
    };
    EXPECT_EQ(use(unfinished.id), json({{"err", "Finish setting up this instance first."}}));
    EXPECT_EQ(use("0e0f2d6a-1b1c-4d7e-8f90-a1b2c3d4e5f6"), json({{"err", "This local instance no longer exists."}}));
    EXPECT_EQ(gui_app::invoke(view, "resume_local"), json({{"ok", false}})) << "no saved local workspace";

    // The listed instance's button: started, answering, and the application switched to it.
    js(view, "document.querySelector('[data-instance=\"" + ready.id + "\"]').click(); 1");
    ASSERT_TRUE(spin_until([&] { return gui_app::url_of(app, "main") == ready.url().href() + "desktop/readiness?connection=1"; },
                           60))
        << gui_app::url_of(app, "main");
    auto saved = orvane_desktop::settings::load(paths_);
    ASSERT_TRUE(saved && saved->server_url);
    EXPECT_EQ(saved->server_url->href(), ready.url().href());
    EXPECT_EQ(saved->deployment, orvane_desktop::settings::Deployment::Local);
    const std::string revision = saved->connection_revision;
    int starts = 0;
    for (const auto& v : docker_.verbs()) starts += v == "compose-up";
    EXPECT_EQ(starts, 1);

    // The saved instance again from the local screen: resumed in place, on its dashboard.
    // (Their answers go to a page that the navigation replaces: the window's address tells.)
    auto on_dashboard = [&] { return gui_app::url_of(app, "main") == ready.url().href() + "dashboard"; };
    view = open_local_screen(app);
    js(view, "window.__ORVANE__.invoke('use_local', {instanceId: " + json(ready.id).dump() + "}); 1");
    EXPECT_TRUE(spin_until(on_dashboard, 60)) << gui_app::url_of(app, "main");
    EXPECT_EQ(orvane_desktop::settings::load(paths_)->connection_revision, revision) << "no server switch";

    view = open_local_screen(app);
    js(view, "window.__ORVANE__.invoke('resume_local', {}); 1");
    EXPECT_TRUE(spin_until(on_dashboard, 60)) << gui_app::url_of(app, "main");

    // A server switch while the saved workspace starts wins over the resume.
    view = open_local_screen(app);
    auto ups = [&] {
      int n = 0;
      for (const auto& v : docker_.verbs()) n += v == "compose-up";
      return n;
    };
    const int before = ups();
    docker_.cue("compose-up", "hold");
    js(view, "window.__resumed = undefined; window.__ORVANE__.invoke('resume_local', {})"
             ".then(v => { window.__resumed = {ok: v}; }, e => { window.__resumed = {err: String(e)}; }); 1");
    ASSERT_TRUE(spin_until([&] { return ups() == before + 1; }, 30));
    ASSERT_TRUE(orvane_desktop::settings::update(paths_, [](orvane_desktop::settings::Settings& s) {
      s.connection_revision = "0b3c5a4e-8f1d-4c2b-9a7e-5d6f7a8b9c0d";
    }));
    docker_.clear_cue("compose-up", "hold");
    ASSERT_TRUE(wait_js(view, "window.__resumed !== undefined", 60)) << gui_app::url_of(app, "main");
    EXPECT_EQ(js(view, "window.__resumed"), json({{"err", "The connection changed while the workspace was starting."}}));
    EXPECT_NE(gui_app::url_of(app, "main").find("index.html"), std::string::npos) << "the page stays";
  });
}

// The ways to the person's workspace at the default local address, against what listens there.
// Only the person's own instance is arrived at and its pages granted; another account's
// listener on [::1] (where the name localhost may lead) or on 127.0.0.1 (the person's not
// running), or a listener where the person has no workspace at all, gets no page loaded and
// the local screen says why.
TEST_F(LocalScreen, OnlyThePersonsOwnWorkspaceIsArrivedAtAndGranted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another account, as this test needs";
  enum class Way { resume, connect, tray };
  enum class Listener { persons, other_on_ipv6, other_on_ipv4, unregistered };
  const std::string not_yours =
      "http://127.0.0.1:3000/ is not a workspace that Mirevo finished setting up for you on this computer, so Mirevo "
      "did not open it. Choose New instance to set one up, or connect to one of the instances listed here.";
  const li::Instance legacy = li::legacy();
  const auto workspace = *platform::url::parse("http://127.0.0.1:3000/");
  test_support::Env probe("FAKE_INSTANCE_PROBE", "1");
  Wired wired;
  wired.run([&](framework::App& app) {
    wired.wire(app);
    paths_ = app.paths();
    const auto compose = *paths_.data_dir() / "local-stack" / "docker-compose.yml";
    auto probed = [&](const std::string& said) {
      for (const auto& line : docker_.served(legacy.project()))
        if (line.find("/__probe/" + said + "/") != std::string::npos) return true;
      return false;
    };
    for (auto way : {Way::resume, Way::connect, Way::tray}) {
      for (auto listener : {Listener::persons, Listener::other_on_ipv6, Listener::other_on_ipv4, Listener::unregistered}) {
        const bool persons = listener == Listener::persons || listener == Listener::other_on_ipv6;
        SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)) + ", listener " +
                     std::to_string(static_cast<int>(listener)));
        std::filesystem::remove(compose);
        std::filesystem::remove(docker_.state() / (legacy.project() + ".requests"));
        if (listener != Listener::unregistered) {
          std::filesystem::create_directories(compose.parent_path());
          std::ofstream(compose) << "services: {}\n";
        }
        // The person's saved local workspace as an earlier build stored it, or another server.
        orvane_desktop::settings::Settings s;
        s.server_url = platform::url::parse(way == Way::connect ? "https://elsewhere.example/" : "http://localhost:3000/");
        s.deployment = way == Way::connect ? orvane_desktop::settings::Deployment::Server
                                           : orvane_desktop::settings::Deployment::Local;
        ASSERT_TRUE(orvane_desktop::settings::save(paths_, s));
        std::optional<test_support::OtherAccountInstance> other;
        if (listener != Listener::persons) {
          other.emplace(listener == Listener::other_on_ipv6 ? "::1" : "127.0.0.1", 8000, 3000, "");
          ASSERT_TRUE(other->ok()) << other->log();
        }
        // "Connect and continue" takes the person's instance as it runs.
        if (way == Way::connect && persons) {
          ASSERT_TRUE(orvane_desktop::local_stack::control_instance(paths_, legacy, orvane_desktop::local_stack::Action::start));
        }

        if (auto main = app.window("main")) (void)eval(*main->webview(), "window.__replaced = true; 1");
        ASSERT_TRUE(lw::show_local_updates(app));
        auto view = console_view(app);
        ASSERT_TRUE(wait_js(view, "!window.__replaced && document.querySelector('[data-local-instance]')"
                                  ".getAttribute('aria-busy') === 'false'"));
        if (way == Way::connect) {
          EXPECT_EQ(js(view, "document.querySelector('[data-local-instance]').dataset.state"), persons ? "running" : "ready")
              << "a bare answer on the port is not the person's workspace running";
          if (listener != Listener::unregistered) {
            EXPECT_EQ(js(view, "document.querySelector('[data-instance=\"legacy\"]').textContent"),
                      persons ? "Connect" : "Start and connect")
                << "nor is it the listed instance running";
          }
        }
        switch (way) {
          case Way::resume: js(view, "window.__ORVANE__.invoke('resume_local', {}).then(v => { window.__resumed = v; },"
                                     " e => { window.__resumed = String(e); }); 1");
            break;
          case Way::connect: js(view, "window.__ORVANE__.invoke('use_local', {}).catch(e => { window.__refused = String(e); }); 1");
            break;
          case Way::tray: console::open_in_console_at(app, "/chat", [](platform::Status) {});
            break;
        }
        if (persons) {
          EXPECT_TRUE(spin_until([&] { return gui_app::url_of(app, "main").starts_with(workspace.href()); }, 60))
              << gui_app::url_of(app, "main");
          EXPECT_TRUE(spin_until([&] { return probed("granted"); }, 30)) << testing::PrintToString(docker_.served(legacy.project()));
        } else {
          switch (way) {
            case Way::resume:
              EXPECT_TRUE(wait_js(view, "window.__resumed !== undefined", 60));
              EXPECT_EQ(js(view, "window.__resumed"), listener == Listener::unregistered ? json(false) : json(kTaken));
              break;
            case Way::connect:
              EXPECT_TRUE(wait_js(view, "window.__refused !== undefined", 60));
              EXPECT_EQ(js(view, "window.__refused"), listener == Listener::unregistered ? not_yours : kTaken);
              break;
            case Way::tray: {
              // The console came back on the local screen, which tried the saved workspace.
              view = console_view(app);
              const std::string said = listener == Listener::unregistered ? not_yours : kTaken;
              EXPECT_TRUE(wait_js(view, "document.querySelector('[data-local-message]').textContent === " + json(said).dump() +
                                        " || document.querySelector('[data-instance-error]').textContent === " +
                                        json(said).dump(), 60))
                  << js(view, "document.body.innerText");
              break;
            }
          }
          EXPECT_NE(gui_app::url_of(app, "main").find("index.html"), std::string::npos) << gui_app::url_of(app, "main");
          EXPECT_FALSE(console::is_granted(*app.state<console::Granted>(), workspace));
        }
        if (other) {
          EXPECT_FALSE(other->page_loaded()) << testing::PrintToString(other->served());
        }
        docker_.stop_instances();
        other.reset();
        console::withdraw(*app.acl(), *app.state<console::Granted>(), workspace);
        ASSERT_TRUE(spin_until(ports_free)) << "the workspace's ports are free again";
      }
    }
  });
}

// The tray's stop takes the saved workspace's commands back before its ports go; its start gives
// them back once what answers there proved the person's, and never to another account's listener.
TEST_F(LocalScreen, TheTraysStartAndStopGiveAndTakeTheWorkspacesCommands) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another account, as this test needs";
  const auto workspace = *platform::url::parse("http://127.0.0.1:3000/");
  Wired wired;
  wired.run([&](framework::App& app) {
    wired.wire(app);
    paths_ = app.paths();
    const auto compose = *paths_.data_dir() / "local-stack" / "docker-compose.yml";
    std::filesystem::create_directories(compose.parent_path());
    std::ofstream(compose) << "services: {}\n";
    orvane_desktop::settings::Settings s;
    s.server_url = workspace;
    s.deployment = orvane_desktop::settings::Deployment::Local;
    ASSERT_TRUE(orvane_desktop::settings::save(paths_, s));
    auto& granted = *app.state<console::Granted>();

    // The tray's item on a thread of its own, as on the blocking pool: what it said, its failure last.
    auto tray = [&](bool start) {
      std::mutex m;
      std::vector<std::string> said;
      std::optional<platform::Status> done;
      std::thread item([&] {
        auto r = lw::control_saved(app, start, [&](const std::string& line) {
          std::lock_guard lock(m);
          said.push_back(line);
        });
        std::lock_guard lock(m);
        done = std::move(r);
      });
      EXPECT_TRUE(spin_until([&] {
        std::lock_guard lock(m);
        return done.has_value();
      }, 60));
      item.join();
      if (done && !*done) said.push_back(done->error());
      return said;
    };
    struct Row {
      const char* name;
      bool start;
      bool other_listens;
      std::vector<std::string> said;
      bool granted;
    };
    const Row rows[] = {
        {"started", true, false, {"Mirevo is starting."}, true},
        {"stopped", false, false, {"Mirevo is stopped."}, false},
        {"started where another account listens", true, true, {"Mirevo is starting.", kTaken}, false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::optional<test_support::OtherAccountInstance> other;
      if (row.other_listens) {
        ASSERT_TRUE(spin_until(ports_free));
        other.emplace("127.0.0.1", 8000, 3000, "");
        ASSERT_TRUE(other->ok()) << other->log();
      }
      EXPECT_EQ(tray(row.start), row.said);
      EXPECT_EQ(console::is_granted(granted, workspace), row.granted);
    }
  });
}
