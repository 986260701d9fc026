#pragma once
// The tray icon over the desktop's status-notifier tray (libayatana-appindicator3, or
// libappindicator3, loaded at run time). The indicator has no tooltip of its own: the tooltip
// text is shown as the indicator's title. A click on the icon opens its menu where the tray shows
// menus; a tray that only activates the icon (asks it to act, or to show a menu of its own) runs
// the tray's activation. Where only a status-notifier watcher could show it (not on X11), the
// indicator is made only while a watcher runs, so that nothing is made that cannot show.
//
// Trays are kept in a registry by id. All calls belong on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/menu.hpp"
#include "platform/result.hpp"

namespace framework {

// A tray icon image (the context's Icon is a borrowed view of the window icon): encoded image bytes (PNG and the other formats gdk-pixbuf reads), or raw
// RGBA pixels of the given size.
struct TrayIcon {
  std::vector<unsigned char> bytes;
  int width = 0;   // > 0 only for raw RGBA pixels
  int height = 0;

  static TrayIcon encoded(std::vector<unsigned char> bytes) { return TrayIcon{std::move(bytes), 0, 0}; }
  static TrayIcon rgba(std::vector<unsigned char> pixels, int width, int height) {
    return TrayIcon{std::move(pixels), width, height};
  }
};

struct TrayOptions {
  std::string id;
  Menu menu;
  std::string tooltip;
  std::optional<TrayIcon> icon;  // none: a generic application icon of the icon theme
  // Run on the main thread when the tray activates the icon instead of showing its menu.
  std::function<void()> activate;
};

class Tray {
 public:
  // Builds the tray icon and registers it under its id (replacing an older one with that id).
  // Fails with a sentence when the indicator library is missing or the icon cannot be made.
  static platform::Result<Tray> create(TrayOptions options);
  // The registered tray with this id, if any.
  static std::optional<Tray> find(const std::string& id);
  // Removes the tray with this id from the desktop.
  static void remove(const std::string& id);
  // Whether the desktop shows tray icons now, handed to `shown` on the main thread: with a
  // status-notifier watcher on the session bus, whether it has a host registered (where the
  // indicator registers); without one, whether an XEmbed tray owns the screen's
  // "_NET_SYSTEM_TRAY_S{n}" selection (where the indicator shows its fallback icon). Asked off the
  // main thread: the bus may take up to 2 s to answer. A question that cannot be asked is no.
  static void find_host(std::function<void(bool shown)> shown);
  // The same answer, waited for: for a thread that may block, never the main thread.
  static bool host_shown();

  const std::string& id() const;
  platform::Status set_menu(const Menu& menu);
  platform::Status set_tooltip(const std::string& text);
  platform::Status set_icon(const TrayIcon& icon);
  platform::Status set_visible(bool visible);

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace framework
