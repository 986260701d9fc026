#pragma once
// Inside the framework: turning a Menu into GTK widgets.

#include <gtk/gtk.h>

#include "framework/menu.hpp"

namespace framework {

struct MenuAccess {
  // A new GtkMenu (floating reference) showing `menu`; its items stay tied to their handles.
  static GtkWidget* build(const Menu& menu);
  // The same with submenus sharing one accel group.
  static GtkWidget* build_shell(const Menu& menu, GtkAccelGroup* group);
};

// Pops `menu` up at the pointer; `over` (may be null) is the window it belongs to.
platform::Status popup_menu_over(const Menu& menu, GtkWindow* over);

}  // namespace framework
