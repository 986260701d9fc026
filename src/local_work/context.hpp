#pragma once
// Files captured with the quick-ask context, handed to the page once.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::context {

inline constexpr std::uint64_t kMaxContextFile = 20'971'520;

// Registered once at start, empty.
struct CapturedFiles {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

// Takes the captured paths and reads each whole: a list of {"name", "data" (Base64)}. A file
// over 20 MB gives "{name} is larger than 20 MB."; a read failure gives its sentence. The
// paths are taken in either case, so a second call answers the empty list.
platform::Result<platform::json::Ordered> take_context_files(CapturedFiles& captured);

// What was active when the quick-ask panel opened: {"app", "window", "selection", "clipboard"
// (each optional), "files", "accessibility"}. Empties the captured files first; this platform
// reads no other application's window or selection, so the rest stays empty.
platform::json::Ordered capture(CapturedFiles& captured);

// The address of another system's accessibility privacy pane: this platform has none, so the
// opener's refusal reaches the page.
inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

}  // namespace orvane_desktop::context
