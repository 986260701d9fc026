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

// Runs on a blocking job; nothing changes before the server has answered: it takes a connection
// (`reachable`), then answers a request for the page the console is to open within the answer
// bound. The window's earlier Connect that still waits is dropped.
platform::Status connect(commands::Services& services, std::string_view window,
                         std::string_view typed);

// What a dropped Connect answers; the page that dropped it does not show it.
inline constexpr std::string_view kConnectDropped = "Connecting was given up: the page moved on.";

// Drops the window's Connect that still waits for its server: it answers `kConnectDropped` at
// once and changes nothing.
void drop_connect(std::string_view window);

commands::Reply connect_command(commands::Call& call);
// The first-run page's person acted (its first touch, Back or an edit of the address while a
// Connect waits): the window's waiting Connect is dropped, and a load that the application
// started over the page stops.
commands::Reply keep_page_command(commands::Call& call);

}  // namespace orvane_desktop::console
