#pragma once
// The last step of a switch or a resume, once its work under the device link's transition lock is
// done: the windows are claimed, the lock is let go while the page loads (however slow, it holds
// up no linking or switching) and taken again once the page is shown.

#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/device/device.hpp"
#include "src/shell/server_switch.hpp"

namespace orvane_desktop::console {

struct Navigated {
  // The window holds the page (or whatever took its place); false: it was left as the person has
  // it.
  bool shown = false;
  // A later switch or resume claimed the windows meanwhile: the windows and the companions are
  // its own.
  bool overtaken = false;
};

// Sends `window` to `page` with `hooks.navigate`, given up when `dropped` says so or a later claim
// comes. `transition` is held on entry (when there is a device) and again on a successful return;
// a failed navigation returns without it.
platform::Result<Navigated> navigate_claimed(const Shell& hooks, std::string_view window, const Url& page,
                                             device::Device* device,
                                             std::optional<device::TransitionGuard>& transition,
                                             const Overtaken& dropped = {});

}  // namespace orvane_desktop::console
