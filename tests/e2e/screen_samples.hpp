#pragma once
// What the screen shows over a rectangle, sampled from the root window 20 times a second on a
// thread of its own (screen_samples.cpp, an X client of the test's own): per phase, the worst
// sample's pixels that show near black, those that show neither the window's painted colour, the
// colour beneath it, nor a blend of the two (stale or foreign pixels), and how far the painted
// colour spreads (what a window left behind where it painted before spreads it further).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace orvane_e2e {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Whether `p` is near black, whether it lies near the line from `painted` to `beneath` (either
// colour or a blend of them), and whether it lies there nearer `painted`.
bool near_black(Rgb p);
bool painted_or_beneath(Rgb p, Rgb painted, Rgb beneath);
bool mostly_painted(Rgb p, Rgb painted, Rgb beneath);

// Gives the root window a solid background, so that no black shows where no window stands.
void paint_root(Rgb colour);

class ScreenSampler {
 public:
  struct Worst {
    int samples = 0;
    int black = 0;    // the most near-black pixels in one sample
    int foreign = 0;  // the most pixels in one sample that are neither painted, beneath nor a blend
    int faulty = 0;   // samples with any such pixel
    int spread = 0;   // the widest or tallest extent of the mostly painted pixels in one sample
  };

  ScreenSampler(Rgb painted, Rgb beneath);
  ~ScreenSampler();
  ScreenSampler(const ScreenSampler&) = delete;
  ScreenSampler& operator=(const ScreenSampler&) = delete;

  // From now on samples count for `phase`, over the rectangle given.
  void watch(const std::string& phase, int x, int y, int width, int height);
  Worst worst(const std::string& phase) const;
  // The sample of `phase` with the most black or foreign pixels (among equals, the widest spread of
  // the painted colour), as a PNG (none: nothing written).
  void save_worst(const std::string& phase, const std::filesystem::path& png) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane_e2e
