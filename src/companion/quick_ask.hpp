#pragma once
// The quick-ask panel: its hidden window on the server's quick-ask page, the flags each panel
// window keeps, and the panel's own page commands.

#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "config/windows.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace framework {
class App;
class Window;
struct Monitor;
}  // namespace framework
namespace orvane_desktop::appearance {
enum class Mode;
}

namespace orvane_desktop::quick_ask {

inline constexpr std::string_view kLabel = config::windows::quick_ask;
inline constexpr std::string_view kTitle = "Hỏi nhanh";
inline constexpr std::string_view kPage = "desktop/quick-ask";
inline constexpr int kWidth = 680;
inline constexpr int kMinHeight = 64;
inline constexpr int kMaxHeight = 560;
inline constexpr std::string_view kWindowRequired = "Quick Ask window required";
inline constexpr std::string_view kPanelUnavailable = "Quick Ask panel is unavailable";
inline constexpr std::string_view kNoServer = "No server yet - connect the console to one first.";
inline constexpr std::string_view kNoMonitor = "No monitor to show quick ask on.";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Flags of one panel window, shared by the registry and the window's focus handler.
struct PanelState {
  std::atomic<bool> pinned{false};
  std::atomic<bool> picker_open{false};
  // The panel's page could not be loaded (the server was down): the next opening loads it again.
  std::atomic<bool> page_failed{false};
};

// Registered once at start, empty: the panel windows by label.
struct Panels {
  platform::Guarded<std::map<std::string, std::shared_ptr<PanelState>>> by_label;
};

// Whether a window label names a quick-ask panel: "quick-ask" or "quick-ask-{uuid}" (the UUID in
// its lower-case hyphenated form).
bool is_panel_label(std::string_view label);
// An extra panel: config::windows::is_extra_panel.
using config::windows::is_extra_panel;

// The height a resize asks for, held to 64 … 560 (not a number: 64).
int panel_height(double requested);

// Creates the hidden panel "quick-ask" on the server's quick-ask page and registers its flags.
// From any thread but a runtime worker.
platform::Status prepare(framework::App& app, const platform::url::Url& server, appearance::Mode mode);

// The panel "quick-ask", made hidden when there is none; with no panel and no server:
// kNoServer. From any thread but a runtime worker (as are the operations below).
platform::Result<framework::Window> panel(framework::App& app, const std::optional<platform::url::Url>& server,
                                          appearance::Mode mode);
// Onto the monitor under the pointer (else the primary one), centred, a fifth down.
platform::Status place(framework::App& app, framework::Window& panel);
// Shown, then focused.
platform::Status present(framework::Window& panel);
// Context captured first, placed, presented, then "desktop:quick-ask" with the context.
platform::Status open(framework::App& app, framework::Window& panel);
// The quick-ask widget link: placed, presented, then "desktop:quick-focus".
platform::Status show(framework::App& app, const std::optional<platform::url::Url>& server, appearance::Mode mode);
// The tray item and the quick-ask shortcut: hides a shown panel, opens a hidden one.
platform::Status toggle(framework::App& app, const std::optional<platform::url::Url>& server, appearance::Mode mode);
// The dictate shortcut, on its press and on its release.
platform::Status dictate(framework::App& app, const std::optional<platform::url::Url>& server, appearance::Mode mode,
                         bool pressed);

// Where the panel's top-left corner goes on a monitor (physical pixels): centred across, a fifth
// of the way down.
std::pair<int, int> panel_position(const framework::Monitor& monitor, int outer_width);

// The flags of the calling window, which must be the panel "quick-ask".
platform::Result<std::shared_ptr<PanelState>> panel_state(Panels& panels, std::string_view window);

// The panel commands, on the main thread with the calling window's label.
platform::Status hide_quick_ask(framework::App& app, std::string_view window);
platform::Result<bool> quick_ask_pinned(Panels& panels, std::string_view window);
platform::Status resize_quick_ask(framework::App& app, std::string_view window, double height);
platform::Status set_quick_ask_pinned(Panels& panels, std::string_view window, bool pinned);
platform::Status set_quick_ask_picker_open(Panels& panels, std::string_view window, bool open);

}  // namespace orvane_desktop::quick_ask
