#pragma once
// The desktop's colour scheme as the windows follow it while the application runs: the portal's
// "color-scheme" (1 dark, 2 light), and GTK's own settings where the portal has no preference (0)
// or does not answer. Main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace framework::detail {

// Whether a portal answer (none when it gave none) and GTK's own settings make the desktop dark.
bool scheme_is_dark(std::optional<std::uint32_t> scheme, bool gtk_says_dark);

class DesktopThemeWatch {
 public:
  // Takes GTK's own dark preference now, before any window sets it, and asks the portal without
  // blocking; `changed` runs each time the resolved answer changes.
  explicit DesktopThemeWatch(std::function<void()> changed);
  ~DesktopThemeWatch();
  DesktopThemeWatch(const DesktopThemeWatch&) = delete;
  DesktopThemeWatch& operator=(const DesktopThemeWatch&) = delete;

  bool dark() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace framework::detail
