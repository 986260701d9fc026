#include "e2e/screen_samples.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/root_window.hpp"

namespace orvane_e2e {

bool near_black(Rgb p) { return p.r < 40 && p.g < 40 && p.b < 40; }

namespace {

// Where p lies along the segment painted–beneath in RGB space (0: painted, 1: beneath), and how
// far from it.
struct OnSegment {
  double t = 0, distance = 0;
};

OnSegment on_segment(Rgb p, Rgb painted, Rgb beneath) {
  const double ax = painted.r, ay = painted.g, az = painted.b;
  const double dx = beneath.r - ax, dy = beneath.g - ay, dz = beneath.b - az;
  const double px = p.r - ax, py = p.g - ay, pz = p.b - az;
  const double length = dx * dx + dy * dy + dz * dz;
  double t = length > 0 ? (px * dx + py * dy + pz * dz) / length : 0;
  t = std::min(1.0, std::max(0.0, t));
  const double ex = px - t * dx, ey = py - t * dy, ez = pz - t * dz;
  return {t, std::sqrt(ex * ex + ey * ey + ez * ez)};
}

}  // namespace

bool painted_or_beneath(Rgb p, Rgb painted, Rgb beneath) { return on_segment(p, painted, beneath).distance <= 48; }

bool mostly_painted(Rgb p, Rgb painted, Rgb beneath) {
  const OnSegment s = on_segment(p, painted, beneath);
  return s.distance <= 48 && s.t < 0.5;
}

void paint_root(Rgb colour) {
  test_support::paint_root((static_cast<std::uint32_t>(colour.r) << 16) | (colour.g << 8) | colour.b);
}

struct ScreenSampler::State {
  Rgb painted, beneath;
  mutable std::mutex m;
  std::string phase;
  int x = 0, y = 0, width = 0, height = 0;
  std::map<std::string, Worst> worst;
  // The sample with the most black and foreign pixels together (among equals, the widest spread of
  // the painted colour): its count, spread, width and pixels.
  struct Image {
    int faults = 0;
    int spread = 0;
    int width = 0;
    std::vector<Rgb> pixels;
  };
  std::map<std::string, Image> worst_image;
  std::atomic<bool> stop{false};
  std::thread thread;

  void run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      next += std::chrono::milliseconds(50);
      std::string now;
      int sx, sy, sw, sh;
      {
        std::lock_guard lock(m);
        now = phase;
        sx = x, sy = y, sw = width, sh = height;
      }
      if (!now.empty() && sw > 0 && sh > 0) sample(now, sx, sy, sw, sh);
      std::this_thread::sleep_until(next);
    }
  }

  void sample(const std::string& now, int sx, int sy, int sw, int sh) {
    const auto read = test_support::root_pixels(sx, sy, sw, sh);
    if (read.empty()) return;
    std::vector<Rgb> pixels;
    pixels.reserve(read.size());
    int black = 0, foreign = 0;
    int left = sw, right = -1, top = sh, bottom = -1;  // of the mostly painted pixels
    for (std::size_t i = 0; i < read.size(); ++i) {
      const std::uint32_t v = read[i];
      const Rgb p{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      pixels.push_back(p);
      if (near_black(p)) ++black;
      else if (!painted_or_beneath(p, painted, beneath)) ++foreign;
      else if (mostly_painted(p, painted, beneath)) {
        const int col = static_cast<int>(i) % sw, row = static_cast<int>(i) / sw;
        left = std::min(left, col), right = std::max(right, col), top = std::min(top, row), bottom = std::max(bottom, row);
      }
    }
    const int spread = right < 0 ? 0 : std::max(right - left + 1, bottom - top + 1);
    std::lock_guard lock(m);
    if (now != phase) return;  // the phase changed while this one was taken
    Worst& w = worst[now];
    ++w.samples;
    if (black || foreign) ++w.faulty;
    w.black = std::max(w.black, black);
    w.foreign = std::max(w.foreign, foreign);
    w.spread = std::max(w.spread, spread);
    auto kept = worst_image.find(now);
    if (kept == worst_image.end() || black + foreign > kept->second.faults ||
        (black + foreign == kept->second.faults && spread > kept->second.spread))
      worst_image[now] = Image{black + foreign, spread, sw, std::move(pixels)};
  }
};

ScreenSampler::ScreenSampler(Rgb painted, Rgb beneath) : state_(std::make_shared<State>()) {
  state_->painted = painted;
  state_->beneath = beneath;
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

ScreenSampler::~ScreenSampler() {
  state_->stop = true;
  state_->thread.join();
}

void ScreenSampler::watch(const std::string& phase, int x, int y, int width, int height) {
  std::lock_guard lock(state_->m);
  state_->phase = phase;
  state_->x = x, state_->y = y, state_->width = width, state_->height = height;
}

ScreenSampler::Worst ScreenSampler::worst(const std::string& phase) const {
  std::lock_guard lock(state_->m);
  auto it = state_->worst.find(phase);
  return it == state_->worst.end() ? Worst{} : it->second;
}

void ScreenSampler::save_worst(const std::string& phase, const std::filesystem::path& png) const {
  std::lock_guard lock(state_->m);
  auto it = state_->worst_image.find(phase);
  if (it == state_->worst_image.end() || it->second.width <= 0) return;
  const int width = it->second.width;
  const auto& pixels = it->second.pixels;
  const std::filesystem::path ppm = png.string() + ".ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << ' ' << pixels.size() / width << "\n255\n";
    for (const Rgb& p : pixels) out.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
  }
  const std::string command = "convert " + ppm.string() + " " + png.string() + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
  std::filesystem::remove(ppm);
}

}  // namespace orvane_e2e
