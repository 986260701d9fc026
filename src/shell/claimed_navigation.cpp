#include "src/shell/claimed_navigation.hpp"

namespace orvane_desktop::console {

platform::Result<Navigated> navigate_claimed(const Shell& hooks, std::string_view window, const Url& page,
                                             device::Device* device,
                                             std::optional<device::TransitionGuard>& transition,
                                             const Overtaken& dropped) {
  if (!hooks.navigate) return platform::fail(std::string(kNotWired));
  // From here on a later switch may begin; it has the last word over the window.
  const std::uint64_t claim = claim_windows();
  transition.reset();
  auto overtaken = [&] { return (dropped && dropped()) || windows_claimed_since(claim); };
  ORVANE_TRY(auto shown, hooks.navigate(window, page, overtaken));
  // What follows the page (the windows, the companions) is done under the lock again.
  if (device) transition.emplace(device::transition_blocking(*device));
  return Navigated{shown, windows_claimed_since(claim)};
}

}  // namespace orvane_desktop::console
