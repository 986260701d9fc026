#include "src/screen.hpp"

namespace orvane_desktop::screen {

void stop(ScreenState& state) {
  std::lock_guard lock(state.mutex);
  state.allowed_until.reset();
}

}  // namespace orvane_desktop::screen
