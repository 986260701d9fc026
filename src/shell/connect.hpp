#pragma once
// The connection page's `connect`: the typed address or invitation link, checked, probed, and
// handed to the server switch.

#include <string_view>

#include "platform/result.hpp"
#include "src/shell/command_call.hpp"
#include "src/shell/server_switch.hpp"

namespace orvane_desktop::console {

// The switch's state for a command: the hooks' source, else the application's registered
// objects, else what the command surface itself holds.
Authority authority_for(const commands::Services& services, const Shell& hooks);

// Runs on a worker; nothing changes before the server has answered.
platform::Status connect(commands::Services& services, std::string_view window,
                         std::string_view typed);

commands::Reply connect_command(commands::Call& call);

}  // namespace orvane_desktop::console
