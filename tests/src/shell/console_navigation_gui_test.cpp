// Sending the real console window to a console path: the page's own router, once it ran, gives
// the answer (its failure included) and only then is the window raised; a console whose page is
// not there (still loading, or failed) is navigated instead of running the router in whatever
// document the engine holds.

#include <gtest/gtest.h>

#include <optional>

#include "framework/app.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "support/gui_app.hpp"
#include "support/origin_server.hpp"
#include "support/temp_home.hpp"

namespace console = orvane_desktop::console;
namespace settings = orvane_desktop::settings;

namespace {

// A console page whose router records the paths it is given, and refuses "/broken".
constexpr const char* kRouterPage = R"(<!doctype html><title>console</title><p>console</p><script>
window.__went = [];
window.__orvaneNavigate = (path) => {
  if (path === '/broken') throw new Error('no route for ' + path);
  window.__went.push(path);
};
</script>)";

std::optional<platform::Status> open_at(framework::App& app, std::string_view path) {
  std::optional<platform::Status> outcome;
  console::open_in_console_at(app, path, [&](platform::Status done) { outcome = std::move(done); });
  gui_app::spin_until([&] { return outcome.has_value(); }, 10);
  return outcome;
}

TEST(ConsoleNavigation, TheRoutersOutcomeIsTheAnswer) {
  TempHome home;
  test_support::OriginServer server;
  server.page("/dashboard", kRouterPage);
  gui_app::run_app([&](framework::App& app) {
    settings::Settings s;
    s.server_url = platform::url::parse(server.origin(1) + "/");
    ASSERT_TRUE(settings::save(app.paths(), s));
    auto window = console::open_window(app, console::FirstPage{server.origin(1) + "/dashboard", false});
    ASSERT_TRUE(window) << window.error();
    auto view = *window->webview();
    ASSERT_TRUE(gui_app::loaded(view, server.origin(1) + "/dashboard"));

    // A refusal by the router is the answer, and the hidden window stays hidden.
    ASSERT_TRUE(window->hide());
    auto broken = open_at(app, "/broken");
    ASSERT_TRUE(broken) << "answered";
    ASSERT_FALSE(*broken);
    EXPECT_NE(broken->error().find("no route for /broken"), std::string::npos) << broken->error();
    EXPECT_EQ(*window->is_visible(), false);

    // The router took the path before the answer came; the window is raised.
    auto chat = open_at(app, "/chat?new=1");
    ASSERT_TRUE(chat);
    EXPECT_TRUE(*chat) << chat->error();
    EXPECT_EQ(*gui_app::eval(view, "window.__went"), nlohmann::json::array({"/chat?new=1"}));
    EXPECT_EQ(*window->is_visible(), true);
    EXPECT_EQ(*view.url(), server.origin(1) + "/dashboard") << "no navigation: the page routed itself";
  });
}

// A console window whose first page has not arrived yet (a link handled at a cold start) is sent
// to the page by navigation: there is no document of the server to run the router in.
TEST(ConsoleNavigation, AConsoleStillLoadingIsNavigated) {
  TempHome home;
  test_support::OriginServer server;
  server.page("/runs", "<!doctype html><title>runs</title><p>runs</p>");
  gui_app::run_app([&](framework::App& app) {
    settings::Settings s;
    s.server_url = platform::url::parse(server.origin(1) + "/");
    ASSERT_TRUE(settings::save(app.paths(), s));
    auto window = console::open_window(app, console::FirstPage{server.origin(1) + "/dashboard", false});
    ASSERT_TRUE(window) << window.error();
    auto view = *window->webview();
    auto runs = open_at(app, "/runs");
    ASSERT_TRUE(runs);
    EXPECT_TRUE(*runs) << runs->error();
    EXPECT_TRUE(gui_app::loaded(view, server.origin(1) + "/runs")) << gui_app::url_of(app, "main");
  });
}

}  // namespace
