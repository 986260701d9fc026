#pragma once
// Screen use: the allowance that lets agents capture the screen and drive input, and the steps
// the shell calls.

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace orvane_desktop::screen {

// Registered once at start; no allowance at start.
struct ScreenState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> allowed_until;
};

inline constexpr std::string_view kScreenshotsUnavailable =
    "Screenshots are wired up on macOS only so far.";

// Whether the allowance's deadline lies later than now.
bool allowed(ScreenState& state);

// Withdraws the allowance at once. The overlay window comes with screen use itself.
void stop(ScreenState& state);

}  // namespace orvane_desktop::screen
