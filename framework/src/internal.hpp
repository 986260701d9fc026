#pragma once
// Inside the framework only: the GTK and WebKit side of App, Window and Webview. Later framework
// parts (the page bridge, window state, tray) build on these.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "theme_watch.hpp"

namespace framework::detail {

struct WindowImpl;

struct WebviewImpl {
  std::string label;
  std::string window_label;
  App::Impl* app = nullptr;
  WebKitWebView* view = nullptr;             // null once the webview is gone
  WebKitUserContentManager* content = nullptr;  // its own user content manager
  bool child = false;
  Bounds bounds;
  std::weak_ptr<WindowImpl> window;
  std::function<bool(const std::string&)> navigation;
  std::function<bool(const std::string&)> new_window;
  std::function<void(const std::string&, LoadEvent)> page_load;
  std::function<void(const std::optional<std::string>&)> document_committed;
  std::function<bool(const LoadFailure&)> load_failed;
  // The committed document's address; none before the first commit and for an error page.
  std::optional<std::string> document_url;
  bool error_page_next = false;  // the engine is about to commit its error page
  bool developer_extras = false;
  // The page bridge: bumped on every main-frame commit, so answers for an earlier document
  // are dropped; the event subscriptions of the document shown now.
  std::uint64_t document = 0;
  std::vector<std::pair<std::uint64_t, std::string>> listeners;  // id, event
};

struct WindowImpl {
  std::string label;
  App::Impl* app = nullptr;
  GtkWindow* window = nullptr;   // null once the window is gone
  GtkOverlay* overlay = nullptr;  // content area: the main webview, child webviews over it
  std::shared_ptr<WebviewImpl> main;
  std::vector<std::shared_ptr<WebviewImpl>> children;
  std::function<CloseAction()> close_handler;
  std::function<void(bool)> focus_handler;
  std::vector<Accelerator> keys;
  std::function<void(std::size_t)> keys_handler;
  std::function<void(const FileDrop&)> drop_handler;
  std::function<bool(const std::string&)> key_handler;
  // The inner size of a window the user cannot resize. It is held by its size hints (minimum and
  // maximum alike) rather than by GTK's own non-resizable mode, which keeps a window at least as
  // large as its webview's natural size and follows a later size only partly.
  std::optional<std::pair<int, int>> fixed_size;
  bool drag_inside = false;
  bool drop_requested = false;
  std::vector<std::function<void()>> destroyed_handlers;
  Theme theme = Theme::system;
  GtkCssProvider* background_css = nullptr;
  // A layer surface of the compositor (desktop_layer.cpp): placed by its margins, at this
  // top-left corner in logical pixels once placed.
  bool layer = false;
  std::optional<std::pair<int, int>> layer_position;
  bool layer_above = false;  // in the compositor's top (or overlay) layer, not its bottom one
  bool dragging = false;
  bool ignores_pointer = false;  // set_ignore_cursor_events: its input region stays empty
};

// A transparent window shows only what it paints, also on a screen that composites nothing: its
// visual and shape follow the screen's compositing (painted_shape.cpp). Called before the window
// is first shown.
void follow_painted_pixels(GtkWidget* window);
// Where the X server exposes the window it keeps what the screen showed until the exposed area is
// painted again (exposed.cpp).
void keep_screen_where_exposed(GtkWidget* window);
// A part of a webview painted alone lands where it belongs (exposed.cpp). Before any other draw
// handler of the view.
void paint_parts_in_place(GtkWidget* view);

// Picks the display before GTK opens one: on a Wayland compositor that offers no layer-shell, the
// X server beside it (Xwayland), where the window manager can keep windows above, place them and
// keep them out of the task lists. The person's own GDK_BACKEND stands.
void choose_display_backend();
// Makes a window that floats over the desktop (kept above, out of the taskbar) a layer surface
// where the Wayland compositor offers layer-shell; before the window is realized. False when it
// stays an ordinary window.
bool make_layer_surface(WindowImpl& window, const WindowOptions& options);
// Places a layer surface's top-left corner at a point in logical pixels of the desktop; a point
// on no monitor is brought onto the nearest one.
void layer_move(WindowImpl& window, int x, int y);
// Keeps a layer surface above the windows, or below them.
void layer_keep_above(WindowImpl& window, bool above);
// Moves a layer surface with the pointer while its button is held; false when it is none.
bool layer_begin_drag(WindowImpl& window);
// Whether the application can place the window and keep it above: on X11 and as a layer surface,
// not as an ordinary Wayland window.
bool placeable(const WindowImpl& window);
// After the window is realized: an undecorated window on Wayland tells the compositor not to
// draw a frame of its own around it.
void announce_own_decorations(GtkWidget* window);
// Keeps the input region of a transparent window to what it paints, on every screen
// (painted_shape.cpp); off while it ignores the pointer.
void input_follows_painted_pixels(GtkWidget* window, bool follow);

// Whether the user may resize the window (neither GTK's own mode nor a fixed size stops it).
bool user_resizable(const WindowImpl& window);

// The native webview of a handle; null when it is gone.
WebKitWebView* native_view(const Webview& webview);

// Runs `setup` for every webview made from now on, after its user content manager is filled and
// before its first page loads (the page bridge installs its script world and handler here).
void add_webview_setup(App& app, std::function<void(Webview&)> setup);

// Runs `setup` for every window made from now on, before it is first shown (window-state
// persistence restores and watches its geometry here).
void add_window_setup(App& app, std::function<void(Window&)> setup);

// Installs the page bridge on a new webview (scripts, private world, message handler).
void install_bridge(WebviewImpl& webview);
// Delivers an event to the listeners of one webview (main thread).
void deliver_event(WebviewImpl& webview, const std::string& event, const nlohmann::ordered_json& payload);

// Sentence for an operation on a window or webview that is gone.
std::string closed_window(const std::string& label);
std::string closed_webview(const std::string& label);
// Sentences for a window the desktop does not let the application place or keep above.
std::string cannot_place(const std::string& label);
std::string cannot_tell_place(const std::string& label);
std::string cannot_keep_above(const std::string& label);

// Registers the application on the session bus as the one instance, or as a launch that hands
// its arguments to it. A registration that fails while the bus is there is tried again until the
// instance that did not answer is gone (for two minutes at most); without a bus, or after that,
// the application runs without a name.
GtkApplication* register_single_instance(const char* id, GApplicationFlags flags);
// Takes the lock of the application's folders in the runtime folder, waiting a little for an
// instance that is ending; the descriptor, or why the launch must end.
platform::Result<int> hold_instance_lock(const Paths& paths, const std::string& product);

}  // namespace framework::detail

namespace framework {

struct App::Impl {
  App* owner = nullptr;
  std::shared_ptr<const Context> context;
  Paths paths;
  Launch launch;
  GtkApplication* gtk = nullptr;
  WebKitWebContext* web_context = nullptr;  // one for every webview: the shared website data, the app scheme
  GdkPixbuf* default_icon = nullptr;
  std::vector<std::shared_ptr<detail::WindowImpl>> windows;
  std::function<platform::Status(App&)> setup;
  std::function<void(App&, const Launch&)> second_launch;
  std::vector<std::function<void(Webview&)>> webview_setups;
  std::vector<std::function<void(Window&)>> window_setups;
  std::shared_ptr<Acl> acl;
  InvokeHandler invoke;
  std::uint64_t next_listener = 1;
  bool started = false;
  int instance_lock = -1;  // held from the registration on (single_instance.cpp)
  bool exit_requested = false;
  int exit_status = 0;
  // The desktop's colour scheme, followed from the first window on; the theme GTK was given last
  // (GTK 3 keeps one theme variant per process); who hears of a change.
  std::unique_ptr<detail::DesktopThemeWatch> theme_watch;
  Theme applied_theme = Theme::system;
  std::vector<std::function<void()>> theme_listeners;
  detail::DesktopThemeWatch& desktop_theme();

  platform::Status ensure_web_context();
  platform::Result<std::shared_ptr<detail::WebviewImpl>> make_webview(const std::string& label,
                                                                      const std::string& window_label,
                                                                      const WebviewOptions& options, bool child);
  bool label_taken(const std::string& label) const;
};

}  // namespace framework
