#pragma once
// What a capture of GNOME's primary monitor is held against: that monitor's part of GNOME's own
// screenshot of the whole desktop, reduced as every capture is. The part of a monitor is its place
// in GNOME's layout (pixels in the default layout, its size over its scale in the logical one) on
// GNOME's picture of the box around every monitor (which the logical layout enlarges to the
// largest scale).

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "platform/screen.hpp"
#include "platform/src/screen_desktop.hpp"
#include "src/local_work/screen.hpp"
#include "support/desktop_session.hpp"

namespace test_support::gnome {

namespace ps = platform::screen;
using Arrangement = std::vector<DesktopSession::GnomeMonitor>;

// One monitor in GNOME's layout: its place and size there, and its own pixels.
struct Placed {
  long x = 0, y = 0, width = 0, height = 0;
  std::uint32_t pixels_w = 0, pixels_h = 0;
  bool primary = false;
};

inline std::vector<Placed> placed(const Arrangement& arranged, bool logical) {
  std::vector<Placed> out;
  for (const auto& m : arranged) {
    unsigned w = 0, h = 0;
    if (std::sscanf(m.mode.c_str(), "%ux%u", &w, &h) != 2) continue;
    const long lw = logical ? std::lround(w / m.scale) : w, lh = logical ? std::lround(h / m.scale) : h;
    out.push_back({m.x, m.y, lw, lh, w, h, m.primary});
  }
  return out;
}

inline Placed primary(const Arrangement& arranged, bool logical) {
  for (const auto& p : placed(arranged, logical))
    if (p.primary) return p;
  return {};
}

// Once a client of the compositor sees every output where it was put, with its own pixels.
inline bool outputs_seen(const Arrangement& arranged, bool logical) {
  auto monitors = ps::monitors();
  const auto all = placed(arranged, logical);
  if (!monitors || monitors->size() != all.size()) return false;
  for (const auto& p : all) {
    bool seen = false;
    for (const auto& m : *monitors) seen = seen || (m.x == p.x && m.y == p.y && m.width == p.pixels_w && m.height == p.pixels_h);
    if (!seen) return false;
  }
  return true;
}

inline ps::Image part(const ps::Image& whole, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  ps::Image out{w, h, {}};
  for (std::uint32_t row = y; row < y + h && row < whole.height; ++row) {
    const auto* from = whole.rgba.data() + (static_cast<std::size_t>(row) * whole.width + x) * 4;
    out.rgba.insert(out.rgba.end(), from, from + static_cast<std::size_t>(w) * 4);
  }
  return out;
}

// The primary monitor's part of GNOME's picture of the whole desktop, at the picture's scale.
inline ps::Image primary_part(const ps::Image& whole, const Arrangement& arranged, bool logical) {
  const auto all = placed(arranged, logical);
  long x0 = LONG_MAX, y0 = LONG_MAX, x1 = LONG_MIN, y1 = LONG_MIN;
  for (const auto& p : all) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x + p.width), y1 = std::max(y1, p.y + p.height);
  }
  const Placed want = primary(arranged, logical);
  const double fx = static_cast<double>(whole.width) / static_cast<double>(x1 - x0);
  const double fy = static_cast<double>(whole.height) / static_cast<double>(y1 - y0);
  auto left = static_cast<std::uint32_t>(std::lround((want.x - x0) * fx));
  auto top = static_cast<std::uint32_t>(std::lround((want.y - y0) * fy));
  auto right = static_cast<std::uint32_t>(std::lround((want.x + want.width - x0) * fx));
  auto bottom = static_cast<std::uint32_t>(std::lround((want.y + want.height - y0) * fy));
  return part(whole, left, top, right - left, bottom - top);
}

// A PNG's pixels, read through a scratch file.
inline std::optional<ps::Image> png_pixels(const std::string& png, const std::filesystem::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << png;
  auto image = ps::desktop::read_png(scratch.string());
  if (!image) return std::nullopt;
  return *image;
}

// The picture of a capture's answer, {"data": base64 PNG, …}.
inline std::optional<ps::Image> picture_of(const std::string& base64, const std::filesystem::path& scratch) {
  auto png = platform::codec::base64_decode(base64);
  if (!png) return std::nullopt;
  return png_pixels(*png, scratch);
}

// How many pixels differ; every one where the sizes differ.
inline std::size_t differing(const ps::Image& a, const ps::Image& b) {
  if (a.width != b.width || a.height != b.height) return static_cast<std::size_t>(-1);
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) n += std::memcmp(&a.rgba[i], &b.rgba[i], 4) != 0;
  return n;
}

// How far captures are from the primary monitor's part of GNOME's screenshot. Nothing else
// stands still on GNOME's screen for sure (its clock, say): each capture is held against that part
// of the screenshot taken just before it and of the one just after, up to `tries` captures until
// one matches.
struct Likeness {
  std::size_t apart = static_cast<std::size_t>(-1);  // pixels, in the nearest pair
  std::string sizes;                                 // what was held against what, for a failure
  std::string error;                                 // a capture or a screenshot that failed
};
inline Likeness held_against_gnome(const std::function<std::expected<ps::Image, std::string>()>& capture,
                                   const Arrangement& arranged, bool logical, int tries = 3) {
  Likeness out;
  for (int attempt = 0; attempt < tries && out.apart != 0; ++attempt) {
    auto before = ps::desktop::take();
    auto got = before ? capture() : std::unexpected("GNOME's screenshot: " + before.error());
    auto after = got ? ps::desktop::take() : std::unexpected(got.error());
    if (!after) {
      out.error = after.error();
      return out;
    }
    for (const auto* whole : {&*before, &*after}) {
      auto expected = ps::scale_to_fit(primary_part(*whole, arranged, logical), orvane_desktop::screen::kShotMaxWidth,
                                       orvane_desktop::screen::kShotMaxHeight);
      out.apart = std::min(out.apart, differing(*got, expected));
      out.sizes = std::to_string(got->width) + "x" + std::to_string(got->height) + " for " +
                  std::to_string(expected.width) + "x" + std::to_string(expected.height) + " of GNOME's " +
                  std::to_string(whole->width) + "x" + std::to_string(whole->height);
    }
  }
  return out;
}

}  // namespace test_support::gnome
