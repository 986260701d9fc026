#pragma once
// Inside the framework: tying a GTK window to the window-state store.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "framework/window_state.hpp"

namespace framework {

// Restores the saved state of `label` on `window` (call before showing it) and saves the
// window's changes from then on (shortly after each change, and when it is hidden or destroyed).
// Does nothing for windows whose state is not kept. The store must be shared: the window keeps
// it alive.
void attach_window_state(const std::shared_ptr<WindowStateStore>& store, const std::string& label, GtkWindow* window);

}  // namespace framework
