// The command surface behind the real page bridge and permission tables: what a first-run page
// in the console window receives, records and events alike, keeps the key order their writers
// give (the page sees it in Object.keys and JSON.stringify).

#include <gtest/gtest.h>

#include <memory>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "src/commands.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/gui_app.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace orvane_desktop;

const std::string kFirstRun = "orvane-app://localhost/index.html";

// Runs `expression` (a promise) in the page and gives what it resolved to, as JSON text made by
// the page itself.
std::string page_text(framework::Webview v, const std::string& expression) {
  auto started = gui_app::eval(v, "window.__text = undefined; Promise.resolve().then(() => " + expression +
                                      ").then(v => { window.__text = JSON.stringify(v); },"
                                      " e => { window.__text = 'rejected: ' + String(e); }); null");
  if (!started) return "eval: " + started.error();
  std::string out;
  gui_app::spin_until([&] {
    auto r = gui_app::eval(v, "window.__text === undefined ? null : window.__text");
    if (r && r->is_string()) out = r->get<std::string>();
    return !out.empty();
  });
  return out;
}

TEST(CommandsGui, RecordsAndEventsReachThePageInTheirWritersOrder) {
  TempHome home;
  gui_app::run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    auto services = std::make_shared<commands::Services>();
    services->app = &app;
    services->paths = app.paths();
    app.on_invoke(commands::invoke_handler(services));

    framework::WindowOptions options;
    options.title = "Mirevo";
    options.width = 800;
    options.height = 600;
    options.webview.url = kFirstRun;
    auto window = app.create_window("main", options);
    ASSERT_TRUE(window) << window.error();
    framework::Webview view = *window->webview();
    ASSERT_TRUE(gui_app::loaded(view, kFirstRun));

    // A record answered by a command: the keys in the record's declared order, not sorted.
    EXPECT_EQ(page_text(view, "window.__ORVANE__.invoke('onboarding_state', {})"),
              R"({"server_url":null,"deployment":null,"platform":"linux","desktop_version":"0.2.0",)"
              R"("local_setup_pending":false})");

    // An event from its real sender: "local:progress" to the console window.
    ASSERT_EQ(page_text(view, "window.__ORVANE__.listen('local:progress', e => { window.__progress = e.payload; })"
                              ".then(() => true)"),
              "true");
    ASSERT_TRUE(local_stack::send_progress(app, local_stack::Progress{local_stack::Step::download, "12 of 40 MB",
                                                                      std::nullopt}));
    std::string progress;
    ASSERT_TRUE(gui_app::spin_until([&] {
      auto r = gui_app::eval(view, "window.__progress === undefined ? null : JSON.stringify(window.__progress)");
      if (r && r->is_string()) progress = r->get<std::string>();
      return !progress.empty();
    }));
    EXPECT_EQ(progress, R"({"step":"download","detail":"12 of 40 MB","instance_id":null})");
  });
}

}  // namespace
