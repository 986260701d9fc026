// The companion window and the quick-ask panel as real windows: created, resized about their
// bottom centre, hidden on the set-up pages, closed, and moved to another server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"
#include "src/companion/companions.hpp"
#include "src/settings/appearance.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/local_work/dropped.hpp"
#include "src/companion/glimmet.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/tray.hpp"
#include "support/gui_app.hpp"
#include "support/origin_server.hpp"
#include "support/temp_home.hpp"

namespace g = orvane_desktop::glimmet;
namespace companions = orvane_desktop::companions;
using orvane_desktop::settings::Settings;

namespace {

const char* const kPage = "<!doctype html><title>page</title><body>page</body>";

using gui_app::run_app;
using gui_app::spin_until;
using gui_app::url_of;

class Companions : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.page("/team/desktop/glimmet", kPage);
    server_.page("/desktop/glimmet", kPage);
    server_.page("/desktop/quick-ask", kPage);
    server_.page("/desktop/readiness", kPage);
    server_.page("/dashboard", kPage);
  }
  platform::url::Url at(int which, const std::string& path) {
    return *platform::url::parse(server_.origin(which) + path);
  }
  TempHome home_;
  test_support::OriginServer server_;
};

TEST_F(Companions, TheCompanionIsCreatedResizedAndClosed) {
  run_app([&](framework::App& app) {
    g::GlimmetSettings s;
    auto server = at(1, "/team/");
    ASSERT_TRUE(g::sync(app, server, s));
    auto w = app.window("glimmet");
    ASSERT_TRUE(w);
    ASSERT_TRUE(spin_until([&] { return url_of(app, "glimmet") == server_.origin(1) + "/team/desktop/glimmet"; }))
        << url_of(app, "glimmet");
    EXPECT_EQ(w->title().value(), "Glimmet");
    EXPECT_TRUE(w->is_visible().value());
    auto monitor = app.primary_monitor();
    ASSERT_TRUE(monitor && monitor->has_value());
    auto place = g::default_placement(**monitor, 1.0);
    ASSERT_TRUE(spin_until([&] { return w->inner_size().value() == std::pair{200, 232}; }));
    ASSERT_TRUE(spin_until([&] {
      auto p = w->outer_position().value();
      return std::abs(p.first - place.x) <= 1 && std::abs(p.second - place.y) <= 1;
    })) << w->outer_position()->first << "," << w->outer_position()->second;

    // Larger: grows upwards and to both sides about its bottom centre.
    s.size = 1.35;
    ASSERT_TRUE(g::sync(app, server, s));
    ASSERT_TRUE(spin_until([&] { return w->inner_size().value() == std::pair{270, 313}; }));
    ASSERT_TRUE(spin_until([&] {
      auto p = w->outer_position().value();
      return std::abs(p.first - (place.x - 35)) <= 1 && std::abs(p.second - (place.y + 232 - 313.2)) <= 1;
    })) << w->outer_position()->first << "," << w->outer_position()->second;

    // Turned off: the window is asked to close.
    s.enabled = false;
    ASSERT_TRUE(g::sync(app, server, s));
    EXPECT_TRUE(spin_until([&] { return !app.window("glimmet"); }, 5));
    // Off with no window, or on with no server: nothing happens.
    EXPECT_TRUE(g::sync(app, server, s));
    s.enabled = true;
    EXPECT_TRUE(g::sync(app, std::nullopt, s));
    EXPECT_FALSE(app.window("glimmet"));
  });
}

TEST_F(Companions, TheSetUpPagesKeepTheCompanionAway) {
  run_app([&](framework::App& app) {
    framework::WindowOptions main;
    main.webview.url = server_.origin(1) + "/desktop/readiness";
    auto console = app.create_window("main", main);
    ASSERT_TRUE(console);
    ASSERT_TRUE(spin_until([&] { return url_of(app, "main") == main.webview.url; }));
    g::GlimmetSettings s;
    auto server = at(1, "/");
    ASSERT_TRUE(g::sync(app, server, s));
    EXPECT_FALSE(app.window("glimmet")) << "no companion beside the readiness page";

    ASSERT_TRUE(console->webview()->navigate(server_.origin(1) + "/dashboard"));
    ASSERT_TRUE(spin_until([&] { return url_of(app, "main") == server_.origin(1) + "/dashboard"; }));
    ASSERT_TRUE(g::sync(app, server, s));
    auto w = app.window("glimmet");
    ASSERT_TRUE(w);

    // Back on the readiness page: an existing companion is hidden and kept.
    ASSERT_TRUE(console->webview()->navigate(main.webview.url));
    ASSERT_TRUE(spin_until([&] { return url_of(app, "main") == main.webview.url; }));
    ASSERT_TRUE(g::sync(app, server, s));
    EXPECT_TRUE(w->alive());
    EXPECT_FALSE(w->is_visible().value());
  });
}

TEST_F(Companions, StartingTwiceAndMovingToAnotherServer) {
  run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<orvane_desktop::console::Granted>());
    app.manage(std::make_shared<orvane_desktop::quick_ask::Panels>());
    Settings s;
    auto first = at(1, "/");
    testing::internal::CaptureStderr();
    companions::start_companions(app, first, s);
    companions::start_companions(app, first, s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int panels = 0;
    for (auto& w : app.windows()) panels += w.label() == "quick-ask";
    EXPECT_EQ(panels, 1);
    auto panel = app.window("quick-ask");
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->is_visible().value()) << "the panel is prepared hidden";
    EXPECT_EQ(panel->title().value(), "Hỏi nhanh");
    ASSERT_TRUE(spin_until([&] { return url_of(app, "quick-ask") == server_.origin(1) + "/desktop/quick-ask"; }));
    EXPECT_TRUE(orvane_desktop::quick_ask::panel_state(*app.state<orvane_desktop::quick_ask::Panels>(), "quick-ask"));

    framework::WindowOptions extra;
    ASSERT_TRUE(app.create_window("quick-ask-3f2504e0-4f89-41d3-9a0c-0305e82c3301", extra));
    ASSERT_TRUE(app.create_window("quick-ask-notes", extra));
    ASSERT_TRUE(panel->show());

    auto second = at(2, "/");
    ASSERT_TRUE(companions::retarget_companions(app, second));
    EXPECT_FALSE(app.window("quick-ask-3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
    EXPECT_TRUE(app.window("quick-ask-notes"));
    EXPECT_FALSE(panel->is_visible().value());
    EXPECT_TRUE(spin_until([&] { return url_of(app, "quick-ask") == server_.origin(2) + "/desktop/quick-ask"; }));
    EXPECT_TRUE(spin_until([&] { return url_of(app, "glimmet") == server_.origin(2) + "/desktop/glimmet"; }));
    EXPECT_TRUE(app.window("glimmet")->alive()) << "the companion moves, it is not closed";

    // The panel's registry entry goes with its window.
    ASSERT_TRUE(panel->destroy());
    EXPECT_FALSE(orvane_desktop::quick_ask::panel_state(*app.state<orvane_desktop::quick_ask::Panels>(), "quick-ask"));

    // No tray icon: nothing to rebuild.
    EXPECT_TRUE(companions::reflect_pinned(app));
  });
}

// A failed activity item from the tray is printed and said by the companion.
TEST_F(Companions, TheCompanionSaysAFailedTrayItem) {
  server_.page("/say/desktop/glimmet", R"(<!doctype html><body><script>
    window.__said = [];
    window.__ORVANE__.listen('desktop:say', e => window.__said.push(e.payload))
      .then(() => { window.__listening = true; });
  </script>)");
  run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<orvane_desktop::console::Granted>());
    auto server = at(1, "/say/");
    ASSERT_TRUE(orvane_desktop::console::grant(app, server));
    ASSERT_TRUE(g::sync(app, server, g::GlimmetSettings{}));
    auto view = *app.window("glimmet")->webview();
    ASSERT_TRUE(spin_until([&] {
      auto r = gui_app::eval(view, "window.__listening === true");
      return r && *r == true;
    }));

    orvane_desktop::shell_menu::TrayHooks hooks;
    hooks.activity = [](const std::string&) -> platform::Status { return platform::fail("The console is closed."); };
    testing::internal::CaptureStderr();
    ASSERT_TRUE(companions::install_tray(app, Settings{}, hooks));
    orvane_desktop::shell_menu::handle_menu_event(app, "activity:readiness");
    nlohmann::json said;
    EXPECT_TRUE(spin_until([&] {
      auto r = gui_app::eval(view, "window.__said");
      if (r) said = *r;
      return said.size() == 1;
    })) << said.dump();
    EXPECT_EQ(said, nlohmann::json::array({"The console is closed."}));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("menu action activity:readiness failed: The console is closed.\n"));
    framework::Tray::remove("tray");
    framework::set_menu_handler(nullptr);
  });
}

TEST_F(Companions, TrayItemsChangeTheSettingsAndTheWindow) {
  run_app([&](framework::App& app) {
    Settings s;
    s.server_url = at(1, "/");
    ASSERT_TRUE(orvane_desktop::settings::save(app.paths(), s));
    testing::internal::CaptureStderr();  // no tray on this desktop: one line, and the menu still works
    ASSERT_TRUE(orvane_desktop::companions::install_tray(app, s, {}));
    testing::internal::GetCapturedStderr();
    auto shell = app.state<orvane_desktop::shell_menu::ShellMenu>();
    auto menu = app.state<g::GlimmetMenu>();
    ASSERT_TRUE(shell && menu);
    EXPECT_TRUE(shell->kept("show-glimmet"));

    using orvane_desktop::tray::Command;
    ASSERT_TRUE(companions::update_glimmet(app, {Command::GlimmetSize, "", 1.35}));
    EXPECT_DOUBLE_EQ(orvane_desktop::settings::current(app.paths()).glimmet.size, 1.35);
    EXPECT_TRUE(menu->size_items[2].second.checked());
    EXPECT_FALSE(menu->size_items[1].second.checked());
    auto w = app.window("glimmet");
    ASSERT_TRUE(w) << "reconciling created the companion";
    EXPECT_EQ(w->inner_size().value(), (std::pair{270, 313}));

    ASSERT_TRUE(companions::update_glimmet(app, {Command::ToggleGlimmet, "", 0}));
    EXPECT_FALSE(orvane_desktop::settings::current(app.paths()).glimmet.enabled);
    EXPECT_FALSE(menu->show.checked());
    EXPECT_TRUE(spin_until([&] { return !app.window("glimmet"); }, 5));

    auto member = g::cast()[2].id;
    ASSERT_TRUE(companions::update_glimmet(app, {Command::GlimmetCast, member, 0}));
    auto now = orvane_desktop::settings::current(app.paths()).glimmet;
    EXPECT_FALSE(now.enabled) << "choosing a face sets only the face";
    EXPECT_FALSE(menu->show.checked());
    EXPECT_EQ(now.character, g::Character::cast_face(member));
    EXPECT_TRUE(menu->cast_items[2].second.checked());
    EXPECT_FALSE(app.window("glimmet"));

    ASSERT_TRUE(companions::update_glimmet(app, {Command::ToggleGlimmet, "", 0}));
    now = orvane_desktop::settings::current(app.paths()).glimmet;
    EXPECT_TRUE(now.enabled);
    EXPECT_EQ(now.character, g::Character::cast_face(member));
    EXPECT_TRUE(app.window("glimmet"));
    framework::set_menu_handler(nullptr);
  });
}

// The panel's page records the events it is sent.
const char* const kListeningPage = R"(<!doctype html><title>quick ask</title><script>
  window.__events = [];
  for (const name of ['desktop:quick-ask', 'desktop:quick-focus', 'desktop:dictate'])
    window.__ORVANE__.listen(name, e => window.__events.push(name + ' ' + JSON.stringify(e.payload)))
      .then(() => { window.__listening = (window.__listening || 0) + 1; });
</script>)";

TEST_F(Companions, QuickAskOpensTogglesAndDictates) {
  server_.page("/desktop/quick-ask", kListeningPage);
  run_app([&](framework::App& app) {
    namespace qa = orvane_desktop::quick_ask;
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<orvane_desktop::console::Granted>());
    app.manage(std::make_shared<qa::Panels>());
    const auto mode = orvane_desktop::appearance::Mode::Dark;
    EXPECT_EQ(qa::toggle(app, std::nullopt, mode).error(), "No server yet - connect the console to one first.");

    auto server = at(1, "/");
    ASSERT_TRUE(orvane_desktop::console::grant(app, server));
    auto panel = qa::panel(app, server, mode);
    ASSERT_TRUE(panel) << panel.error();
    auto view = *panel->webview();
    ASSERT_TRUE(gui_app::spin_until([&] {
      auto n = gui_app::eval(view, "window.__listening || 0");
      return n && *n == 3;
    })) << url_of(app, "quick-ask");
    auto events = [&] { return gui_app::eval(view, "window.__events").value_or(nlohmann::json()); };

    // Dictation on a hidden panel opens it with the context first.
    ASSERT_TRUE(qa::dictate(app, server, mode, true));
    EXPECT_TRUE(panel->is_visible().value());
    ASSERT_TRUE(qa::dictate(app, server, mode, false));
    ASSERT_TRUE(spin_until([&] { return events().size() == 3; })) << events().dump();
    auto seen = events();
    EXPECT_TRUE(seen[0].get<std::string>().starts_with("desktop:quick-ask {")) << seen.dump();
    EXPECT_EQ(seen[1], "desktop:dictate \"start\"");
    EXPECT_EQ(seen[2], "desktop:dictate \"stop\"");

    // Placed a fifth of the way down the monitor, centred.
    auto monitor = **app.primary_monitor();
    auto expected = qa::panel_position(monitor, panel->outer_size()->first);
    auto at_now = panel->outer_position().value();
    EXPECT_NEAR(at_now.first, expected.first, 1);
    EXPECT_NEAR(at_now.second, expected.second, 1);

    // Toggling a shown panel hides it and sends nothing; a hidden one opens again.
    ASSERT_TRUE(qa::toggle(app, server, mode));
    EXPECT_FALSE(panel->is_visible().value());
    ASSERT_TRUE(qa::toggle(app, server, mode));
    EXPECT_TRUE(panel->is_visible().value());
    ASSERT_TRUE(spin_until([&] { return events().size() == 4; })) << events().dump();
    ASSERT_TRUE(qa::show(app, server, mode));
    ASSERT_TRUE(spin_until([&] { return events().size() == 5; })) << events().dump();
    EXPECT_EQ(events()[4], "desktop:quick-focus null");
  });
}

// A drag source the test drives with the pointer: it offers two files and a folder.
struct DragSource {
  GtkWidget* window = nullptr;
  std::vector<std::string> uris;
  DragSource(int x, int y, std::vector<std::string> offered) : uris(std::move(offered)) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window), 80, 80);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
                       auto* source = static_cast<DragSource*>(self);
                       std::vector<gchar*> list;
                       for (auto& u : source->uris) list.push_back(u.data());
                       list.push_back(nullptr);
                       gtk_selection_data_set_uris(data, list.data());
                     }),
                     this);
    gtk_widget_show_all(window);
  }
  ~DragSource() { gtk_widget_destroy(window); }
};

void pointer(const std::string& args) {
  std::string command = "xdotool " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(Companions, FilesDroppedOnTheCompanionGoToTheConsole) {
  auto folder = home_.root() / "drop";
  std::filesystem::create_directories(folder / "sub");
  std::ofstream(folder / "a.txt") << "a";
  std::ofstream(folder / "b.txt") << "b";
  // Painted whole: on a screen without a compositor the window takes only what its page paints.
  server_.page("/desktop/glimmet", R"(<!doctype html><body style="margin:0;width:100vw;height:100vh;background:#3a7"><script>
    window.__drops = [];
    window.__ORVANE__.listen('desktop:glimmet-drop', e => window.__drops.push(e.payload))
      .then(() => { window.__listening = true; });
  </script>)");
  run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<orvane_desktop::console::Granted>());
    auto dropped = std::make_shared<orvane_desktop::dropped::Dropped>();
    app.manage(dropped);
    auto server = at(1, "/");
    ASSERT_TRUE(orvane_desktop::console::grant(app, server));
    g::GlimmetSettings s;
    s.position = g::Position{400, 300};
    ASSERT_TRUE(g::sync(app, server, s));
    auto view = *app.window("glimmet")->webview();
    ASSERT_TRUE(spin_until([&] {
      auto r = gui_app::eval(view, "window.__listening === true");
      return r && *r == true;
    }));

    auto uri = [](const std::filesystem::path& p) { return "file://" + p.string(); };
    DragSource source(50, 50, {uri(folder / "a.txt"), uri(folder / "b.txt"), uri(folder / "sub")});
    gui_app::spin_until([] { return false; }, 0.3);
    pointer("mousemove 90 90 mousedown 1");
    for (int step = 1; step <= 10; ++step) {
      pointer("mousemove " + std::to_string(90 + step * 40) + " " + std::to_string(90 + step * 30));
      gui_app::spin_until([] { return false; }, 0.05);
    }
    pointer("mousemove 500 420");
    gui_app::spin_until([] { return false; }, 0.2);
    pointer("mouseup 1");
    ASSERT_TRUE(spin_until([&] { return !(*dropped->paths.lock())->empty(); }, 5)) << "nothing was dropped";
    auto kept = **dropped->paths.lock();
    EXPECT_EQ(kept, (std::vector<std::filesystem::path>{folder / "a.txt", folder / "b.txt"}));
    auto drops = gui_app::eval(view, "window.__drops");
    ASSERT_TRUE(drops);
    EXPECT_EQ(drops->front(), "enter");
    EXPECT_EQ(gui_app::url_of(app, "glimmet"), server_.origin(1) + "/desktop/glimmet") << "the page stays";
  });
}

}  // namespace
