#pragma once
// An input simulation that records its requests as words ("move 1 2", "press key 65507") and
// can be told to fail one of them, for checking the order of an action's steps.

#include <string>
#include <vector>

#include "platform/screen.hpp"

namespace orvane_test {

class RecordingInput final : public platform::screen::Input {
 public:
  std::vector<std::string> log;
  // A request whose record starts with this text fails (and is still recorded).
  std::string fail_on;

  platform::Status move(std::int32_t x, std::int32_t y) override {
    return note("move " + std::to_string(x) + " " + std::to_string(y));
  }
  platform::Status press(platform::screen::Button b) override { return note("press " + name(b)); }
  platform::Status release(platform::screen::Button b) override { return note("release " + name(b)); }
  platform::Status click(platform::screen::Button b) override { return note("click " + name(b)); }
  platform::Status scroll(platform::screen::Axis axis, std::int32_t steps) override {
    return note(std::string("scroll ") + (axis == platform::screen::Axis::vertical ? "vertical " : "horizontal ") +
                std::to_string(steps));
  }
  platform::Status text(std::string_view utf8) override { return note("text " + std::string(utf8)); }
  platform::Status press(platform::screen::Key k) override { return note("press key " + std::to_string(k.keysym)); }
  platform::Status release(platform::screen::Key k) override {
    return note("release key " + std::to_string(k.keysym));
  }
  platform::Status click(platform::screen::Key k) override { return note("click key " + std::to_string(k.keysym)); }

 private:
  static std::string name(platform::screen::Button b) {
    switch (b) {
      case platform::screen::Button::left: return "left";
      case platform::screen::Button::right: return "right";
      case platform::screen::Button::middle: return "middle";
    }
    return "?";
  }
  platform::Status note(std::string entry) {
    bool failing = !fail_on.empty() && entry.rfind(fail_on, 0) == 0;
    log.push_back(std::move(entry));
    if (failing) return platform::fail("simulated failure");
    return platform::ok();
  }
};

}  // namespace orvane_test
