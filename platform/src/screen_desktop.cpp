#include "screen_desktop.hpp"

#include <gio/gio.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/portal.hpp"

namespace platform::screen::desktop {

namespace {

constexpr const char* kShell = "org.gnome.Shell.Screenshot";
constexpr const char* kShellPath = "/org/gnome/Shell/Screenshot";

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
  if (!has_owner(c, portal::kName) && !activatable(c, portal::kName)) return false;
  GVariant* r = call(c, portal::kName, portal::kPath, "org.freedesktop.DBus.Properties", "Get",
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

// The portal's answer to one screenshot request, heard on a thread that always runs, so that an
// answer that comes after we stopped waiting is still heard: the file it names is removed then.
struct Pending {
  GDBusConnection* bus = nullptr;  // held
  guint subscription = 0;
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  bool abandoned = false;  // the caller stopped waiting
  std::uint32_t response = 2;
  std::string uri;
  // After a Close that found no Request: how long its answer is still listened for. Touched on the
  // thread that hears answers only.
  GSource* late = nullptr;
  ~Pending() { g_object_unref(bus); }
};
using PendingRef = std::shared_ptr<Pending>;

GMainContext* answers_context() {
  static GMainContext* context = [] {
    GMainContext* c = g_main_context_new();
    std::thread([c] {
      g_main_context_push_thread_default(c);
      g_main_loop_run(g_main_loop_new(c, FALSE));
    }).detach();
    return c;
  }();
  return context;
}

// The portal saves the picture among the person's files; it was taken for the agent alone.
void remove_saved(const std::string& uri) {
  if (char* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
    ::unlink(file);
    g_free(file);
  }
}

// Whether this is the first word on the request (its answer, its Close, or the end of the wait for
// it): nothing after that is heard.
bool first_word(Pending& p) {
  std::lock_guard lock(p.m);
  return !std::exchange(p.answered, true);
}

// Listens no more for the answer of a request we stopped waiting for, on the thread that hears them.
void stop_listening(const PendingRef& p) {
  if (p->late) g_source_destroy(std::exchange(p->late, nullptr));
  g_dbus_connection_signal_unsubscribe(p->bus, p->subscription);
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  PendingRef p = *static_cast<PendingRef*>(data);
  std::uint32_t response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  const char* uri = nullptr;
  std::string saved = results && g_variant_lookup(results, "uri", "&s", &uri) && uri ? uri : "";
  if (results) g_variant_unref(results);
  std::unique_lock lock(p->m);
  if (p->answered) return;
  p->answered = true;
  if (p->abandoned) {
    lock.unlock();
    if (response == 0 && !saved.empty()) remove_saved(saved);
    return stop_listening(p);
  }
  p->response = response;
  p->uri = std::move(saved);
  p->cv.notify_all();
}

void drop_pending(gpointer data) { delete static_cast<PendingRef*>(data); }

// Closes the Request we stopped waiting for, on the thread that hears its answers. Once the
// portal has closed it, no answer comes: nothing is listened for any more. Else (the portal had
// not made it yet) its answer may still come, and removes the picture it names; it is listened for
// as long again as we waited (a desktop busy with another client's screenshot never answers).
void close_abandoned(const PendingRef& p, const std::string& path) {
  struct Job {
    PendingRef p;
    std::string path;
    guint bound_ms;
  };
  const auto bound_ms = static_cast<guint>(portal::answer_bound().count());
  g_main_context_invoke_full(answers_context(), G_PRIORITY_DEFAULT, [](gpointer data) {
    auto* j = static_cast<Job*>(data);
    portal::close_request(j->p->bus, j->path, [p = j->p, bound_ms = j->bound_ms](bool closed) {
      if (closed) {
        if (first_word(*p)) stop_listening(p);
        return;
      }
      {
        std::lock_guard lock(p->m);
        if (p->answered) return;  // answered just before the Close
      }
      p->late = g_timeout_source_new(bound_ms);
      g_source_set_callback(p->late, [](gpointer data) {
        PendingRef late = *static_cast<PendingRef*>(data);
        late->late = nullptr;  // this source is going
        if (first_word(*late)) stop_listening(late);
        return G_SOURCE_REMOVE;
      }, new PendingRef(p), drop_pending);
      g_source_attach(p->late, answers_context());
      g_source_unref(p->late);
    });
    return G_SOURCE_REMOVE;
  }, new Job{p, path, bound_ms}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// Listens for the Response of the Request at `path`, before the question goes.
PendingRef listen(GDBusConnection* c, const std::string& path) {
  auto p = std::make_shared<Pending>();
  p->bus = G_DBUS_CONNECTION(g_object_ref(c));
  struct Job {
    PendingRef p;
    std::string path;
    std::promise<void> done;
  } job{p, path, {}};
  auto subscribed = job.done.get_future();
  g_main_context_invoke(answers_context(), [](gpointer data) {
    auto* j = static_cast<Job*>(data);
    j->p->subscription = g_dbus_connection_signal_subscribe(j->p->bus, portal::kName, "org.freedesktop.portal.Request",
                                                            "Response", j->path.c_str(), nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                            new PendingRef(j->p), drop_pending);
    j->done.set_value();
    return G_SOURCE_REMOVE;
  }, &job);
  subscribed.wait();
  return p;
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

// Where KDE's portal saves a screenshot first, as KDE finds it: the person's XDG_PICTURES_DIR of
// user-dirs.dirs ("$HOME/…" or an absolute path), else ~/Pictures.
std::string pictures_folder() {
  const char* h = std::getenv("HOME");
  const std::string home = h && *h ? h : g_get_home_dir();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::ifstream dirs((config && *config ? std::string(config) : home + "/.config") + "/user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    std::string_view v = line;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    constexpr std::string_view key = "XDG_PICTURES_DIR=\"";
    if (!v.starts_with(key)) continue;
    v.remove_prefix(key.size());
    v = v.substr(0, v.find('"'));
    if (v.starts_with("$HOME")) return home + std::string(v.substr(5));
    if (v.starts_with("/")) return std::string(v);
  }
  return home + "/Pictures";
}

Result<Image> portal_shot(GDBusConnection* c) {
  if (!portal_has_screenshot(c)) return fail("no desktop service here takes screenshots for applications");
  const std::string token = portal::handle_token();
  const std::string request = portal::request_path(c, token);
  PendingRef pending = listen(c, request);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  std::string error;
  GVariant* handle = call(c, portal::kName, portal::kPath, "org.freedesktop.portal.Screenshot", "Screenshot",
                          g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), 25000, &error);
  if (!handle) {
    g_dbus_connection_signal_unsubscribe(c, pending->subscription);
    return fail("the desktop portal could not take the screenshot: " + error);
  }
  g_variant_unref(handle);
  std::unique_lock lock(pending->m);
  if (!pending->cv.wait_for(lock, portal::answer_bound(), [&] { return pending->answered; })) {
    // A question left open is closed; a picture saved after all goes when its answer comes.
    pending->abandoned = true;
    lock.unlock();
    close_abandoned(pending, request);
    return fail("the desktop did not answer the screenshot request in time");
  }
  lock.unlock();
  g_dbus_connection_signal_unsubscribe(c, pending->subscription);
  const std::uint32_t response = pending->response;
  const std::string uri = pending->uri;
  if (response == 1) {
    // KDE answers "cancelled" without asking anyone when it cannot save the picture.
    std::error_code ec;
    if (kde_desktop() && !std::filesystem::is_directory(pictures_folder(), ec)) return fail(kKdeNotSaved);
    return fail(kPersonDeclined);
  }
  if (response != 0 && refused_before(c)) return fail(kPersonRefused);
  if (response != 0 || uri.empty()) return fail("the desktop portal could not take the screenshot");
  char* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!file) return fail("the desktop portal gave the screenshot at an address that is no file (" + uri + ")");
  std::string path = file;
  g_free(file);
  auto image = read_png(path);
  remove_saved(uri);
  return image;
}

}  // namespace

Image part_of(Image whole, const std::vector<Monitor>& all, const Monitor& monitor) {
  if (all.size() <= 1 || whole.width == 0 || whole.height == 0) return whole;
  std::int64_t x0 = all[0].x, y0 = all[0].y, x1 = x0, y1 = y0;
  for (const auto& m : all) {
    x0 = std::min<std::int64_t>(x0, m.x);
    y0 = std::min<std::int64_t>(y0, m.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{m.x} + m.layout_width);
    y1 = std::max<std::int64_t>(y1, std::int64_t{m.y} + m.layout_height);
  }
  if (x1 <= x0 || y1 <= y0) return whole;
  const double fx = static_cast<double>(whole.width) / static_cast<double>(x1 - x0);
  const double fy = static_cast<double>(whole.height) / static_cast<double>(y1 - y0);
  // Both edges of the part rounded alike, so that neighbours meet without a gap or an overlap.
  auto edge = [](double at, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::clamp(std::llround(at), 0LL, static_cast<long long>(limit)));
  };
  const std::uint32_t left = edge(static_cast<double>(monitor.x - x0) * fx, whole.width);
  const std::uint32_t top = edge(static_cast<double>(monitor.y - y0) * fy, whole.height);
  const std::uint32_t right = edge(static_cast<double>(monitor.x - x0 + monitor.layout_width) * fx, whole.width);
  const std::uint32_t bottom = edge(static_cast<double>(monitor.y - y0 + monitor.layout_height) * fy, whole.height);
  if (right <= left || bottom <= top) return whole;
  const std::uint32_t w = right - left, h = bottom - top;
  Image out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* from = whole.rgba.data() + ((static_cast<std::size_t>(top) + y) * whole.width + left) * 4;
    std::copy(from, from + static_cast<std::size_t>(w) * 4, out.rgba.data() + static_cast<std::size_t>(y) * w * 4);
  }
  return out;
}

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
