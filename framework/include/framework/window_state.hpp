#pragma once
// Window-state persistence: size, position, maximised, decorations and full-screen state of
// every window but "glimmet", "quick-ask" and the "quick-ask-…" panels, kept in
// ".window-state.json" in the application's configuration folder. Visibility is not kept.
//
// The store is plain data; framework windows attach to it (see window_state_gtk.hpp inside
// framework/src), which restores a window's saved state and saves its changes.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace framework {

class App;

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool decorations = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

// False for the windows whose state is not kept.
bool window_state_kept_for(std::string_view label);

class WindowStateStore {
 public:
  // $XDG_CONFIG_HOME/app.mirevo.desktop/.window-state.json
  static std::filesystem::path default_path();

  // Reads the file; a missing or unreadable file gives an empty store (a broken file is
  // replaced at the next save).
  explicit WindowStateStore(std::filesystem::path path = default_path());

  std::optional<WindowGeometry> get(const std::string& label) const;
  void put(const std::string& label, const WindowGeometry& geometry);  // ignored for windows not kept
  platform::Status save() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, WindowGeometry> windows_;
};

// Keeps the state of every window the application makes from now on in ".window-state.json"
// of its configuration folder (windows not kept excepted). Fails when that folder is unknown.
platform::Status register_window_state(App& app);

}  // namespace framework
