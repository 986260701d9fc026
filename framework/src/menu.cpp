#include "framework/menu.hpp"

#include <algorithm>

#include "framework/accelerator.hpp"
#include "framework/window.hpp"
#include "internal.hpp"
#include "menu_gtk.hpp"

namespace framework {

struct MenuItem::State {
  std::string id;
  std::string label;
  bool check = false;
  bool checked = false;
  bool enabled = true;
  std::optional<Accelerator> accelerator;
  std::vector<GtkWidget*> widgets;  // live widgets showing this item
  bool setting = false;             // a mark is being set from code: GTK's "activate" is ours
};

struct Menu::Entry {
  enum class Kind { item, separator, submenu, quit } kind;
  std::shared_ptr<MenuItem::State> item;
  std::string label;
  bool enabled = true;
  Menu children;
};

namespace {

std::function<void(const std::string&)>& handler_slot() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

void dispatch(const std::string& id) {
  // Copy first: the handler may replace itself.
  auto handler = handler_slot();
  if (handler) handler(id);
}

GdkModifierType modifiers(const Accelerator& a) {
  unsigned m = 0;
  if (a.control) m |= GDK_CONTROL_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

// The accelerator goes into the menu's accel group: the accel label shows it from there, and
// the desktop's tray reads it from there too.
void show_accelerator(GtkWidget* widget, const std::optional<Accelerator>& acc) {
  auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(widget), "orvane-accel-group"));
  if (!group) return;
  guint old_key = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "orvane-accel-key"));
  guint old_mods = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "orvane-accel-mods"));
  if (old_key) gtk_widget_remove_accelerator(widget, group, old_key, static_cast<GdkModifierType>(old_mods));
  guint key = 0, mods = 0;
  if (acc) {
    key = acc->keysym;
    mods = modifiers(*acc);
    gtk_widget_add_accelerator(widget, "activate", group, key, static_cast<GdkModifierType>(mods), GTK_ACCEL_VISIBLE);
  }
  g_object_set_data(G_OBJECT(widget), "orvane-accel-key", GUINT_TO_POINTER(key));
  g_object_set_data(G_OBJECT(widget), "orvane-accel-mods", GUINT_TO_POINTER(mods));
}

// Heap copy of the shared state, owned by one signal connection.
using StateRef = std::shared_ptr<MenuItem::State>;
void free_ref(gpointer data, GClosure*) { delete static_cast<StateRef*>(data); }

void on_destroy(GtkWidget* widget, gpointer data) {
  auto& st = **static_cast<StateRef*>(data);
  st.widgets.erase(std::remove(st.widgets.begin(), st.widgets.end(), widget), st.widgets.end());
}

void on_activate(GtkMenuItem* widget, gpointer data) {
  StateRef st = *static_cast<StateRef*>(data);
  // Setting a check mark makes GTK emit "activate"; those are not choices.
  if (st->setting) return;
  if (st->check) {
    // GTK has already toggled this widget; carry the mark to the other places it is shown.
    st->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    st->setting = true;
    for (GtkWidget* w : st->widgets)
      if (w != GTK_WIDGET(widget)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), st->checked);
    st->setting = false;
  }
  dispatch(st->id);
}

void on_quit(GtkMenuItem*, gpointer) {
  if (GApplication* app = g_application_get_default()) {
    g_application_quit(app);
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

GtkWidget* build_item(const StateRef& st, GtkAccelGroup* group) {
  GtkWidget* w = st->check ? gtk_check_menu_item_new_with_label(st->label.c_str())
                           : gtk_menu_item_new_with_label(st->label.c_str());
  if (st->check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), st->checked);  // not yet connected
  gtk_widget_set_sensitive(w, st->enabled);
  g_object_set_data_full(G_OBJECT(w), "orvane-accel-group", g_object_ref(group), g_object_unref);
  show_accelerator(w, st->accelerator);
  st->widgets.push_back(w);
  g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new StateRef(st), free_ref,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(w, "destroy", G_CALLBACK(on_destroy), new StateRef(st), free_ref,
                        static_cast<GConnectFlags>(0));
  return w;
}

}  // namespace

namespace {
platform::Result<MenuItem::State> state_of(std::string id, std::string label, bool check, bool checked,
                                           const std::optional<std::string>& accelerator, bool enabled) {
  MenuItem::State st;
  st.id = std::move(id);
  st.label = std::move(label);
  st.check = check;
  st.checked = checked;
  st.enabled = enabled;
  if (accelerator) {
    ORVANE_TRY(st.accelerator, parse_accelerator(*accelerator));
  }
  return st;
}
}  // namespace

platform::Result<MenuItem> MenuItem::item(std::string id, std::string label,
                                          std::optional<std::string> accelerator, bool enabled) {
  ORVANE_TRY(auto st, state_of(std::move(id), std::move(label), false, false, accelerator, enabled));
  return MenuItem(std::make_shared<State>(std::move(st)));
}

platform::Result<MenuItem> MenuItem::check(std::string id, std::string label, bool checked,
                                           std::optional<std::string> accelerator, bool enabled) {
  ORVANE_TRY(auto st, state_of(std::move(id), std::move(label), true, checked, accelerator, enabled));
  return MenuItem(std::make_shared<State>(std::move(st)));
}

const std::string& MenuItem::id() const { return state_->id; }
std::string MenuItem::label() const { return state_->label; }
bool MenuItem::is_check() const { return state_->check; }
bool MenuItem::checked() const { return state_->checked; }
bool MenuItem::enabled() const { return state_->enabled; }
std::optional<std::string> MenuItem::accelerator() const {
  if (!state_->accelerator) return std::nullopt;
  return state_->accelerator->text;
}

void MenuItem::set_label(std::string label) {
  state_->label = std::move(label);
  for (GtkWidget* w : state_->widgets) gtk_menu_item_set_label(GTK_MENU_ITEM(w), state_->label.c_str());
}

void MenuItem::set_enabled(bool enabled) {
  state_->enabled = enabled;
  for (GtkWidget* w : state_->widgets) gtk_widget_set_sensitive(w, enabled);
}

void MenuItem::set_checked(bool checked) {
  if (!state_->check) return;
  state_->checked = checked;
  state_->setting = true;
  for (GtkWidget* w : state_->widgets) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
  state_->setting = false;
}

platform::Status MenuItem::set_accelerator(std::optional<std::string> accelerator) {
  std::optional<Accelerator> parsed;
  if (accelerator) {
    ORVANE_TRY(parsed, parse_accelerator(*accelerator));
  }
  state_->accelerator = std::move(parsed);
  for (GtkWidget* w : state_->widgets) show_accelerator(w, state_->accelerator);
  return {};
}

Menu& Menu::add(const MenuItem& item) {
  auto e = std::make_shared<Entry>();
  e->kind = Entry::Kind::item;
  e->item = item.state_;
  entries_.push_back(std::move(e));
  return *this;
}

Menu& Menu::separator() {
  auto e = std::make_shared<Entry>();
  e->kind = Entry::Kind::separator;
  entries_.push_back(std::move(e));
  return *this;
}

Menu& Menu::submenu(std::string label, Menu menu, bool enabled) {
  auto e = std::make_shared<Entry>();
  e->kind = Entry::Kind::submenu;
  e->label = std::move(label);
  e->enabled = enabled;
  e->children = std::move(menu);
  entries_.push_back(std::move(e));
  return *this;
}

Menu& Menu::quit(std::string label) {
  auto e = std::make_shared<Entry>();
  e->kind = Entry::Kind::quit;
  e->label = std::move(label);
  entries_.push_back(std::move(e));
  return *this;
}

GtkWidget* MenuAccess::build(const Menu& menu) {
  GtkAccelGroup* group = gtk_accel_group_new();
  GtkWidget* shell = MenuAccess::build_shell(menu, group);
  g_object_unref(group);
  return shell;
}

GtkWidget* MenuAccess::build_shell(const Menu& menu, GtkAccelGroup* group) {
  GtkWidget* shell = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(shell), group);
  for (auto& e : menu.entries_) {
    GtkWidget* w = nullptr;
    switch (e->kind) {
      case Menu::Entry::Kind::item:
        w = build_item(e->item, group);
        break;
      case Menu::Entry::Kind::separator:
        w = gtk_separator_menu_item_new();
        break;
      case Menu::Entry::Kind::submenu:
        w = gtk_menu_item_new_with_label(e->label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_shell(e->children, group));
        gtk_widget_set_sensitive(w, e->enabled);
        break;
      case Menu::Entry::Kind::quit:
        w = gtk_menu_item_new_with_label(e->label.c_str());
        g_signal_connect(w, "activate", G_CALLBACK(on_quit), nullptr);
        break;
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  gtk_widget_show(shell);
  return shell;
}

namespace {
void drop_menu_later(GtkMenuShell* shell, gpointer) {
  // "deactivate" comes before the chosen item's "activate"; release the menu afterwards.
  g_idle_add([](gpointer m) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(m));
    g_object_unref(m);
    return G_SOURCE_REMOVE;
  }, shell);
}
}  // namespace

platform::Status popup_menu_over(const Menu& menu, GtkWindow* over) {
  if (menu.empty()) return platform::fail("The menu is empty.");
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return platform::fail("There is no display to show the menu on.");
  GtkWidget* shell = MenuAccess::build(menu);
  g_object_ref_sink(shell);
  g_signal_connect(shell, "deactivate", G_CALLBACK(drop_menu_later), nullptr);

  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* window = over ? gtk_widget_get_window(GTK_WIDGET(over)) : nullptr;
  int x = 0, y = 0;
  if (pointer) {
    if (window) {
      gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    } else {
      window = gdk_device_get_window_at_position(pointer, &x, &y);
      if (window) window = gdk_window_get_toplevel(window);
    }
  }
  if (!window) {
    // No window of ours under the pointer: pop up over the root window at the pointer.
    GdkScreen* screen = gdk_display_get_default_screen(display);
    window = gdk_screen_get_root_window(screen);
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  }
  GdkRectangle rect{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(shell), window, &rect, GDK_GRAVITY_SOUTH_EAST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

platform::Status Menu::popup_at_pointer() const { return popup_menu_over(*this, nullptr); }

platform::Status Menu::popup_at_pointer(const Window& window) const {
  if (!window.impl() || !window.impl()->window) return platform::fail(detail::closed_window(window.label()));
  return popup_menu_over(*this, window.impl()->window);
}

void set_menu_handler(std::function<void(const std::string& id)> handler) {
  handler_slot() = std::move(handler);
}

}  // namespace framework
