// The tray icon and its menu as the desktop's tray sees them: a stand-in status-notifier watcher
// receives the item's registration, and the item's dbusmenu layout is read over the bus. Whether
// the desktop shows a tray at all: the watcher's host, or an older desktop's XEmbed tray.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <optional>

#include "support/dbusmenu_node.hpp"
#include "framework/menu.hpp"
#include "framework/tray.hpp"
#include "menu_gtk.hpp"
#include "support/gio_test_helpers.hpp"

// Last: Xlib's macros would break the headers above. The tests use neither of these two.
#include <X11/Xlib.h>
#undef Status
#undef None

using namespace test_support;

namespace {

using Node = test_support::MenuNode;
using test_support::find_label;
Node read_node(GVariant* v) { return test_support::read_menu_node(v); }

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    watcher_ = std::make_unique<Mock>("org.kde.StatusNotifierWatcher",
                                      std::vector<std::string>{"--template", support_file("status_notifier_watcher.py")});
    ASSERT_TRUE(watcher_->ok()) << watcher_->error();
    framework::set_menu_handler([this](const std::string& id) { chosen_.push_back(id); });
  }
  void TearDown() override {
    framework::Tray::remove("tray");
    framework::set_menu_handler(nullptr);
  }

  // The object path the tray item registered with the watcher.
  std::string registered_item() {
    std::string item;
    pump_until([&] {
      item = first_registered_item();
      return !item.empty();
    });
    return item;
  }

  std::string item_property(const std::string& path, const char* name) {
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  Node layout(const std::string& menu_path) {
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), menu_path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_NE(r, nullptr);
    if (!r) return {};
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    Node n = read_node(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return n;
  }

  void click(const std::string& menu_path, int id) {
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  std::unique_ptr<Mock> watcher_;
  std::vector<std::string> chosen_;
};

TEST_F(TrayMenu, TheTrayShowsItsMenuAndReportsChoices) {
  auto open = framework::MenuItem::item("open-console", "Mở Mirevo");
  auto chat = framework::MenuItem::item("new-chat", "Cuộc trò chuyện mới", "CmdOrCtrl+N");
  auto show = framework::MenuItem::check("show-glimmet", "Hiện Glimmet", true, "CmdOrCtrl+Shift+B");
  auto small = framework::MenuItem::check("glimmet-size-small", "Nhỏ", false);
  auto stop = framework::MenuItem::item("local-stop", "Tắt", std::nullopt, false);
  ASSERT_TRUE(open && chat && show && small && stop);

  framework::Menu sizes;
  sizes.add(*small);
  framework::Menu glimmet;
  glimmet.add(*show).submenu("Kích thước", sizes);
  framework::Menu menu;
  menu.add(*open).add(*chat).separator().submenu("Glimmet", glimmet).add(*stop).separator().quit("Thoát Mirevo");

  std::vector<unsigned char> pixels(16 * 16 * 4, 0x80);
  auto tray = framework::Tray::create({"tray", menu, "Mirevo", framework::TrayIcon::rgba(pixels, 16, 16), {}});
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(framework::Tray::find("tray"));

  std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  std::string path = item[0] == '/' ? item : item.substr(item.find('/'));
  std::string menu_path = item_property(path, "Menu");
  ASSERT_FALSE(menu_path.empty());
  EXPECT_EQ(item_property(path, "Title"), "Mirevo");

  Node root = layout(menu_path);
  const Node* n_open = find_label(root, "Mở Mirevo");
  const Node* n_show = find_label(root, "Hiện Glimmet");
  const Node* n_small = find_label(root, "Nhỏ");
  const Node* n_stop = find_label(root, "Tắt");
  ASSERT_TRUE(n_open && n_show && n_small && n_stop && find_label(root, "Thoát Mirevo"));
  EXPECT_EQ(n_show->toggle_type, "checkmark");
  EXPECT_EQ(n_show->toggle_state, 1);
  EXPECT_EQ(n_small->toggle_state, 0);
  EXPECT_FALSE(n_stop->enabled);
  EXPECT_EQ(find_label(root, "Cuộc trò chuyện mới")->shortcut, "Control+n");
  EXPECT_EQ(n_show->shortcut, "Control+Shift+b");
  EXPECT_EQ(n_open->shortcut, "");
  ASSERT_EQ(root.children.size(), 7u);
  EXPECT_EQ(root.children[2].type, "separator");
  EXPECT_EQ(root.children[3].label, "Glimmet");
  EXPECT_EQ(root.children[3].children.at(1).label, "Kích thước");

  click(menu_path, n_open->id);
  ASSERT_TRUE(pump_until([&] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_, std::vector<std::string>{"open-console"});

  // Choosing a check item toggles its mark, then reports it.
  click(menu_path, n_small->id);
  ASSERT_TRUE(pump_until([&] { return chosen_.size() == 2; }));
  EXPECT_EQ(chosen_[1], "glimmet-size-small");
  EXPECT_TRUE(small->checked());

  // Marks, enabled state and the tooltip changed from code reach the tray; no choice is reported.
  show->set_checked(false);
  stop->set_enabled(true);
  ASSERT_TRUE(tray->set_tooltip("Mirevo (3)"));
  ASSERT_TRUE(pump_until([&] {
    Node now = layout(menu_path);
    const Node* s = find_label(now, "Hiện Glimmet");
    const Node* t = find_label(now, "Tắt");
    return s && s->toggle_state == 0 && t && t->enabled;
  }));
  pump_for(200);
  EXPECT_EQ(chosen_.size(), 2u);
  EXPECT_EQ(item_property(path, "Title"), "Mirevo (3)");

  // Accelerator text changes reach the tray too.
  ASSERT_TRUE(open->set_accelerator("CmdOrCtrl+Shift+O"));
  ASSERT_TRUE(pump_until([&] {
    Node now = layout(menu_path);
    const Node* o = find_label(now, "Mở Mirevo");
    return o && o->shortcut == "Control+Shift+o";
  }));

  // A rebuilt menu around the same handles keeps their marks.
  ASSERT_TRUE(tray->set_menu(menu));
  ASSERT_TRUE(pump_until([&] {
    Node now = layout(menu_path);
    const Node* s = find_label(now, "Nhỏ");
    return s && s->toggle_state == 1;
  }));
}

// A tray that shows no menus (swaybar) asks the item to act, Activate or ContextMenu, on every
// click: the tray's activation runs and the call is answered. Without an activation the item
// answers as the library does, and the tray's menu is the way in.
TEST_F(TrayMenu, ATrayThatShowsNoMenusActivatesTheIcon) {
  framework::Menu menu;
  int activated = 0;
  auto tray = framework::Tray::create({"tray", menu, "Mirevo", std::nullopt, [&] { ++activated; }});
  ASSERT_TRUE(tray) << tray.error();
  std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  std::string path = item[0] == '/' ? item : item.substr(item.find('/'));
  for (const char* method : {"Activate", "ContextMenu"}) {
    SCOPED_TRACE(method);
    const int before = activated;
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), path, "org.kde.StatusNotifierItem", method,
                       g_variant_new("(ii)", 10, 20));
    ASSERT_NE(r, nullptr) << "the call is answered";
    g_variant_unref(r);
    EXPECT_TRUE(pump_until([&] { return activated == before + 1; }));
  }
  // Other calls of the item are the library's own.
  GVariant* scrolled = call(g_dbus_connection_get_unique_name(session_bus()), path, "org.kde.StatusNotifierItem",
                            "Scroll", g_variant_new("(is)", 1, "vertical"));
  if (scrolled) g_variant_unref(scrolled);
  pump_for(100);
  EXPECT_EQ(activated, 2);

  framework::Tray::remove("tray");
  auto plain = framework::Tray::create({"tray", menu, "Mirevo", std::nullopt, {}});
  ASSERT_TRUE(plain) << plain.error();
  pump_for(200);
  GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), path, "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 10, 20));
  EXPECT_EQ(r, nullptr) << "without an activation the library answers the call";
  if (r) g_variant_unref(r);
  EXPECT_EQ(activated, 2);
}

TEST_F(TrayMenu, AnIconThatCannotBeReadIsRefusedWithASentence) {
  framework::Menu menu;
  auto tray = framework::Tray::create({"tray", menu, "Mirevo", framework::TrayIcon::encoded({1, 2, 3}), {}});
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().find("The icon image cannot be read"), std::string::npos) << tray.error();
}

TEST_F(TrayMenu, APopupOverAWindowReportsToTheSameHandler) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  gtk_widget_show(window);
  pump_for(100);
  auto item = framework::MenuItem::check("show-glimmet", "Hiện Glimmet", false);
  ASSERT_TRUE(item);
  framework::Menu menu;
  menu.add(*item);
  ASSERT_TRUE(menu.popup_at_pointer());
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data)); child && GTK_IS_MENU(child)) shown = child;
    g_list_free(all);
    return shown != nullptr;
  }));
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shown));
  ASSERT_NE(kids, nullptr);
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown), GTK_WIDGET(kids->data), TRUE);
  g_list_free(kids);
  ASSERT_TRUE(pump_until([&] { return chosen_.size() == 1; }));
  EXPECT_EQ(chosen_[0], "show-glimmet");
  EXPECT_TRUE(item->checked());
  gtk_widget_destroy(window);
}

TEST_F(TrayMenu, ThePredefinedQuitItemEndsTheApplicationWithoutAMenuEvent) {
  GtkApplication* app = gtk_application_new("app.mirevo.quit-test", G_APPLICATION_NON_UNIQUE);
  struct Ctx {
    TrayMenu* self;
    bool quit_chosen = false;
  } ctx{this};
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer d) {
    g_application_hold(a);
    framework::Menu menu;
    menu.quit("Thoát Mirevo");
    GtkWidget* shell = framework::MenuAccess::build(menu);
    g_object_ref_sink(shell);
    GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
    gtk_menu_item_activate(GTK_MENU_ITEM(kids->data));
    g_list_free(kids);
    gtk_widget_destroy(shell);
    g_object_unref(shell);
    static_cast<Ctx*>(d)->quit_chosen = true;
  }), &ctx);
  // g_application_run returns only when the application quits.
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ctx.quit_chosen);
  EXPECT_TRUE(chosen_.empty());
  g_object_unref(app);
}

TEST(MenuItems, AcceleratorTextMustBeAnAccelerator) {
  EXPECT_TRUE(framework::MenuItem::item("a", "A", "CmdOrCtrl+,"));
  auto bad = framework::MenuItem::item("a", "A", "Hyper+N");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "\"Hyper\" is not a modifier key.");
}

// An older desktop's XEmbed tray: an X client that owns the screen's tray selection, says so to
// the root window as a tray manager does, and notes the icons that ask it to dock them.
class XembedTray {
 public:
  XembedTray() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    const ::Window root = RootWindow(display_, screen);
    selection_ = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection_);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XSync(display_, False);
  }
  ~XembedTray() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  XembedTray(const XembedTray&) = delete;
  XembedTray& operator=(const XembedTray&) = delete;

  bool owns() const { return display_ && XGetSelectionOwner(display_, selection_) == window_; }
  // Reads what reached the tray so far: true once an icon asked to be docked.
  bool dock_asked() {
    while (display_ && XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      constexpr long kRequestDock = 0;
      if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == kRequestDock)
        docked_ = true;
    }
    return docked_;
  }

 private:
  Display* display_ = nullptr;
  Atom selection_ = 0;
  Atom opcode_ = 0;
  ::Window window_ = 0;
  bool docked_ = false;
};

std::unique_ptr<Mock> watcher(bool host) {
  return std::make_unique<Mock>(
      "org.kde.StatusNotifierWatcher",
      std::vector<std::string>{"--template", support_file("status_notifier_watcher.py"), "--parameters",
                               host ? "{\"host\": true}" : "{\"host\": false}"});
}

std::optional<bool> found_host() {
  std::optional<bool> answer;
  framework::Tray::find_host([&](bool shown) { answer = shown; });
  pump_until([&] { return answer.has_value(); }, 10000);
  return answer;
}

TEST(TrayHost, ATrayIsAWatcherWithAHostOrElseAnXembedTray) {
  gtk_init(nullptr, nullptr);
  struct Row {
    const char* name;
    std::optional<bool> watcher_host;  // none: no watcher on the bus
    bool xembed;
    bool tray;
  } rows[] = {
      {"a watcher with a host", true, false, true},
      {"a watcher with no host", false, false, false},
      {"an XEmbed tray alone", std::nullopt, true, true},
      {"nothing", std::nullopt, false, false},
      // The indicator registers with a watcher that is there and shows no fallback icon then.
      {"a watcher with no host beside an XEmbed tray", false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Mock> sni;
    if (row.watcher_host) {
      sni = watcher(*row.watcher_host);
      ASSERT_TRUE(sni->ok()) << sni->error();
    }
    std::optional<XembedTray> xembed;
    if (row.xembed) {
      xembed.emplace();
      ASSERT_TRUE(xembed->owns());
    }
    EXPECT_EQ(found_host(), row.tray);
    sni.reset();
    ASSERT_TRUE(pump_until([] { return !has_owner("org.kde.StatusNotifierWatcher"); }, 10000));
  }
}

// Without a watcher the indicator shows its fallback icon in the XEmbed tray: the place the
// question above counts.
TEST(TrayHost, WithoutAWatcherTheIconDocksInTheXembedTray) {
  gtk_init(nullptr, nullptr);
  ASSERT_FALSE(has_owner("org.kde.StatusNotifierWatcher"));
  XembedTray xembed;
  ASSERT_TRUE(xembed.owns());
  framework::Menu menu;
  auto tray = framework::Tray::create({"tray", menu, "Mirevo", std::nullopt, {}});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE(pump_until([&] { return xembed.dock_asked(); }, 20000));
  framework::Tray::remove("tray");
}

}  // namespace
