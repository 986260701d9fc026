// Progress events of local-instance operations reach the console window "main" and no other,
// sent from a blocking thread while the main loop runs.

#include <gtest/gtest.h>

#include <thread>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/gui_app.hpp"
#include "support/origin_server.hpp"
#include "support/temp_home.hpp"

namespace ls = orvane_desktop::local_stack;
using gui_app::run_app;
using gui_app::spin_until;

namespace {

const char* const kListener = R"(<!doctype html><body><script>
  window.__events = [];
  window.__ORVANE__.listen('local:progress', e => window.__events.push(e.payload))
    .then(() => { window.__listening = true; });
</script>)";

framework::Webview open(framework::App& app, const std::string& label, const std::string& url) {
  framework::WindowOptions o;
  o.webview.url = url;
  auto w = app.create_window(label, o);
  EXPECT_TRUE(w) << (w ? "" : w.error());
  auto view = *w->webview();
  EXPECT_TRUE(spin_until([&] {
    auto r = gui_app::eval(view, "window.__listening === true");
    return r && *r == true;
  })) << label << " never listened";
  return view;
}

nlohmann::json events(framework::Webview view) {
  auto r = gui_app::eval(view, "window.__events");
  return r ? *r : nlohmann::json();
}

}  // namespace

TEST(ProgressEvents, ReachTheConsoleWindowOnlyInOrder) {
  TempHome home;
  test_support::OriginServer server;
  server.page("/console", kListener);
  run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<orvane_desktop::console::Granted>());
    ASSERT_TRUE(orvane_desktop::console::grant(app, *platform::url::parse(server.origin(1) + "/")));
    auto main = open(app, "main", server.origin(1) + "/console");
    auto other = open(app, "glimmet", server.origin(1) + "/console");

    std::optional<platform::Status> first;
    std::thread operation([&] {
      first = ls::send_progress(app, {ls::Step::files, std::nullopt, "3f2504e0-4f89-41d3-9a0c-0305e82c3301"});
      ls::report(app, ls::Step::download);
      ls::report(app, ls::Step::backup, "Backing up the database, files and keys before applying the update.");
    });
    ASSERT_TRUE(spin_until([&] { return first.has_value(); }));
    operation.join();
    ASSERT_TRUE(*first) << first->error();
    ASSERT_TRUE(spin_until([&] { return events(main).size() == 3; })) << events(main).dump();
    EXPECT_EQ(events(main), nlohmann::json::parse(R"([
      {"step": "files", "detail": null, "instance_id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
      {"step": "download", "detail": null, "instance_id": null},
      {"step": "backup", "detail": "Backing up the database, files and keys before applying the update.",
       "instance_id": null}])"));
    spin_until([] { return false; }, 0.3);
    EXPECT_EQ(events(other), nlohmann::json::array()) << "never broadcast";
  });
}

TEST(ProgressEvents, WithoutAConsoleWindowTheReportIsPrintedAndTheDirectSendFails) {
  TempHome home;
  run_app([&](framework::App& app) {
    std::optional<platform::Status> first;
    testing::internal::CaptureStderr();
    std::thread operation([&] {
      first = ls::send_progress(app, {ls::Step::files, std::nullopt, std::nullopt});
      ls::report(app, ls::Step::done);
    });
    ASSERT_TRUE(spin_until([&] { return first.has_value(); }));
    operation.join();
    spin_until([] { return false; }, 0.2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "local stack: There is no webview labelled main.\n");
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error(), "There is no webview labelled main.");
  });
}
