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

// Drops the window's Connect: one that still waits for its server answers `kConnectDropped` at
// once and changes nothing; one whose switch has begun completes it and leaves the window as the
// person has it.
void drop_connect(std::string_view window);

// Where the page's Connect arrives (the main thread, in the order of the page's calls): from
// here on the window's Connect is this one, and the person's next act on the page drops it. The
// window's earlier Connect is dropped.
commands::Arrived connect_arrived(commands::Services& services, const commands::Caller& caller);
// Runs on a blocking job; nothing changes before the server has answered: it takes a connection
// (`reachable`), then answers a request for the page the console is to open within the answer
// bound, then switches (`arrive`).
commands::Reply connect_command(commands::Call& call);
// The first-run page's person acted (its first touch, Back or an edit of the address while a
// Connect waits): the window's Connect is dropped, and a load that the application started over
// the page stops.
commands::Reply acted_on_page_command(commands::Call& call);

}  // namespace orvane_desktop::console
