#pragma once
// The desktop's colour theme: the desktop portal's "color-scheme" setting (1 prefers dark, 2
// light), and where it has no preference (0) or does not answer, GTK's settings (the dark-theme
// preference or a theme whose name marks it dark). Main thread. Windows follow it as it changes
// (App::on_desktop_theme_changed).

#include <functional>

namespace framework {

enum class DesktopTheme { light, dark };

// Asks the portal without blocking; `done` runs on the main thread.
void query_desktop_theme(std::function<void(DesktopTheme)> done);

// The same answer, waiting at most a second for the portal.
DesktopTheme desktop_theme();

}  // namespace framework
