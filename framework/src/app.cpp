// The application: GtkApplication with single-instance forwarding, the shared web context with the
// app-local scheme, and the lists of windows and webviews.

#include <glib.h>
#include <unistd.h>
#include <libsoup/soup.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "framework/deep_link.hpp"
#include "internal.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace framework {
namespace {

std::atomic<bool> main_known{false};
std::thread::id main_id;

void remember_main_thread() {
  main_id = std::this_thread::get_id();
  main_known.store(true, std::memory_order_release);
}

// Answers every request of the app-local scheme from the embedded pages.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetAnswer answer = serve_asset(app->context->assets, uri ? uri : "", app->context->config.csp);

  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  if (answer.csp) soup_message_headers_append(headers, "Content-Security-Policy", answer.csp->c_str());
  // Module scripts are fetched in CORS mode, and the engine does not count its own custom-scheme
  // origin as same-origin there: name it, and only it.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

platform::Status App::Impl::ensure_web_context() {
  if (web_context) return {};
  ORVANE_TRY(auto local, paths.local_data_dir());
  App::Impl& app = *this;
  std::string dir = (local / std::string(webview_data_folder)).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                   "base-cache-directory", dir.c_str(), nullptr);
  app.web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The webviews show one server's console, its companions and the app's own pages, not the open
  // web: the engine's document-browser caches (smaller memory caches that let go of dead objects
  // sooner, a smaller disk cache, still a back-forward cache) rather than a web browser's.
  webkit_web_context_set_cache_model(app.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);

  std::string scheme(app_scheme);
  webkit_web_context_register_uri_scheme(app.web_context, scheme.c_str(), on_app_scheme, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  // Secure: its pages are secure contexts. Local: remote pages can neither load nor navigate to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return {};
}

namespace {

std::vector<std::string> arguments_of(GApplicationCommandLine* cl, std::string& cwd) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* dir = g_application_command_line_get_cwd(cl);
  cwd = dir ? dir : "";
  return out;
}

gboolean run_setup(gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  // GTK's own theme is taken before any window sets one, and the portal asked early.
  app->desktop_theme();
  if (app->setup) {
    auto setup = std::move(app->setup);
    // A failed set-up is fatal; the crash log's hook records it.
    std::exception_ptr failure;
    try {
      platform::Status status = setup(*app->owner);
      if (!status) failure = std::make_exception_ptr(std::runtime_error(status.error()));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      platform::runtime::report_failure(failure, "Failed to setup app");
      app->owner->exit(1);
    }
  }
  return G_SOURCE_REMOVE;
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* cl, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  if (g_application_command_line_get_is_remote(cl)) {
    Launch launch;
    launch.args = arguments_of(cl, launch.cwd);
    // Links of a later launch go to the deep-link handler, before the launch's own handler.
    open_deep_links(launch.args);
    if (app->second_launch) app->second_launch(*app->owner, launch);
    return 0;
  }
  if (app->started) return 0;
  app->started = true;
  g_application_hold(gapp);  // runs until exit(), with or without windows
  g_idle_add_full(G_PRIORITY_DEFAULT, run_setup, app, nullptr);
  return 0;
}

}  // namespace

bool is_main_thread() {
  if (main_known.load(std::memory_order_acquire)) return std::this_thread::get_id() == main_id;
  return g_main_context_is_owner(g_main_context_default());
}

void on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (...) {
          platform::runtime::report_failure(std::current_exception(), "a main-thread job failed");
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

App::App(std::shared_ptr<const Context> context) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->paths = Paths(context->config.identifier);
  impl_->context = std::move(context);
  gchar* cwd = g_get_current_dir();
  impl_->launch.cwd = cwd ? cwd : "";
  g_free(cwd);
  remember_main_thread();
}

App::~App() {
  auto windows = impl_->windows;
  for (auto& w : windows)
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  if (impl_->default_icon) g_object_unref(impl_->default_icon);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->gtk) g_object_unref(impl_->gtk);
  if (impl_->instance_lock >= 0) ::close(impl_->instance_lock);
}

void App::on_ready(std::function<platform::Status(App&)> setup) { impl_->setup = std::move(setup); }
void App::on_second_launch(std::function<void(App&, const Launch&)> handler) {
  impl_->second_launch = std::move(handler);
}

int App::run(int argc, char** argv) {
  Impl& app = *impl_;
  remember_main_thread();
  for (int i = 1; i < argc; ++i) app.launch.args.emplace_back(argv[i]);

  detail::choose_display_backend();
  const std::string& id = app.context->config.identifier;
  // The desktop entry is named by the identifier: the Wayland app id (GTK takes the program name)
  // and both halves of WM_CLASS name it too, so that shells match the windows to the entry and
  // its icon.
  g_set_prgname(id.c_str());
  gdk_set_program_class(id.c_str());
  const char* gid = g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr;
  app.gtk = detail::register_single_instance(gid, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app.gtk, "command-line", G_CALLBACK(on_command_line), &app);

  const bool remote = g_application_get_is_remote(G_APPLICATION(app.gtk));
  if (!remote) {
    // The one instance on these folders, also where the bus cannot tell.
    auto lock = detail::hold_instance_lock(app.paths, app.context->config.product_name);
    if (!lock) {
      platform::log::line("single instance", lock.error());
      return 1;
    }
    app.instance_lock = *lock;
    const Icon& icon = app.context->default_window_icon;
    if (icon.rgba && icon.width > 0 && icon.height > 0 &&
        icon.size == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      app.default_icon = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4, nullptr, nullptr);
    }
  }

  int status = g_application_run(G_APPLICATION(app.gtk), argc, argv);
  if (remote) return 0;
  return app.exit_requested ? app.exit_status : status;
}

void App::exit(int status) {
  on_main([impl = impl_.get(), status] {
    impl->exit_requested = true;
    impl->exit_status = status;
    if (impl->gtk) g_application_quit(G_APPLICATION(impl->gtk));
  });
}

const Context& App::context() const { return *impl_->context; }
const Paths& App::paths() const { return impl_->paths; }
const Launch& App::launch() const { return impl_->launch; }

std::optional<Window> App::window(std::string_view label) const {
  for (const auto& w : impl_->windows)
    if (w->window && w->label == label) return Window(w);
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (const auto& w : impl_->windows)
    if (w->window) out.emplace_back(w);
  return out;
}

std::optional<Webview> App::webview(std::string_view label) const {
  for (const auto& w : impl_->windows) {
    if (!w->window) continue;
    if (w->main && w->main->view && w->main->label == label) return Webview(w->main);
    for (const auto& c : w->children)
      if (c->view && c->label == label) return Webview(c);
  }
  return std::nullopt;
}

std::vector<Webview> App::webviews() const {
  std::vector<Webview> out;
  for (const auto& w : impl_->windows) {
    if (!w->window) continue;
    if (w->main && w->main->view) out.emplace_back(w->main);
    for (const auto& c : w->children)
      if (c->view) out.emplace_back(c);
  }
  return out;
}

namespace {
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale,
                 static_cast<double>(scale)};
}
}  // namespace

platform::Result<std::vector<Monitor>> App::monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return platform::fail("There is no display to ask for its monitors.");
  std::vector<Monitor> out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
  return out;
}

platform::Result<std::pair<int, int>> App::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return platform::fail("There is no display to ask for the pointer.");
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return platform::fail("The display has no pointer.");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Root coordinates are logical; monitors are answered in physical pixels.
  GdkMonitor* at = gdk_display_get_monitor_at_point(display, x, y);
  int scale = at ? gdk_monitor_get_scale_factor(at) : 1;
  return std::pair{x * scale, y * scale};
}

platform::Result<std::optional<Monitor>> App::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return platform::fail("There is no display to ask for its monitors.");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>{};
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return std::optional<Monitor>(Monitor{geometry.x * scale, geometry.y * scale, geometry.width * scale,
                                        geometry.height * scale, static_cast<double>(scale)});
}

}  // namespace framework
