// The server's pages calling commands through the real page bridge and the application's own
// permission tables: what each window of the server may call, and nothing once the application
// has left that server, or once what listens at a local workspace's ports is no longer the
// person's.

#include <gtest/gtest.h>

#include <optional>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "support/gui_app.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/settings/settings.hpp"
#include "support/origin_server.hpp"
#include "support/temp_home.hpp"

namespace console = orvane_desktop::console;
using nlohmann::json;

namespace {

json refused(const std::string& command) { return {{"err", "Command " + command + " not allowed by ACL"}}; }

// The application's permission tables and a run-time set of grants, and an answer to every
// command that passes them.
std::shared_ptr<console::Granted> answer_every_command(framework::App& app) {
  app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
  auto granted = std::make_shared<console::Granted>();
  app.manage(granted);
  app.on_invoke([](framework::InvokeRequest, framework::InvokeResponder respond) {
    respond(framework::InvokeReply::success());
    return true;
  });
  return granted;
}

// Reloads the page and waits for the new document: the old one carries a mark that it lacks.
bool reload(framework::Webview view) {
  if (!gui_app::eval(view, "window.__before_reload = true")) return false;
  if (!view.reload()) return false;
  return gui_app::spin_until([&] {
    auto r = gui_app::eval(view, "document.readyState === 'complete' && !window.__before_reload");
    return r && *r == true;
  });
}

TEST(ConsoleGrants, EachServerWindowCallsOnlyItsOwnCommands) {
  TempHome home;
  test_support::OriginServer server;
  server.page("/page", "<!doctype html><title>server</title><p>server</p>");
  gui_app::run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<console::Granted>());
    std::vector<std::string> reached;
    app.on_invoke([&](framework::InvokeRequest call, framework::InvokeResponder respond) {
      reached.push_back(call.caller.window + " " + call.command);
      respond(framework::InvokeReply::success());
      return true;
    });
    const std::string page = server.origin(1) + "/page";
    auto first = *platform::url::parse(server.origin(1) + "/");
    ASSERT_TRUE(console::grant(app, first));

    std::map<std::string, framework::Webview> views;
    for (std::string label : {"main", "glimmet", "quick-ask", "quick-ask-3f2504e0-4f89-41d3-9a0c-0305e82c3301"}) {
      framework::WindowOptions o;
      o.webview.url = page;
      auto w = app.create_window(label, o);
      ASSERT_TRUE(w) << w.error();
      views.emplace(label, *w->webview());
    }
    for (auto& [label, view] : views) ASSERT_TRUE(gui_app::loaded(view, page)) << label;

    const json ok = {{"ok", nullptr}};
    EXPECT_EQ(gui_app::invoke(views.at("main"), "set_appearance", R"({"mode": "dark"})"), ok);
    EXPECT_EQ(gui_app::invoke(views.at("glimmet"), "set_appearance", R"({"mode": "dark"})"), refused("set_appearance"));
    EXPECT_EQ(gui_app::invoke(views.at("glimmet"), "desktop_state"), ok);
    EXPECT_EQ(gui_app::invoke(views.at("quick-ask"), "desktop_state"), ok);
    EXPECT_EQ(gui_app::invoke(views.at("quick-ask"), "set_glimmet", "{}"), refused("set_glimmet"));
    const auto& extra = views.at("quick-ask-3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    for (const char* command : {"desktop_state", "hide_quick_ask", "open_in_console"})
      EXPECT_EQ(gui_app::invoke(extra, command), refused(command)) << command;
    EXPECT_EQ(reached, (std::vector<std::string>{"main set_appearance", "glimmet desktop_state",
                                                 "quick-ask desktop_state"}));

    // Left for another server: the first one's pages call nothing any more.
    auto second = *platform::url::parse(server.origin(2) + "/");
    console::withdraw_others(*app.acl(), *app.state<console::Granted>(), second);
    EXPECT_EQ(gui_app::invoke(views.at("main"), "desktop_state"), refused("desktop_state"));
    EXPECT_EQ(gui_app::invoke(views.at("glimmet"), "desktop_state"), refused("desktop_state"));
    EXPECT_EQ(reached.size(), 3u);
  });
}

// A companion window may load the server before the console does (the console on its first-run
// page, or not open yet): its pages of the saved server get its own commands, and only its own;
// the console's grant later adds the other windows', and leaving the server takes all away.
TEST(ConsoleGrants, ACompanionWindowGetsItsCommandsWhenItLoadsTheSavedServer) {
  TempHome home;
  test_support::OriginServer server;
  server.page("/page", "<!doctype html><title>server</title><p>server</p>");
  gui_app::run_app([&](framework::App& app) {
    auto granted = answer_every_command(app);
    auto saved = *platform::url::parse(server.origin(1) + "/");
    orvane_desktop::settings::Settings s;
    s.server_url = saved;
    ASSERT_TRUE(orvane_desktop::settings::save(app.paths(), s));

    auto open = [&](const std::string& label, const std::string& url) {
      framework::WindowOptions o;
      auto w = app.create_window(label, o);
      EXPECT_TRUE(w) << w.error();
      auto view = *w->webview();
      console::grant_on_load(app, view);
      EXPECT_TRUE(view.navigate(url));
      EXPECT_TRUE(gui_app::loaded(view, url)) << label;
      return view;
    };
    const json ok = {{"ok", nullptr}};
    auto panel = open("quick-ask", server.origin(1) + "/page");
    EXPECT_EQ(gui_app::invoke(panel, "desktop_state"), ok);
    EXPECT_EQ(gui_app::invoke(panel, "set_glimmet", "{}"), refused("set_glimmet"));
    EXPECT_FALSE(console::is_granted(*granted, saved)) << "the console's own grant is still to come";

    // A page of another origin in the companion gets nothing.
    auto companion = open("glimmet", server.origin(2) + "/page");
    EXPECT_EQ(gui_app::invoke(companion, "desktop_state"), refused("desktop_state"));
    // The console loads no page here, and has no commands on the server yet.
    framework::WindowOptions o;
    o.webview.url = server.origin(1) + "/page";
    auto main = *app.create_window("main", o)->webview();
    ASSERT_TRUE(gui_app::loaded(main, o.webview.url));
    EXPECT_EQ(gui_app::invoke(main, "set_appearance", R"({"mode": "dark"})"), refused("set_appearance"));

    ASSERT_TRUE(console::grant(app, saved)) << "no capability is added twice";
    EXPECT_EQ(gui_app::invoke(main, "set_appearance", R"({"mode": "dark"})"), ok);
    EXPECT_EQ(gui_app::invoke(panel, "desktop_state"), ok);

    // Switched to the other server: the first one's pages lose everything, also on a reload,
    // and the companion's page of the new server gets its commands when it loads again.
    auto next = *platform::url::parse(server.origin(2) + "/");
    s.server_url = next;
    ASSERT_TRUE(orvane_desktop::settings::save(app.paths(), s));
    console::withdraw_others(*app.acl(), *granted, next);
    EXPECT_TRUE(granted->given.empty());
    EXPECT_EQ(gui_app::invoke(main, "desktop_state"), refused("desktop_state"));
    ASSERT_TRUE(reload(panel));
    EXPECT_EQ(gui_app::invoke(panel, "desktop_state"), refused("desktop_state"));
    ASSERT_TRUE(reload(companion));
    EXPECT_EQ(gui_app::invoke(companion, "desktop_state"), ok);
  });
}

// A companion holds a page of the saved local workspace with the commands its proof gave. They
// stay while the workspace's ports are listened on by the person; once its API port is no longer
// (the instance went away, and anyone may take the port), the next document that commits there
// gets nothing, before its scripts could call, and the origin's grant is gone.
TEST(ConsoleGrants, ALocalWorkspacesCommandsGoOnceItsListenersAreNoLongerThePersons) {
  TempHome home;
  test_support::OriginServer server;
  std::optional<test_support::OriginServer> api(std::in_place);
  // The page calls as soon as it runs, and keeps what it was answered.
  server.page("/page", "<!doctype html><title>workspace</title><script>window.__ORVANE__.invoke('desktop_state', {})"
                       ".then(() => 'ok', (e) => String(e)).then((said) => { window.__said = said; });</script>");
  gui_app::run_app([&](framework::App& app) {
    auto granted = answer_every_command(app);
    const auto workspace = *platform::url::parse(server.origin(1) + "/");
    const orvane_desktop::local_instances::Instance own{"9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c", "Own",
                                                        static_cast<std::uint16_t>(server.port()),
                                                        static_cast<std::uint16_t>(api->port()), true};
    ASSERT_TRUE(orvane_desktop::local_instances::save(app.paths(), {own}));
    orvane_desktop::settings::Settings s;
    s.server_url = workspace;
    s.deployment = orvane_desktop::settings::Deployment::Local;
    ASSERT_TRUE(orvane_desktop::settings::save(app.paths(), s));
    ASSERT_TRUE(console::grant(app, workspace)) << "as the proof gives it";

    framework::WindowOptions o;
    auto view = *app.create_window("quick-ask", o)->webview();
    console::grant_on_load(app, view);
    const std::string page = server.origin(1) + "/page";
    ASSERT_TRUE(view.navigate(page));
    ASSERT_TRUE(gui_app::loaded(view, page));
    auto said = [&] {
      gui_app::spin_until([&] {
        auto r = gui_app::eval(view, "typeof window.__said === 'string'");
        return r && *r == true;
      });
      auto r = gui_app::eval(view, "window.__said");
      return r && r->is_string() ? r->get<std::string>() : std::string("no answer");
    };
    EXPECT_EQ(said(), "ok");
    ASSERT_TRUE(reload(view));
    EXPECT_EQ(said(), "ok") << "a load while the person listens there keeps them";

    api.reset();
    ASSERT_TRUE(reload(view));
    EXPECT_NE(said().find("not allowed"), std::string::npos);
    EXPECT_EQ(gui_app::invoke(view, "desktop_state"), refused("desktop_state"));
    EXPECT_FALSE(console::is_granted(*granted, workspace));
  });
}

// The companion page may move its own window, and only its own: naming "main" (or the screen-use
// frame) as the target is refused and the console stays where it is.
TEST(ConsoleGrants, TheCompanionPageMovesItsOwnWindowOnly) {
  TempHome home;
  test_support::OriginServer server;
  server.page("/page", "<!doctype html><title>server</title><p>server</p>");
  gui_app::run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<console::Granted>());
    const std::string page = server.origin(1) + "/page";
    ASSERT_TRUE(console::grant(app, *platform::url::parse(server.origin(1) + "/")));
    std::map<std::string, framework::Window> windows;
    for (std::string label : {"main", "glimmet", "screen-overlay"}) {
      framework::WindowOptions o;
      o.webview.url = page;
      o.width = 400;
      o.height = 300;
      o.position = std::pair{50, 60};
      auto w = app.create_window(label, o);
      ASSERT_TRUE(w) << w.error();
      windows.emplace(label, *w);
    }
    auto glimmet = *windows.at("glimmet").webview();
    for (auto& [label, window] : windows) ASSERT_TRUE(gui_app::loaded(*window.webview(), page)) << label;

    const json moved_main = gui_app::invoke(glimmet, "window:set_position",
                                            R"({"label": "main", "value": {"type": "Logical", "x": 700, "y": 500}})");
    EXPECT_EQ(moved_main, (json{{"err", "Command window:set_position not allowed by ACL on main"}}));
    EXPECT_EQ(gui_app::invoke(glimmet, "window:set_position",
                              R"({"label": "screen-overlay", "value": {"type": "Logical", "x": 700, "y": 500}})"),
              (json{{"err", "Command window:set_position not allowed by ACL on screen-overlay"}}));
    EXPECT_EQ(gui_app::invoke(glimmet, "window:outer_size", R"({"label": "main"})"),
              (json{{"err", "Command window:outer_size not allowed by ACL on main"}}));

    // Its own window, named or not, moves.
    EXPECT_EQ(gui_app::invoke(glimmet, "window:set_position", R"({"value": {"type": "Logical", "x": 300, "y": 200}})"),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(gui_app::invoke(glimmet, "window:set_position",
                              R"({"label": "glimmet", "value": {"type": "Logical", "x": 320, "y": 220}})"),
              (json{{"ok", nullptr}}));
    gui_app::spin_until([] { return false; }, 0.3);
    auto main_at = windows.at("main").position();
    ASSERT_TRUE(main_at) << main_at.error();
    EXPECT_EQ(*main_at, (std::pair{50, 60})) << "the console did not move";
    auto glimmet_at = windows.at("glimmet").position();
    ASSERT_TRUE(glimmet_at) << glimmet_at.error();
    EXPECT_EQ(*glimmet_at, (std::pair{320, 220}));
  });
}

}  // namespace
