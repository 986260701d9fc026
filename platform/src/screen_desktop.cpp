#include "screen_desktop.hpp"

#include <gio/gio.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::screen::desktop {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShell = "org.gnome.Shell.Screenshot";
constexpr const char* kShellPath = "/org/gnome/Shell/Screenshot";
// The desktop may ask the person first; a question left open this long counts as no answer.
constexpr int kAnswerSeconds = 120;

struct Bus {
  GDBusConnection* c = nullptr;
  std::string error;
  Bus() {
    GError* e = nullptr;
    c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!c) error = e ? e->message : "the session bus cannot be reached";
    g_clear_error(&e);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (c) g_object_unref(c);
  }
};

GVariant* call(GDBusConnection* c, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const GVariantType* reply, int timeout_ms, std::string* error) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, name, path, interface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, nullptr, &e);
  if (!r && error) {
    if (e) g_dbus_error_strip_remote_error(e);
    *error = e ? e->message : "no answer";
  }
  if (e && error && g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) *error = "denied";
  g_clear_error(&e);
  return r;
}

bool has_owner(GDBusConnection* c, const char* name) {
  GVariant* r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), 2000, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

bool activatable(GDBusConnection* c, const char* name) {
  GVariant* r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), 2000, nullptr);
  if (!r) return false;
  GVariantIter* names = nullptr;
  g_variant_get(r, "(as)", &names);
  bool found = false;
  const char* n = nullptr;
  while (g_variant_iter_next(names, "&s", &n)) found = found || std::string_view(n) == name;
  g_variant_iter_free(names);
  g_variant_unref(r);
  return found;
}

// Whether the portal answers with a Screenshot interface (starting it where it is activatable).
bool portal_has_screenshot(GDBusConnection* c) {
  if (!has_owner(c, kPortal) && !activatable(c, kPortal)) return false;
  GVariant* r = call(c, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.portal.Screenshot", "version"), G_VARIANT_TYPE("(v)"),
                     25000, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

struct PngSource {
  std::string error;
};
void png_fault(png_structp png, png_const_charp message) {
  static_cast<PngSource*>(png_get_error_ptr(png))->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

}  // namespace

Result<Image> read_png(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail("the screenshot file " + path + " cannot be read: " + std::strerror(errno));
  PngSource source;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_fault, png_warn);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    if (png) png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(file);
    return fail("out of memory");
  }
  Image image;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return fail("the screenshot is not a PNG this app can read: " + source.error);
  }
  png_init_io(png, file);
  png_read_info(png, info);
  // Every form to 8-bit RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(image.width) * 4) png_error(png, "unexpected row size");
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return image;
}

Status available() {
  Bus bus;
  if (!bus.c) return fail(bus.error);
  if (has_owner(bus.c, kShell) || portal_has_screenshot(bus.c)) return ok();
  return fail("no desktop service here takes screenshots for applications");
}

namespace {

// GNOME Shell's own service, where it admits this application (it admits only a few of its own).
// None when it is not there or does not admit us: the portal is asked then.
std::optional<Result<Image>> shell_shot(GDBusConnection* c) {
  if (!has_owner(c, kShell)) return std::nullopt;
  auto folder = private_folder();
  if (!folder) return Result<Image>(fail(folder.error()));
  static std::atomic<unsigned> serial = 0;
  std::string path = *folder + "/shot-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".png";
  std::string error;
  GVariant* r = call(c, kShell, kShellPath, kShell, "Screenshot", g_variant_new("(bbs)", FALSE, FALSE, path.c_str()),
                     G_VARIANT_TYPE("(bs)"), 30000, &error);
  if (!r) return std::nullopt;
  gboolean done = FALSE;
  const char* used = nullptr;
  g_variant_get(r, "(b&s)", &done, &used);
  std::string file = used && *used ? used : path;
  g_variant_unref(r);
  if (!done) return std::nullopt;
  auto image = read_png(file);
  ::unlink(file.c_str());
  return image;
}

struct Waiting {
  GMainLoop* loop = nullptr;
  bool answered = false;
  std::uint32_t response = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &w->response, &results);
  const char* uri = nullptr;
  if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) w->uri = uri;
  if (results) g_variant_unref(results);
  w->answered = true;
  g_main_loop_quit(w->loop);
}

gboolean on_timeout(gpointer data) {
  g_main_loop_quit(static_cast<Waiting*>(data)->loop);
  return G_SOURCE_REMOVE;
}

// Whether the person's answer, kept by the desktop, is that applications outside a sandbox (this
// one) get no screenshots: the portal then answers a plain failure.
bool refused_before(GDBusConnection* c) {
  GVariant* r = call(c, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
                     "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "screenshot", "screenshot"),
                     G_VARIANT_TYPE("(a{sas}v)"), 5000, nullptr);
  if (!r) return false;
  GVariant* table = g_variant_get_child_value(r, 0);
  const char** answer = nullptr;
  bool refused = false;
  if (g_variant_lookup(table, "", "^a&s", &answer) && answer) {
    refused = answer[0] && std::string_view(answer[0]) == "no";
    g_free(answer);
  }
  g_variant_unref(table);
  g_variant_unref(r);
  return refused;
}

// The portal answers through the desktop's own backend, which it chooses by this list.
bool kde_desktop() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  std::string_view rest = desktops;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    if (rest.substr(0, colon) == "KDE") return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

Result<Image> portal_shot(GDBusConnection* c) {
  if (!portal_has_screenshot(c)) return fail("no desktop service here takes screenshots for applications");
  static std::atomic<unsigned> serial = 0;
  std::string token = "orvane" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  std::string sender = g_dbus_connection_get_unique_name(c) + 1;  // without the leading ':'
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  std::string request = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  // The answer arrives on this thread's own main context, subscribed before the question goes.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Waiting waiting;
  waiting.loop = g_main_loop_new(context, FALSE);
  guint subscription = g_dbus_connection_signal_subscribe(c, kPortal, "org.freedesktop.portal.Request", "Response",
                                                          request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_response, &waiting, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  std::string error;
  GVariant* handle = call(c, kPortal, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
                          g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), 25000, &error);
  if (handle) {
    g_variant_unref(handle);
    GSource* timer = g_timeout_source_new_seconds(kAnswerSeconds);
    g_source_set_callback(timer, on_timeout, &waiting, nullptr);
    g_source_attach(timer, context);
    if (!waiting.answered) g_main_loop_run(waiting.loop);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_dbus_connection_signal_unsubscribe(c, subscription);
  g_main_loop_unref(waiting.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (!handle) return fail("the desktop portal could not take the screenshot: " + error);
  if (!waiting.answered) return fail("the desktop did not answer the screenshot request in time");
  if (waiting.response == 1) return fail(kde_desktop() ? kKdeNotSaved : kPersonDeclined);
  if (waiting.response != 0 && refused_before(c)) return fail(kPersonRefused);
  if (waiting.response != 0 || waiting.uri.empty()) return fail("the desktop portal could not take the screenshot");
  char* file = g_filename_from_uri(waiting.uri.c_str(), nullptr, nullptr);
  if (!file) return fail("the desktop portal gave the screenshot at an address that is no file (" + waiting.uri + ")");
  std::string path = file;
  g_free(file);
  auto image = read_png(path);
  // The portal saves it among the person's pictures; it was taken for the agent alone.
  ::unlink(path.c_str());
  return image;
}

}  // namespace

Result<Image> take() {
  Bus bus;
  if (!bus.c) return fail(bus.error);
  if (auto shot = shell_shot(bus.c)) return std::move(*shot);
  return portal_shot(bus.c);
}

std::optional<std::vector<std::string>> primary_connectors() {
  constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
  Bus bus;
  if (!bus.c || !has_owner(bus.c, kDisplayConfig)) return std::nullopt;
  GVariant* r = call(bus.c, kDisplayConfig, "/org/gnome/Mutter/DisplayConfig", kDisplayConfig, "GetCurrentState",
                     nullptr, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"), 5000, nullptr);
  if (!r) return std::nullopt;
  std::vector<std::string> out;
  GVariant* logical = g_variant_get_child_value(r, 2);
  GVariantIter monitors;
  g_variant_iter_init(&monitors, logical);
  while (GVariant* m = g_variant_iter_next_value(&monitors)) {
    gboolean primary = FALSE;
    g_variant_get_child(m, 4, "b", &primary);
    if (primary) {
      GVariant* shown = g_variant_get_child_value(m, 5);
      GVariantIter specs;
      g_variant_iter_init(&specs, shown);
      const char* connector = nullptr;
      while (g_variant_iter_next(&specs, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr)) out.emplace_back(connector);
      g_variant_unref(shown);
    }
    g_variant_unref(m);
  }
  g_variant_unref(logical);
  g_variant_unref(r);
  return out;
}

}  // namespace platform::screen::desktop
