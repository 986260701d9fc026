#pragma once
// The self-update service: where updates would come from (the configuration's endpoints) and the
// key that would check them. This build does not update itself: the service is registered with
// the application at start-up and nothing fetches, checks or installs anything through it; the
// tray's update check only tells the person where to download a new installer.

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace framework {

class App;

struct Updater {
  std::vector<std::string> endpoints;
  std::string public_key;
};

// Registers the service, taken from the context's configuration, as the application's managed
// state (the first registration stays).
platform::Status register_updater(App& app);

}  // namespace framework
