// Screen actions on a real X server: XTest clicks, drags and wheel steps land on a real GTK
// window at the asked coordinates, typed text and key chords reach a focused entry, and a capture
// of the screen gives the scaled PNG with the monitor's own size and its true colours.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "platform/codec.hpp"
#include "platform/screen.hpp"
#include "src/local_work/screen.hpp"
#include "src/local_work/screen_actions.hpp"
#include "support/gio_test_helpers.hpp"

#include <gdk/gdkx.h>
// Xlib names a type "Status" by macro; ours is platform::Status.
#undef Status

using namespace orvane_desktop;
using test_support::pump_for;
using test_support::pump_until;

namespace {

struct Event {
  std::string kind;  // "press", "release", "scroll"
  int button = 0;    // or the scroll direction
  int x = 0;         // root coordinates
  int y = 0;
};

struct Fixture {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* pad = nullptr;
  std::vector<Event> events;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    gtk_init(nullptr, nullptr);
    f->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(f->window), FALSE);
    gtk_window_move(GTK_WINDOW(f->window), 100, 50);
    gtk_window_set_default_size(GTK_WINDOW(f->window), 400, 300);
    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    f->entry = gtk_entry_new();
    f->pad = gtk_drawing_area_new();
    gtk_widget_set_size_request(f->pad, 400, 250);
    gtk_widget_add_events(f->pad, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK);
    g_signal_connect(f->pad, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
                       cairo_paint(cr);
                       return TRUE;
                     }), nullptr);
    auto on_button = +[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
      auto* fx = static_cast<Fixture*>(data);
      if (e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE) {
        fx->events.push_back({e->type == GDK_BUTTON_PRESS ? "press" : "release", static_cast<int>(e->button),
                              static_cast<int>(e->x_root), static_cast<int>(e->y_root)});
      }
      return TRUE;
    };
    g_signal_connect(f->pad, "button-press-event", G_CALLBACK(on_button), f);
    g_signal_connect(f->pad, "button-release-event", G_CALLBACK(on_button), f);
    g_signal_connect(f->pad, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer data) -> gboolean {
                       static_cast<Fixture*>(data)->events.push_back(
                           {"scroll", static_cast<int>(e->direction), static_cast<int>(e->x_root),
                            static_cast<int>(e->y_root)});
                       return TRUE;
                     }), f);
    gtk_box_pack_start(GTK_BOX(box), f->entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), f->pad, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(f->window), box);
    gtk_widget_show_all(f->window);
    pump_until([f] { return gtk_widget_get_mapped(f->pad) && gtk_widget_get_allocated_height(f->pad) > 0; });
    pump_for(200);
    return f;
  }();
  return *f;
}

// The root position of a point inside a widget.
std::pair<int, int> root_of(GtkWidget* widget, int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (!gtk_widget_get_has_window(widget)) {
    ox += a.x;
    oy += a.y;
  }
  return {ox + x, oy + y};
}

// Runs the action on a worker, as the blocking pool would, while the main loop keeps going.
std::expected<platform::json::Value, local_work::Refusal> act(const platform::json::Value& action) {
  std::optional<std::expected<platform::json::Value, local_work::Refusal>> result;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    result = screen::act_call(platform::json::Value{{"action", action}});
    done = true;
  });
  pump_until([&] { return done.load(); }, 10000);
  worker.join();
  return *result;
}

platform::json::Value parse(std::string_view text) { return *platform::json::parse_value(text); }

TEST(ScreenGui, ClicksLandWhereAsked) {
  auto& f = fixture();
  auto [x, y] = root_of(f.pad, 37, 41);
  f.events.clear();
  auto done = act({{"action", "click"}, {"x", x}, {"y", y}, {"button", "right"}, {"count", 2}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, platform::json::Value::object());
  ASSERT_TRUE(pump_until([&] { return f.events.size() >= 4; }, 3000)) << f.events.size();
  for (const auto& e : f.events) {
    EXPECT_EQ(e.button, 3);
    EXPECT_EQ(e.x, x);
    EXPECT_EQ(e.y, y);
  }
  EXPECT_EQ(f.events[0].kind, "press");
  EXPECT_EQ(f.events[1].kind, "release");
}

TEST(ScreenGui, DragPressesHereAndReleasesThere) {
  auto& f = fixture();
  auto [x, y] = root_of(f.pad, 10, 10);
  auto [tx, ty] = root_of(f.pad, 200, 150);
  f.events.clear();
  auto done = act({{"action", "drag"}, {"x", x}, {"y", y}, {"to_x", tx}, {"to_y", ty}});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(pump_until([&] { return f.events.size() >= 2; }, 3000));
  EXPECT_EQ(f.events[0].kind, "press");
  EXPECT_EQ(f.events[0].button, 1);
  EXPECT_EQ(std::pair(f.events[0].x, f.events[0].y), std::pair(x, y));
  EXPECT_EQ(f.events[1].kind, "release");
  EXPECT_EQ(std::pair(f.events[1].x, f.events[1].y), std::pair(tx, ty));
}

TEST(ScreenGui, WheelStepsScrollTheAskedWay) {
  auto& f = fixture();
  auto [x, y] = root_of(f.pad, 50, 50);
  f.events.clear();
  ASSERT_TRUE(act({{"action", "scroll"}, {"x", x}, {"y", y}, {"direction", "down"}}));
  ASSERT_TRUE(act({{"action", "scroll"}, {"x", x}, {"y", y}, {"direction", "left"}, {"amount", 1}}));
  ASSERT_TRUE(pump_until([&] { return f.events.size() >= 4; }, 3000)) << f.events.size();
  pump_for(100);
  std::vector<int> directions;
  for (const auto& e : f.events) directions.push_back(e.button);
  EXPECT_EQ(directions, (std::vector<int>{GDK_SCROLL_DOWN, GDK_SCROLL_DOWN, GDK_SCROLL_DOWN, GDK_SCROLL_LEFT}));
}

TEST(ScreenGui, TypedTextAndChordsReachTheEntry) {
  auto& f = fixture();
  gtk_window_present(GTK_WINDOW(f.window));
  auto [x, y] = root_of(f.entry, 20, 8);
  ASSERT_TRUE(act({{"action", "click"}, {"x", x}, {"y", y}}));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(f.entry); }, 3000));
  gtk_entry_set_text(GTK_ENTRY(f.entry), "");

  auto typed = act({{"action", "type"}, {"text", "Hello, World! ctrl+c"}});
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(f.entry))) == "Hello, World! ctrl+c"; }, 3000))
      << gtk_entry_get_text(GTK_ENTRY(f.entry));

  ASSERT_TRUE(act(parse(R"(["key", "BackSpace"])")));
  EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(f.entry))) == "Hello, World! ctrl+"; }, 3000))
      << gtk_entry_get_text(GTK_ENTRY(f.entry));

  // Select all, then a character the keyboard layout lacks replaces it.
  ASSERT_TRUE(act(parse(R"(["key", " Ctrl + A "])")));
  EXPECT_TRUE(pump_until([&] { return gtk_editable_get_selection_bounds(GTK_EDITABLE(f.entry), nullptr, nullptr); }, 3000));
  ASSERT_TRUE(act(parse(R"(["type", "é"])")));
  EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(f.entry))) == "é"; }, 3000))
      << gtk_entry_get_text(GTK_ENTRY(f.entry));
}

// GNOME and KDE export DISPLAY for Xwayland in their Wayland sessions: XTest opens there and
// reaches X11 windows only, never the person's native ones, so the session decides, and a key
// sent where no window has the focus is not reported done either.
TEST(ScreenGui, InputGoesOnlyWhereTheSessionLetsItReachTheWindows) {
  auto& f = fixture();
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool reaches;
  } cases[] = {
      {nullptr, nullptr, true},         {nullptr, "x11", true},           {nullptr, "tty", true},
      {"wayland-0", nullptr, false},    {"wayland-0", "wayland", false},  {nullptr, "wayland", false},
      {"wayland-0", "x11", false},      {"", "wayland", false},           {"", "x11", true},
  };
  const std::string refused =
      "This screen cannot be controlled: this is a Wayland session, and mouse and keyboard input can be simulated "
      "only in an X11 session.";
  auto put = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.wayland_display ? c.wayland_display : "unset") + " / " +
                             (c.session_type ? c.session_type : "unset");
    put("WAYLAND_DISPLAY", c.wayland_display);
    put("XDG_SESSION_TYPE", c.session_type);
    f.events.clear();
    auto [x, y] = root_of(f.pad, 30, 30);
    auto done = act({{"action", "click"}, {"x", x}, {"y", y}});
    pump_for(100);
    if (c.reaches) {
      EXPECT_TRUE(done) << name;
      EXPECT_TRUE(pump_until([&] { return f.events.size() >= 2; }, 3000)) << name;
    } else {
      ASSERT_FALSE(done) << name;
      EXPECT_EQ(done.error(), local_work::Refusal::make("io", refused)) << name;
      EXPECT_TRUE(f.events.empty()) << name << ": nothing was sent";
    }
  }
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
}

TEST(ScreenGui, KeysWhereNoWindowHasTheFocusAreNotReportedDone) {
  fixture();
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(x, None, RevertToNone, CurrentTime);
  XSync(x, False);
  auto typed = act({{"action", "type"}, {"text", "lost"}});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message,
            "The action could not be carried out: no window has the keyboard focus, so the keys would reach nothing.");
  XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(x, False);
}

TEST(ScreenGui, ACaptureIsTheScaledScreenWithItsOwnSize) {
  auto& f = fixture();
  pump_for(100);
  std::optional<std::expected<nlohmann::json, local_work::Refusal>> shot;
  std::thread worker([&] { shot = screen::capture(); });
  worker.join();
  ASSERT_TRUE(*shot) << shot->error().message;
  const auto& answer = **shot;
  // The test X server's screen is 1920 x 1080.
  EXPECT_EQ(answer["width"], 1920);
  EXPECT_EQ(answer["height"], 1080);
  EXPECT_EQ(answer["platform"], "linux");
  auto png = platform::codec::base64_decode(answer["data"].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*png)[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 1600u);
  EXPECT_EQ(be32(20), 900u);

  // The pixels come through in their true colours: the red pad reads as red.
  auto monitors = platform::screen::monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  auto image = platform::screen::capture((*monitors)[*screen::pick_monitor(*monitors)]);
  ASSERT_TRUE(image) << image.error();
  auto [px, py] = root_of(f.pad, 100, 100);
  const std::uint8_t* p = image->rgba.data() + (static_cast<std::size_t>(py) * image->width + px) * 4;
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{255, 0, 0, 255}));
}

}  // namespace
