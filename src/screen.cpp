#include "src/screen.hpp"

namespace orvane_desktop::screen {

bool allowed(ScreenState& state) {
  std::lock_guard lock(state.mutex);
  return state.allowed_until && *state.allowed_until > std::chrono::steady_clock::now();
}

void stop(ScreenState& state) {
  std::lock_guard lock(state.mutex);
  state.allowed_until.reset();
}

}  // namespace orvane_desktop::screen
