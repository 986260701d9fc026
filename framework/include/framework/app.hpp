#pragma once
// framework::App: the GTK application, its windows, its managed state and its main loop.
//
//   auto context = framework::build_context_on_thread([] { return config::build_context(...); });
//   framework::App app(context);
//   app.manage(std::make_shared<MyState>());
//   app.on_second_launch([](framework::App& app, const framework::Launch& l) { ... });
//   app.on_ready([](framework::App& app) -> platform::Status { ...create windows...; return {}; });
//   return app.run(argc, argv);
//
// Single instance: the application owns its identifier's name on the session bus. A second launch
// hands its arguments (deep links included) and working directory to the running instance, which
// gives them to the second-launch handler, and then exits with status 0. Without a session bus the
// application runs on its own.
//
// The application keeps running until exit() is called, also when no window is left (a tray or a
// hidden console window keeps it useful).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/bridge.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "framework/window.hpp"
#include "platform/result.hpp"

namespace framework {

class Acl;

// A launch of the program: its arguments after the program name and its working directory.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// Name of the website-data folder that every webview shares, inside the local data directory.
inline constexpr std::string_view webview_data_folder = "console-webview";

class App {
 public:
  explicit App(std::shared_ptr<const Context> context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- before run() ---
  // The set-up step: runs once on the main thread when the loop is ready. A failure ends start-up
  // with "Failed to setup app: {error}" on standard error and exit status 1.
  void on_ready(std::function<platform::Status(App&)> setup);
  // Runs on the main thread for every later launch of the program while this one runs, after
  // the launch's links (deep_link.hpp) went to the deep-link handler.
  void on_second_launch(std::function<void(App&, const Launch&)> handler);
  // Runs the application until exit(); returns the exit status. In a second launch it forwards the
  // arguments to the running instance and returns 0.
  int run(int argc, char** argv);

  // --- managed state: one object per type, registered once, fetched by type from any thread ---
  // Keeps the first object registered for T; returns false when one was already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The object registered for T, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // --- windows and webviews (main thread) ---
  // Creates a window with its webview. The label must be new among windows and webviews. The
  // first window or webview also sets up the shared website data in the local data directory and
  // fails with the path service's sentence when that directory cannot be named.
  platform::Result<Window> create_window(const std::string& label, WindowOptions options);
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;  // in creation order
  std::optional<Webview> webview(std::string_view label) const;
  std::vector<Webview> webviews() const;
  // The primary monitor (the first one when none is marked primary); nothing without a display.
  platform::Result<std::optional<Monitor>> primary_monitor() const;
  // Every monitor of the display, in the display's order.
  platform::Result<std::vector<Monitor>> monitors() const;
  // The mouse pointer on the desktop, in physical pixels.
  platform::Result<std::pair<int, int>> cursor_position() const;

  // Runs on the main thread whenever the desktop's colour scheme changes (the portal's
  // "color-scheme", or GTK's own theme where the portal has no preference); windows of no theme
  // of their own have followed it already.
  void on_desktop_theme_changed(std::function<void()> listener);

  // --- the application ---
  const Context& context() const;
  // The per-user directories of the context's identifier.
  const Paths& paths() const;
  // The first launch's own arguments (after the program name) and working directory.
  const Launch& launch() const;
  // Ends the main loop; run() returns `status`. Safe from any thread.
  void exit(int status);

  // --- the page bridge (bridge.hpp) ---
  // The authority that judges every page call. Until one is set every call is refused.
  void set_acl(std::shared_ptr<Acl> acl);
  std::shared_ptr<Acl> acl() const;
  // The handler of application commands (keys without ":").
  void on_invoke(InvokeHandler handler);
  // Sends an event to every listener of `event` in every webview. Safe from any thread. The
  // payload's objects keep the order their keys were written in. Refused when the payload
  // cannot be written as JSON.
  platform::Status emit(const std::string& event, const nlohmann::ordered_json& payload);
  // The same for the webview labelled `label` only (main thread); a label of no webview is refused.
  platform::Status emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// Runs `fn` on the main thread: at once when called there, else from the main loop soon after.
void on_main(std::function<void()> fn);
// Whether the caller is the main thread (the one that owns the main loop).
bool is_main_thread();

}  // namespace framework
