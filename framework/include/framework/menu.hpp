#pragma once
// Menus with string ids. A MenuItem is a shared handle to one item's state; the same handle may
// be placed in several menus (the tray menu, the same menu popped up over a window, a menu built
// again later), and every change to it reaches every place where it is shown.
//
// Every chosen id goes to the one handler set with set_menu_handler, on the main thread.
// Changing a check mark from code fires no event. All calls belong on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace framework {

class Window;

class MenuItem {
 public:
  // A plain item. `accelerator` is shown beside the label ("CmdOrCtrl+N"); a text that is not an
  // accelerator is refused with the reason.
  static platform::Result<MenuItem> item(std::string id, std::string label,
                                         std::optional<std::string> accelerator = std::nullopt,
                                         bool enabled = true);
  // A check item; choosing it toggles its mark before the handler is told.
  static platform::Result<MenuItem> check(std::string id, std::string label, bool checked,
                                          std::optional<std::string> accelerator = std::nullopt,
                                          bool enabled = true);

  const std::string& id() const;
  std::string label() const;
  bool is_check() const;
  bool checked() const;
  bool enabled() const;
  std::optional<std::string> accelerator() const;

  void set_label(std::string label);
  void set_enabled(bool enabled);
  void set_checked(bool checked);  // no menu event
  platform::Status set_accelerator(std::optional<std::string> accelerator);

  struct State;

 private:
  explicit MenuItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend class Menu;
};

// A menu's layout: items, separators, submenus and the predefined quit item.
class Menu {
 public:
  Menu& add(const MenuItem& item);
  Menu& separator();
  Menu& submenu(std::string label, Menu menu, bool enabled = true);
  // The predefined quit item: it ends the application and sends no menu event.
  Menu& quit(std::string label);

  bool empty() const { return entries_.empty(); }

  // Pops the menu up at the pointer over the window under it (or the focused window).
  platform::Status popup_at_pointer() const;
  // Pops the menu up at the pointer over `window`.
  platform::Status popup_at_pointer(const Window& window) const;

  struct Entry;

 private:
  std::vector<std::shared_ptr<const Entry>> entries_;
  friend struct MenuAccess;
};

// The one application-wide handler of chosen menu ids (replaces the previous one).
void set_menu_handler(std::function<void(const std::string& id)> handler);

}  // namespace framework
