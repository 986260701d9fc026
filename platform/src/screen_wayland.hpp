#pragma once
// The Wayland half of platform/screen; only screen.cpp and screen_wayland.cpp include it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/screen.hpp"

namespace platform::screen::wayland {

// The compositor's outputs, and whether it lets applications copy them (wlr-screencopy).
struct Outputs {
  std::vector<Monitor> monitors;
  bool screencopy = false;
};

// None when this is no Wayland session (WAYLAND_DISPLAY unset, or nothing answers on it); else
// the outputs, or why they cannot be listed.
std::optional<Result<Outputs>> outputs();

// Where an output lies in the compositor's layout and the size it takes there (`m` has its
// upright pixels): as xdg-output tells (`layout_place`, `layout_size`), else at wl_output's
// `place`, its pixels over its whole `scale`.
void lay_out(Monitor& m, std::pair<std::int32_t, std::int32_t> place, std::int32_t scale,
             const std::optional<std::pair<std::int32_t, std::int32_t>>& layout_place,
             const std::optional<std::pair<std::int32_t, std::int32_t>>& layout_size);

// The output of that global name, upright, as 8-bit RGBA.
Result<Image> capture(std::uint32_t output);

// wl_output transforms: how the compositor turns the picture into the output's buffer.
enum class Transform : std::int32_t {
  normal = 0, rotate_90, rotate_180, rotate_270, flipped, flipped_90, flipped_180, flipped_270
};

// A buffer of 32-bit pixels with the byte offsets of red, green and blue in each.
struct Pixels {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  int r = 2, g = 1, b = 0;
  bool y_inverted = false;
};

// The buffer as seen on the output: rows flipped when inverted, then turned by the transform.
// Opaque RGBA.
Image upright(const Pixels& pixels, Transform transform);

}  // namespace platform::screen::wayland
