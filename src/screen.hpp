#pragma once
// Screen use: the allowance that lets agents capture the screen and drive input, and the steps
// the shell calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/screen.hpp"
#include "src/local_work.hpp"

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

// Allows screen use until the deadline, replacing any earlier one.
void set_allowed(ScreenState& state, std::chrono::steady_clock::time_point deadline);

// Withdraws the allowance at once. The overlay window comes with screen use itself.
void stop(ScreenState& state);

// Screenshots are reduced to fit within this size.
inline constexpr std::uint32_t kShotMaxWidth = 1600;
inline constexpr std::uint32_t kShotMaxHeight = 1000;

// The monitor to capture: the first that says it is primary, else the first one.
std::optional<std::size_t> pick_monitor(const std::vector<platform::screen::Monitor>& monitors);

// The primary monitor as {"data": base64 PNG, "width", "height", "platform": "linux"}; the PNG
// fits within kShotMaxWidth x kShotMaxHeight, width and height are the monitor's own. Blocking.
std::expected<nlohmann::json, local_work::Refusal> capture();

}  // namespace orvane_desktop::screen
