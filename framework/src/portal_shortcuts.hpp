#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts), for a
// Wayland desktop that offers them (KDE Plasma 5.27). One portal session holds every shortcut of
// the application, and the whole set is bound in one request: the changes made while a request
// is out go together in the next one. The set goes with the session as it is made, where KDE
// Plasma 5.27 binds it (a change there makes a new session), else with BindShortcuts. The desktop
// may ask the person to confirm the keys; nothing waits for that. A request left unanswered two
// minutes is closed, and a session the desktop makes after that is closed too. A portal that
// restarts gets the set again. Main thread; handlers and answers run there.

#include <functional>
#include <string>

#include "framework/shortcuts.hpp"
#include "platform/result.hpp"

namespace framework::portal_shortcuts {

enum class Offer { unknown, yes, no };
// Whether the session bus has a desktop portal with GlobalShortcuts. The first call starts
// asking and answers unknown; `when_known` hears the answer.
Offer offered();
void when_known(std::function<void(bool offered)> then);

// Takes the shortcut at once (`has` is true, its handler is heard once bound) and binds the set;
// `answered` hears the desktop's answer for this shortcut. A refused one is dropped.
void add(const std::string& accelerator, std::function<void(KeyState)> handler, ShortcutAnswer answered);
// Drops the handler at once and binds the set without it; fails only when it was not added.
platform::Status remove(const std::string& accelerator);
bool has(const std::string& accelerator);

// "CmdOrCtrl+Shift+O" as the portal's trigger text (the XDG shortcuts form, "CTRL+SHIFT+o").
std::string trigger(const std::string& accelerator);

}  // namespace framework::portal_shortcuts
