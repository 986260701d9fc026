#pragma once
// The companion windows (the glimmet and the quick-ask panel) that follow the console's server.

#include "platform/url.hpp"

namespace framework {
class App;
}
namespace orvane_desktop::settings {
struct Settings;
}

namespace orvane_desktop::companions {

// Starts the companion windows for the server with the saved settings. The companion windows
// come with their own module; until then there is nothing to start.
void start(framework::App& app, const platform::url::Url& server, const settings::Settings& settings);

}  // namespace orvane_desktop::companions
