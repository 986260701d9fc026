#pragma once
// System-wide keyboard shortcuts. In a Wayland session whose desktop portal offers
// GlobalShortcuts (KDE Plasma), they are bound there, and the desktop may ask the person to
// confirm them. Otherwise on X11 each accelerator is grabbed on the root window (also with NumLock
// and CapsLock on, so that those do not break it); the handler hears every press and every
// release. On Wayland without the portal, or without an X11 display, registration fails with a
// sentence.
// shortcut_reach tells where the registered ones are heard.
// All calls belong on the main thread; handlers run there.

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace framework {

enum class KeyState { pressed, released };

// Where registered shortcuts are heard: on the whole desktop (an X11 session), only while one of
// the application's own windows has the focus (key grabs on the Xwayland of a Wayland session,
// which hears keys only for its own windows), or nowhere (the application is a Wayland client).
enum class ShortcutReach { desktop, own_windows, none };
ShortcutReach shortcut_reach();

// Whether a registration's reason says the combination is held already (by another application,
// or by another of our registrations).
bool shortcut_taken(const std::string& reason);

// Grabs `accelerator` ("CmdOrCtrl+Shift+O"). Fails with the reason as a sentence (callers put
// the accelerator in front) when the text is not an accelerator, the combination is taken (by
// us or by another application) or there is no X11.
platform::Status register_global_shortcut(const std::string& accelerator,
                                          std::function<void(KeyState)> handler);
// Releases the grab and drops the handler. Fails when it was not registered.
platform::Status unregister_global_shortcut(const std::string& accelerator);
bool global_shortcut_registered(const std::string& accelerator);

}  // namespace framework
