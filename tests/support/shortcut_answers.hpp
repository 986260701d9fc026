#pragma once
// The framework's global shortcuts answer through a callback, at once or once the desktop has
// answered; these helpers give that answer to a test.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/shortcuts.hpp"
#include "support/gio_test_helpers.hpp"

namespace test_support {

using ShortcutOutcome = std::shared_ptr<std::optional<platform::Status>>;

// Registers; the outcome is filled in when the answer comes.
inline ShortcutOutcome registering(const std::string& accelerator, std::function<void(framework::KeyState)> handler) {
  auto outcome = std::make_shared<std::optional<platform::Status>>();
  framework::register_global_shortcut(accelerator, std::move(handler),
                                      [outcome](platform::Status s) { *outcome = std::move(s); });
  return outcome;
}

// Registers and runs the main loop until the answer comes.
inline platform::Status registered(const std::string& accelerator, std::function<void(framework::KeyState)> handler) {
  auto outcome = registering(accelerator, std::move(handler));
  pump_until([&] { return outcome->has_value(); }, 10000);
  if (!outcome->has_value()) return platform::fail("no answer came");
  return **outcome;
}

}  // namespace test_support
