#pragma once
// Screenshots through the desktop's own services, for a Wayland compositor that lets no
// application copy the screen itself (GNOME, KDE): GNOME Shell's screenshot service where it
// admits this application, else the desktop portal's Screenshot, asked not to be interactive
// (the desktop may still ask the person once). Only screen.cpp and screen_desktop.cpp include it.

#include <string>

#include "platform/result.hpp"
#include "platform/screen.hpp"

namespace platform::screen::desktop {

// The person's own answers, said as such.
inline constexpr const char* kPersonDeclined =
    "the person declined the desktop's question whether this application may take a screenshot";
inline constexpr const char* kPersonRefused =
    "the person has told the desktop not to give this application screenshots (the desktop's privacy settings "
    "can change that)";

// KDE's portal answers "cancelled" without asking anyone when it cannot save the picture where
// it keeps it first, the person's Pictures folder: said when that folder is missing.
inline constexpr const char* kKdeNotSaved =
    "the desktop portal could not take or save the screenshot (KDE saves it in your Pictures folder first, and "
    "that folder must exist)";

// Ok when one of the services is there to ask (the portal is started where it is activatable).
Status available();

// The whole desktop as the service saw it, 8-bit RGBA. `private_folder` receives GNOME Shell's
// file for the moment it is read; the portal's file is removed once read. Blocking. A portal
// that does not answer in time has its request closed, and a picture it saves later is removed.
Result<Image> take(const std::string& private_folder);

// A PNG file as 8-bit RGBA.
Result<Image> read_png(const std::string& path);

}  // namespace platform::screen::desktop
