#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), for a
// Wayland desktop that offers them (KDE Plasma 5.27). One portal session holds every shortcut of
// the application; each change binds the whole set again. The desktop may ask the person to
// confirm the keys. Main thread; handlers run there.

#include <functional>
#include <string>

#include "framework/shortcuts.hpp"
#include "platform/result.hpp"

namespace framework::portal_shortcuts {

// Whether the session bus has a desktop portal with GlobalShortcuts. Asked once.
bool offered();

platform::Status add(const std::string& accelerator, std::function<void(KeyState)> handler);
platform::Status remove(const std::string& accelerator);
bool has(const std::string& accelerator);

// "CmdOrCtrl+Shift+O" as the portal's trigger text (the XDG shortcuts form, "CTRL+SHIFT+o").
std::string trigger(const std::string& accelerator);

}  // namespace framework::portal_shortcuts
