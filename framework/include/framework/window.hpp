#pragma once
// Windows and webviews, named by labels.
//
// `Window` and `Webview` are handles: cheap to copy, safe to keep in handlers. Once the window or
// webview is gone every operation answers "The window {label} is closed." (or the webview's
// sentence) instead of touching freed memory. All operations run on the main thread only; from a
// worker hand the work over with framework::on_main first.
//
// Every window has one webview filling its content area, labelled like the window. Child webviews
// (in-app tabs) are placed over that area at logical-pixel bounds and have labels of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/accelerator.hpp"
#include "platform/result.hpp"

namespace framework {

namespace detail {
struct WindowImpl;
struct WebviewImpl;
}  // namespace detail

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};

// A window's own theme; `system` follows the desktop's.
enum class Theme { system, light, dark };

// A main-frame load: it started, its document (the first answer) was committed, it finished.
enum class LoadEvent { started, committed, finished };

// A main-frame load that failed: not one that another load replaced, nor one the navigation
// filter refused.
struct LoadFailure {
  std::string url;      // the address that failed
  std::string message;  // the engine's sentence ("Could not connect: Connection refused")
  // The address did not answer as a page (network, name or TLS failure), as opposed to an answer
  // the engine would not show (a type it cannot display, a restricted port).
  bool unreachable = true;
};

// What a close request ends in: the window closes, or stays (the handler hid it, say).
enum class CloseAction { close, keep_open };

// A script put into pages at document start, before any script of the page runs.
struct UserScript {
  std::string source;
  bool all_frames = false;  // top frame only by default
  // A script world of its own, by name: it shares the page's document but none of the page's
  // script globals, so page code can neither see nor change what runs there. Empty: the page's
  // own world.
  std::string world;
};

// A drag over a window: it entered, it left, or files were dropped (their local paths).
struct FileDrop {
  enum class Kind { entered, left, dropped } kind = Kind::entered;
  std::vector<std::string> paths;
};

// Logical-pixel rectangle within a window's content area.
struct Bounds {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WebviewOptions {
  std::string url;                        // first page; empty loads nothing
  std::optional<Colour> background;       // painted before and under the page
  std::vector<UserScript> user_scripts;   // in order, after the context's page API scripts
  bool developer_extras = false;          // the inspector
  // A private session: website data of its own, kept in memory only (nothing of the session
  // outlives the webview), with the engine's remaining files in this folder. Such a webview has
  // no access to the application's own pages. None: the shared website data of every webview.
  std::optional<std::string> private_data_dir;
  // Runs in the web process of the first of these (window or webview labels) that is open, as a
  // related view: pages of one site in several windows need not each start an engine process.
  std::vector<std::string> share_process_with;
};

struct WindowOptions {
  std::string title;
  int width = 800, height = 600;               // inner size, logical pixels
  std::optional<int> min_width, min_height;    // both or neither
  std::optional<std::pair<int, int>> position; // else the window manager places it
  bool visible = true;
  bool maximized = false;     // asks the window manager to maximize it when first shown
  bool focused = true;        // take the focus when first shown
  bool accept_focus = true;   // false: never takes the keyboard focus (an overlay)
  bool resizable = true;  // false: the user cannot resize it; set_size still does
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;  // shown on every workspace of the desktop
  // RGBA visual and a clear window; pair with a transparent background. Where no compositing
  // manager runs, the window is shaped to the pixels its page paints.
  bool transparent = false;
  Theme theme = Theme::system;
  std::optional<Colour> background;  // the window's own background colour
  WebviewOptions webview;
};

class Webview {
 public:
  const std::string& label() const;
  // Label of the window that holds this webview.
  const std::string& window_label() const;
  bool alive() const;
  bool is_child() const;

  platform::Status navigate(const std::string& url);
  platform::Status reload();
  // Stops the load under way, if any: the document shown stays.
  platform::Status stop();
  // The address of the page shown now (the engine's current URI: also the address of a page
  // still loading, or of one that failed).
  platform::Result<std::string> url() const;
  // The address of the document the main frame holds now, as the engine committed it: none
  // before a page committed and while the engine's error page stands in for a failed load. A
  // script run now runs in that document.
  platform::Result<std::optional<std::string>> document_url() const;
  // Runs `script` in the page's main world, or in the named script world (see UserScript);
  // `done` gets the script's value as JSON (undefined gives null) or the failure's sentence.
  // `done` runs on the main thread, later.
  void evaluate(const std::string& script, std::function<void(platform::Result<nlohmann::json>)> done,
                const std::string& world = {});
  // The same, with the value as the engine serialises it to JSON text ("null" for undefined), so
  // that a caller can bound the reply before parsing it. When the webview goes away before the
  // script ends, `done` is dropped without being called.
  void evaluate_text(const std::string& script, std::function<void(platform::Result<std::string>)> done,
                     const std::string& world = {});
  platform::Status set_background(Colour colour);

  // Asked before every navigation of the page or one of its frames (link, script, redirect, load);
  // false refuses it.
  void on_navigation(std::function<bool(const std::string& url)> decide);
  // A page asks for a new window (target=_blank, window.open): no window is made; the handler
  // gets the address and returns true to load it in this webview instead.
  void on_new_window(std::function<bool(const std::string& url)> decide);
  // Told when a main-frame load starts, when it commits its document (not the engine's error
  // page), before the document's scripts can reach the application, and when it finishes.
  void on_page_load(std::function<void(const std::string& url, LoadEvent event)> handler);
  // Told when the main frame commits a document (the first answer of a load): its address, none
  // for the engine's error page.
  void on_document(std::function<void(const std::optional<std::string>& url)> handler);
  // Told when a main-frame load fails. True: the handler shows something else (it navigates),
  // so the engine's own error page is not shown.
  void on_load_failed(std::function<bool(const LoadFailure& failure)> handler);

  // Child webviews only: place, show, hide and remove.
  platform::Status set_bounds(Bounds bounds);
  platform::Status show();
  platform::Status hide();
  platform::Status close();

  explicit Webview(std::shared_ptr<detail::WebviewImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::WebviewImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::WebviewImpl> impl_;
};

class Window {
 public:
  const std::string& label() const;
  bool alive() const;

  // The window's own webview (same label as the window).
  platform::Result<Webview> webview() const;
  // Creates a child webview over the content area at `bounds`, with its own user content manager.
  platform::Result<Webview> add_child_webview(const std::string& label, WebviewOptions options, Bounds bounds);
  std::vector<Webview> child_webviews() const;

  platform::Status show();
  platform::Status hide();
  // Shows, unminimises and raises the window, and gives it the keyboard focus.
  platform::Status focus();
  // Closes the window without asking its close handler.
  platform::Status destroy();
  // Asks to close the window as the user's close button does: the close handler decides.
  platform::Status request_close();

  platform::Result<bool> is_visible() const;
  platform::Result<bool> is_focused() const;
  platform::Result<std::string> title() const;
  platform::Status set_title(const std::string& title);
  platform::Status set_size(int width, int height);  // inner size, logical pixels
  platform::Result<std::pair<int, int>> inner_size() const;
  platform::Status set_min_size(int width, int height);
  platform::Status set_position(int x, int y);
  platform::Result<std::pair<int, int>> position() const;
  // The whole window with its frame, in physical pixels.
  platform::Result<std::pair<int, int>> outer_size() const;
  platform::Result<std::pair<int, int>> outer_position() const;
  platform::Status set_always_on_top(bool on);
  // Whether the window is kept above the others now, as the desktop holds it.
  platform::Result<bool> is_always_on_top() const;
  // The window's theme as set, with `system` resolved to what the desktop shows now.
  platform::Result<Theme> theme() const;
  platform::Status set_theme(Theme theme);
  platform::Status set_background(Colour colour);
  // An empty input region: pointer input goes through the window to whatever lies beneath.
  platform::Status set_ignore_cursor_events(bool ignore);
  platform::Result<double> scale_factor() const;

  // Asked when the user (or the window manager) asks to close the window.
  void on_close_requested(std::function<CloseAction()> handler);
  // Told when the window gains (true) or loses (false) the keyboard focus.
  void on_focus_changed(std::function<void(bool focused)> handler);
  // Told of each key pressed in the window before its page gets it, by the desktop's name of the
  // key, letters in lower case ("Escape", "a", "F5"); true takes the key away from the page.
  void on_key_pressed(std::function<bool(const std::string& key)> handler);
  // Key presses in the window, taken before its page or a child webview sees them: a press of
  // one of `keys` (that key with exactly its modifiers, lock keys aside) goes to `handler` with
  // the key's place in the list, and no further. Replaces an earlier set.
  void on_keys(std::vector<Accelerator> keys, std::function<void(std::size_t which)> handler);
  // Takes drags of files over the window's own webview away from the page: the handler is told
  // when one enters or leaves and gets the paths of a drop (links that are not local files are
  // left out). Other drags (text, links) still reach the page.
  void on_file_drop(std::function<void(const FileDrop&)> handler);
  // Told once the window is gone (every handler, in the order they were added).
  void on_destroyed(std::function<void()> handler);

  explicit Window(std::shared_ptr<detail::WindowImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::WindowImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::WindowImpl> impl_;
};

// A monitor's whole geometry in physical pixels and its scale factor.
struct Monitor {
  int x = 0, y = 0;
  int width = 0, height = 0;
  double scale = 1.0;
};

}  // namespace framework
