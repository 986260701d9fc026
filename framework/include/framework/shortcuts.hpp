#pragma once
// System-wide keyboard shortcuts. In a Wayland session whose desktop portal offers
// GlobalShortcuts (KDE Plasma), they are bound there, and the desktop may ask the person to
// confirm them: the answer comes later, and nothing waits for it. Otherwise on X11 each
// accelerator is grabbed on the root window (also with NumLock and CapsLock on, so that those do
// not break it), answered at once; the handler hears every press and every release. On Wayland
// without the portal, or without an X11 display, registration fails with a sentence.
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
// In a Wayland session the portal is asked at the first call; until it answers, the reach is
// told without it.
enum class ShortcutReach { desktop, own_windows, none };
ShortcutReach shortcut_reach();

// Whether a registration's reason says the combination is held already (by another application,
// or by another of our registrations).
bool shortcut_taken(const std::string& reason);

// Hears whether a registration holds, once: ok, or the reason as a sentence (callers put the
// accelerator in front).
using ShortcutAnswer = std::function<void(platform::Status)>;

// Takes `accelerator` ("CmdOrCtrl+Shift+O") for `handler`. `answered` runs at once where the
// answer is known at once (X11), else on a later turn of the main loop when the desktop answers;
// registrations made in one turn go to the desktop together. It fails when the text is not an
// accelerator, the combination is taken (by us or by another application), the desktop refused
// it, or there is no X11. Until a failure, the shortcut counts as registered.
void register_global_shortcut(const std::string& accelerator, std::function<void(KeyState)> handler,
                              ShortcutAnswer answered);
// Releases the grab and drops the handler at once. Fails when it was not registered.
platform::Status unregister_global_shortcut(const std::string& accelerator);
bool global_shortcut_registered(const std::string& accelerator);

}  // namespace framework
