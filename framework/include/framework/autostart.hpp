#pragma once
// Launch at login through the XDG autostart folder: an entry named for the application in
// $XDG_CONFIG_HOME/autostart starts this program when the user logs in.

#include <filesystem>

#include "platform/result.hpp"

namespace framework {

std::filesystem::path autostart_entry_path();
// True when the entry exists and is not switched off (Hidden, X-GNOME-Autostart-enabled=false).
platform::Result<bool> launch_at_login_enabled();
// Writes the entry for the running program (replacing an older one).
platform::Status enable_launch_at_login();
// Removes the entry; nothing to remove is fine.
platform::Status disable_launch_at_login();

}  // namespace framework
