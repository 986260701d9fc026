#include "framework/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names a type "Status" by macro; ours is platform::Status.
#undef Status
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/app.hpp"
#include "platform/runtime.hpp"
#include "menu_gtk.hpp"

namespace framework {
namespace {

// The few entry points of the indicator library we use (its enum values: category
// "application status" = 0, status passive = 0 and active = 1).
struct IndicatorLib {
  using New = GObject* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(GObject*, int);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetIconFull = void (*)(GObject*, const char* icon_name, const char* description);
  using SetThemePath = void (*)(GObject*, const char* path);
  using SetTitle = void (*)(GObject*, const char* title);

  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetThemePath set_theme_path = nullptr;
  SetTitle set_title = nullptr;
  std::string error;
};

const IndicatorLib& indicator_lib() {
  static IndicatorLib lib = [] {
    IndicatorLib l;
    void* handle = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
    }
    if (!handle) {
      l.error = "The tray icon is not available: neither libayatana-appindicator3 nor libappindicator3 could be loaded.";
      return l;
    }
    auto sym = [&](const char* n) { return dlsym(handle, n); };
    l.make = reinterpret_cast<IndicatorLib::New>(sym("app_indicator_new"));
    l.set_status = reinterpret_cast<IndicatorLib::SetStatus>(sym("app_indicator_set_status"));
    l.set_menu = reinterpret_cast<IndicatorLib::SetMenu>(sym("app_indicator_set_menu"));
    l.set_icon_full = reinterpret_cast<IndicatorLib::SetIconFull>(sym("app_indicator_set_icon_full"));
    l.set_theme_path = reinterpret_cast<IndicatorLib::SetThemePath>(sym("app_indicator_set_icon_theme_path"));
    l.set_title = reinterpret_cast<IndicatorLib::SetTitle>(sym("app_indicator_set_title"));
    if (!l.make || !l.set_status || !l.set_menu || !l.set_icon_full || !l.set_theme_path || !l.set_title)
      l.error = "The tray icon is not available: the indicator library lacks a function it needs.";
    return l;
  }();
  return lib;
}

// The process that wrote an icon image "tray-{id}-{pid}-{serial}.png", if the name is one.
std::optional<pid_t> writer_of(std::string_view name) {
  if (!name.starts_with("tray-") || !name.ends_with(".png")) return std::nullopt;
  name.remove_suffix(4);
  auto serial = name.rfind('-');
  if (serial == std::string_view::npos) return std::nullopt;
  auto pid_at = name.rfind('-', serial - 1);
  if (pid_at == std::string_view::npos || pid_at < 4) return std::nullopt;
  std::string_view pid_text = name.substr(pid_at + 1, serial - pid_at - 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A process that ended without its clean-up (a SIGTERM, a crash) left its image behind: the
// images of processes that no longer run go. Those of running ones stay (another copy of the
// application, or one in a test beside this one).
void remove_stale_icons(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    auto pid = writer_of(entry.path().filename().string());
    if (!pid || *pid == getpid()) continue;
    if (kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code gone;
    std::filesystem::remove(entry.path(), gone);
  }
}

// The private folder the icon images are written to, for the indicator's icon theme path.
platform::Result<std::filesystem::path> icon_folder() {
  std::filesystem::path base = g_get_user_runtime_dir();
  std::filesystem::path dir = base / "app.mirevo.desktop";
  std::filesystem::path tray = dir / "tray-icons";
  for (auto& d : {dir, tray}) {
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      return platform::fail("Cannot create the tray icon folder " + d.string() + ": " + g_strerror(errno) + ".");
  }
  struct stat st {};
  if (lstat(tray.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return platform::fail("The tray icon folder " + tray.string() + " is not a private folder.");
  chmod(tray.c_str(), 0700);
  static bool swept = false;
  if (!swept) {
    swept = true;
    remove_stale_icons(tray);
  }
  return tray;
}

platform::Result<GdkPixbuf*> decode(const TrayIcon& icon) {
  if (icon.width > 0 || icon.height > 0) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.bytes.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
      return platform::fail("The icon's pixels do not match its size.");
    GBytes* bytes = g_bytes_new(icon.bytes.data(), icon.bytes.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                              icon.width * 4);
    g_bytes_unref(bytes);
    return pb;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(icon.bytes.data(), static_cast<gssize>(icon.bytes.size()), nullptr);
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, &err);
  g_object_unref(in);
  if (!pb) {
    std::string msg = err ? err->message : "unknown image format";
    if (err) g_error_free(err);
    return platform::fail("The icon image cannot be read: " + msg + ".");
  }
  return pb;
}

std::string file_safe(const std::string& id) {
  std::string out;
  for (char c : id) out += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
  return out;
}

}  // namespace

struct Tray::Impl {
  std::string id;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;  // our reference to the current menu
  std::filesystem::path folder;
  std::filesystem::path icon_file;
  std::string icon_name;  // in the folder; empty: the generic icon
  std::string tooltip;
  bool visible = true;
  unsigned serial = 0;
  std::function<void()> activate;
  unsigned watch = 0;  // the watcher's name, where the indicator waits for one

  void make_indicator();
  void drop_indicator() {
    if (!indicator) return;
    indicator_lib().set_status(indicator, 0);
    g_object_unref(indicator);
    indicator = nullptr;
  }

  ~Impl() {
    if (watch) g_bus_unwatch_name(watch);
    drop_indicator();
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    std::error_code ec;
    if (!icon_file.empty()) std::filesystem::remove(icon_file, ec);
  }
};

namespace {

std::string indicator_id(const std::string& id) { return "app.mirevo.desktop-" + file_safe(id); }

}  // namespace

void Tray::Impl::make_indicator() {
  if (indicator) return;
  const auto& lib = indicator_lib();
  indicator = lib.make(indicator_id(id).c_str(), "application-x-executable", 0);
  if (!indicator) return;
  lib.set_theme_path(indicator, folder.c_str());
  if (!icon_name.empty()) lib.set_icon_full(indicator, icon_name.c_str(), tooltip.c_str());
  lib.set_title(indicator, tooltip.c_str());
  if (menu) lib.set_menu(indicator, GTK_MENU(menu));
  lib.set_status(indicator, visible ? 1 : 0);
}

namespace {

std::map<std::string, std::shared_ptr<Tray::Impl>>& registry() {
  static std::map<std::string, std::shared_ptr<Tray::Impl>> trays;
  return trays;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

GDBusConnection* session_bus() {
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return c;
  }();
  return bus;
}

bool watcher_runs(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The object path of the indicator's item, as the indicator library makes it from the id.
std::string item_path(const std::string& id) {
  std::string clean = indicator_id(id);
  for (char& c : clean)
    if (!g_ascii_isalnum(c)) c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

// Item paths whose calls run a tray's activation, and the tray they belong to; the filter reads
// them on the bus's own thread.
std::mutex activated_mutex;
std::map<std::string, std::string> activated;

// The indicator's item answers neither Activate nor ContextMenu, and a tray that shows no menus
// (swaybar) calls one of them for every click. Those calls are answered here and run the tray's
// activation.
GDBusMessage* activation_filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  if (!interface || !member || !path || std::string_view(interface) != "org.kde.StatusNotifierItem") return message;
  if (std::string_view(member) != "Activate" && std::string_view(member) != "ContextMenu") return message;
  std::string id;
  {
    std::lock_guard lock(activated_mutex);
    auto it = activated.find(path);
    if (it == activated.end()) return message;
    id = it->second;
  }
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  on_main([id] {
    auto it = registry().find(id);
    if (it != registry().end() && it->second->activate) it->second->activate();
  });
  g_object_unref(message);
  return nullptr;
}

void listen_for_activation(const std::string& id) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  static bool installed = false;
  if (!installed) {
    g_dbus_connection_add_filter(bus, activation_filter, nullptr, nullptr);
    installed = true;
  }
  std::lock_guard lock(activated_mutex);
  activated[item_path(id)] = id;
}

void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<Tray::Impl*>(data)->make_indicator();
}
void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  // The library would put a GTK status icon in its place, which shows on X11 alone.
  static_cast<Tray::Impl*>(data)->drop_indicator();
}

}  // namespace

platform::Result<Tray> Tray::create(TrayOptions options) {
  const auto& lib = indicator_lib();
  if (!lib.error.empty()) return platform::fail(lib.error);
  if (options.id.empty()) return platform::fail("A tray icon needs an id.");
  auto impl = std::make_shared<Impl>();
  impl->id = options.id;
  impl->activate = std::move(options.activate);
  ORVANE_TRY(impl->folder, icon_folder());
  Tray tray(impl);
  if (options.icon) {
    ORVANE_CHECK(tray.set_icon(*options.icon));
  }
  ORVANE_CHECK(tray.set_tooltip(options.tooltip));
  ORVANE_CHECK(tray.set_menu(options.menu));
  bool x11 = false;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  x11 = display && GDK_IS_X11_DISPLAY(display);
#endif
  GDBusConnection* bus = session_bus();
  if (x11 || (bus && watcher_runs(bus))) {
    impl->make_indicator();
    if (!impl->indicator) return platform::fail("The tray icon could not be made.");
  }
  if (!x11 && bus) {
    impl->watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                                 watcher_vanished, impl.get(), nullptr);
  }
  if (impl->activate) listen_for_activation(impl->id);
  registry()[impl->id] = impl;
  return tray;
}

namespace {

// Whether the status-notifier watcher has a host registered; none when no watcher is there.
std::optional<bool> watcher_has_host() {
  GDBusConnection* bus = session_bus();
  if (!bus) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (!reply) {
    const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    g_clear_error(&error);
    if (absent) return std::nullopt;
    return false;  // a watcher that does not say: nothing known to show the icon
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return host;
}

// libX11, loaded at run time, for the one question below.
struct XLib {
  using Open = void* (*)(const char*);
  using InternAtom = unsigned long (*)(void*, const char*, int);
  using GetSelectionOwner = unsigned long (*)(void*, unsigned long);
  using Close = int (*)(void*);
  Open open = nullptr;
  InternAtom intern_atom = nullptr;
  GetSelectionOwner selection_owner = nullptr;
  Close close = nullptr;
};

const XLib* xlib() {
  static const std::optional<XLib> lib = []() -> std::optional<XLib> {
    void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return std::nullopt;
    XLib l;
    l.open = reinterpret_cast<XLib::Open>(dlsym(h, "XOpenDisplay"));
    l.intern_atom = reinterpret_cast<XLib::InternAtom>(dlsym(h, "XInternAtom"));
    l.selection_owner = reinterpret_cast<XLib::GetSelectionOwner>(dlsym(h, "XGetSelectionOwner"));
    l.close = reinterpret_cast<XLib::Close>(dlsym(h, "XCloseDisplay"));
    if (!l.open || !l.intern_atom || !l.selection_owner || !l.close) return std::nullopt;
    return l;
  }();
  return lib ? &*lib : nullptr;
}

// Whether a window owns the XEmbed tray selection of that screen, asked over a connection of
// this thread's own.
bool xembed_tray_owned(const std::string& display_name, int screen) {
  const XLib* x = xlib();
  if (!x) return false;
  void* display = x->open(display_name.c_str());
  if (!display) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const unsigned long atom = x->intern_atom(display, selection.c_str(), 1 /* only if it exists */);
  const bool owned = atom != 0 && x->selection_owner(display, atom) != 0;
  x->close(display);
  return owned;
}

}  // namespace

namespace {

// The X display and screen where the indicator's fallback icon would show; none on Wayland.
// Main thread.
std::optional<std::pair<std::string, int>> x11_screen() {
  std::optional<std::pair<std::string, int>> x11;
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  if (display && GDK_IS_X11_DISPLAY(display)) {
    x11.emplace(gdk_display_get_name(display), gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
  }
#endif
  return x11;
}

bool host_answer(const std::optional<std::pair<std::string, int>>& x11) {
  std::optional<bool> host = watcher_has_host();
  return host ? *host : (x11 && xembed_tray_owned(x11->first, x11->second));
}

}  // namespace

void Tray::find_host(std::function<void(bool)> shown) {
  // The indicator's fallback icon is a GTK status icon: it shows on an X11 display only.
  auto x11 = x11_screen();
  auto ask = [shown, x11]() mutable {
    bool answer = host_answer(x11);
    on_main([shown = std::move(shown), answer] { shown(answer); });
  };
  try {
    std::thread(std::move(ask)).detach();
  } catch (const std::system_error&) {
    shown(false);
  }
}

bool Tray::host_shown() { return host_answer(platform::main_thread::call([] { return x11_screen(); })); }

std::optional<Tray> Tray::find(const std::string& id) {
  auto it = registry().find(id);
  if (it == registry().end()) return std::nullopt;
  return Tray(it->second);
}

void Tray::remove(const std::string& id) {
  {
    std::lock_guard lock(activated_mutex);
    activated.erase(item_path(id));
  }
  registry().erase(id);
}

const std::string& Tray::id() const { return impl_->id; }

platform::Status Tray::set_menu(const Menu& menu) {
  GtkWidget* shell = MenuAccess::build(menu);
  g_object_ref_sink(shell);
  if (impl_->indicator) indicator_lib().set_menu(impl_->indicator, GTK_MENU(shell));
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  impl_->menu = shell;
  return {};
}

platform::Status Tray::set_tooltip(const std::string& text) {
  impl_->tooltip = text;
  if (impl_->indicator) indicator_lib().set_title(impl_->indicator, text.c_str());
  return {};
}

platform::Status Tray::set_icon(const TrayIcon& icon) {
  ORVANE_TRY(GdkPixbuf * pb, decode(icon));
  // A new name for every image: the desktop caches icons by name.
  std::string name = "tray-" + file_safe(impl_->id) + "-" + std::to_string(getpid()) + "-" +
                     std::to_string(++impl_->serial);
  std::filesystem::path file = impl_->folder / (name + ".png");
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return platform::fail("The tray icon image could not be written: " + msg + ".");
  }
  impl_->icon_name = name;
  if (impl_->indicator) indicator_lib().set_icon_full(impl_->indicator, name.c_str(), impl_->tooltip.c_str());
  std::error_code ec;
  if (!impl_->icon_file.empty()) std::filesystem::remove(impl_->icon_file, ec);
  impl_->icon_file = file;
  return {};
}

platform::Status Tray::set_visible(bool visible) {
  impl_->visible = visible;
  if (impl_->indicator) indicator_lib().set_status(impl_->indicator, visible ? 1 : 0);
  return {};
}

}  // namespace framework
