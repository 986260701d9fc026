#pragma once
// The console's own page commands: the desktop state in one call, the look, the companion, the
// pinned agents, the console window's preferences, the badge, notifications and navigation.
// Each change is one settings update, then the windows and the tray are brought into line
// through the start-up code's hooks (`Shell`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "src/shell/command_call.hpp"
#include "src/settings/pinned.hpp"

namespace orvane_desktop::console {

inline constexpr std::string_view kNotAPosition = "A position is two finite numbers.";
inline constexpr std::string_view kAgentFace = "That agent cannot be glimmet's face.";
inline constexpr std::string_view kOwnFace =
    "A face of your own needs a name of up to 64 characters.";
inline constexpr std::string_view kLaunchAtLogin = "Cannot change whether Mirevo opens at login: ";

// The console window's preferences as the page reads and sets them.
struct WindowView {
  bool keep_running = true;
  bool badge = true;
  bool launch_at_login = false;
};
// All three keys required booleans (others ignored, none repeated), or an array of three.
platform::Result<WindowView> read_window_view(const platform::json::Node& node);
platform::json::Ordered to_json(const WindowView& view);
// The command surface's reader: the view as its JSON object.
platform::Result<platform::json::Value> window_view_arg(const platform::json::Node& node);

// Not finite: 1.0; otherwise clamped to 0.6 … 1.6.
double ruled_size(double size);

// Saves the list as the pinned agents and rebuilds the tray menu; the saved list.
platform::Result<std::vector<pinned::PinnedAgent>> save_pinned(
    commands::Services& services, const std::vector<pinned::PinnedAgent>& agents);

// The rows of the command surface.
commands::Reply desktop_state(commands::Call& call);
commands::Reply set_appearance(commands::Call& call);
commands::Reply set_glimmet(commands::Call& call);
commands::Reply resize_glimmet(commands::Call& call);
commands::Reply save_glimmet_position(commands::Call& call);
commands::Reply glimmet_menu(commands::Call& call);
commands::Reply pin_agent(commands::Call& call);
commands::Reply unpin_agent(commands::Call& call);
commands::Reply set_window_preferences(commands::Call& call);
commands::Reply set_badge(commands::Call& call);
commands::Reply notify(commands::Call& call);
commands::Reply open_in_console(commands::Call& call);
commands::Reply change_server_command(commands::Call& call);

}  // namespace orvane_desktop::console
