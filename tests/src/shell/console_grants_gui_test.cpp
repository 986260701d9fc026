// The server's pages calling commands through the real page bridge and the application's own
// permission tables: what each window of the server may call, and nothing once the application
// has left that server.

#include <gtest/gtest.h>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "support/gui_app.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "support/origin_server.hpp"
#include "support/temp_home.hpp"

namespace console = orvane_desktop::console;
using nlohmann::json;

namespace {

json refused(const std::string& command) { return {{"err", "Command " + command + " not allowed by ACL"}}; }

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

}  // namespace
