#pragma once
// A pointer of the test's own on the wlroots compositor or KWin that WAYLAND_DISPLAY names
// (wayland_pointer.cpp).

#include <memory>

namespace orvane_e2e {

class WaylandPointer {
 public:
  WaylandPointer();
  ~WaylandPointer();
  WaylandPointer(const WaylandPointer&) = delete;
  WaylandPointer& operator=(const WaylandPointer&) = delete;

  // False when the compositor offers no virtual pointers.
  bool ok() const;
  // To a point of the output, in its pixels.
  void move(int x, int y, int width, int height);
  // A left click there.
  void click(int x, int y, int width, int height);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane_e2e
