#include "src/screen.hpp"

#include <nlohmann/json.hpp>

#include "platform/codec.hpp"

namespace orvane_desktop::screen {

bool allowed(ScreenState& state) {
  std::lock_guard lock(state.mutex);
  return state.allowed_until && *state.allowed_until > std::chrono::steady_clock::now();
}

void set_allowed(ScreenState& state, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(state.mutex);
  state.allowed_until = deadline;
}

void stop(ScreenState& state) {
  std::lock_guard lock(state.mutex);
  state.allowed_until.reset();
}

std::optional<std::size_t> pick_monitor(const std::vector<platform::screen::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary.value_or(false)) return i;
  }
  return 0;
}

std::expected<nlohmann::json, local_work::Refusal> capture() {
  using local_work::Refusal;
  auto failed = [](const std::string& e) {
    return std::unexpected(Refusal::make("io", "The screen could not be captured: " + e + "."));
  };
  auto monitors = platform::screen::monitors();
  if (!monitors) return failed(monitors.error());
  auto index = pick_monitor(*monitors);
  if (!index) return std::unexpected(Refusal::make("io", "This computer has no screen to capture."));
  const auto& monitor = (*monitors)[*index];
  auto image = platform::screen::capture(monitor);
  if (!image) return failed(image.error());
  std::uint32_t width = monitor.width ? monitor.width : image->width;
  std::uint32_t height = monitor.height ? monitor.height : image->height;
  auto shot = platform::screen::scale_to_fit(std::move(*image), kShotMaxWidth, kShotMaxHeight);
  auto png = platform::screen::encode_png(shot);
  if (!png) return std::unexpected(Refusal::make("io", "The screenshot could not be encoded: " + png.error()));
  nlohmann::json answer = {{"data", platform::codec::base64_encode(*png)},
                           {"width", width},
                           {"height", height},
                           {"platform", "linux"}};
  return answer;
}

}  // namespace orvane_desktop::screen
