#pragma once
// Screenshots through the desktop's own services, for a Wayland compositor that lets no
// application copy the screen itself (GNOME, KDE): GNOME Shell's screenshot service where it
// admits this application, else the desktop portal's Screenshot, asked not to be interactive
// (the desktop may still ask the person once). Only screen.cpp and screen_desktop.cpp include it.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// The whole desktop as the service saw it, 8-bit RGBA. GNOME Shell's file lies in
// private_folder() for the moment it is read, and a folder that is not private refuses the
// capture; the portal's file is removed once read. Blocking. A portal that does not answer in
// time has its request closed, and a picture it saves later is removed.
Result<Image> take();

// A folder of this user's alone for a screenshot file: "app.mirevo.desktop" in the runtime
// folder, else "app.mirevo.desktop-{uid}" in /tmp; made 0700 where it is missing, and judged by
// what is opened there: a folder, no link, owned by this user and closed to others (an own one
// left open to others is closed). Else why not.
Result<std::string> private_folder(const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"));

// The connectors of the monitors that the desktop's display configuration calls primary
// (GNOME's); none where no such service answers.
std::optional<std::vector<std::string>> primary_connectors();

// The monitor's part of a screenshot of the whole desktop (`all` its monitors, `monitor` one of
// them), which shows the desktop's layout (the box around every monitor, placed and sized as the
// compositor lays them out) at one scale, as GNOME and KDE take it: at the layout's own size, or
// enlarged to the largest scale of a monitor. Neighbours' parts meet without a gap or an overlap.
// The whole picture where there is one monitor, or where the layout says nothing usable.
Image part_of(Image whole, const std::vector<Monitor>& all, const Monitor& monitor);

// A PNG file as 8-bit RGBA.
Result<Image> read_png(const std::string& path);

}  // namespace platform::screen::desktop
