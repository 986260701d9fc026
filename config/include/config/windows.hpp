#pragma once
// The labels of the application's windows, which the permission tables, events and window
// lookups name throughout the program.

#include <string_view>

namespace config::windows {

inline constexpr std::string_view console = "main";
inline constexpr std::string_view quick_ask = "quick-ask";

// An extra quick-ask panel: "quick-ask-" followed by a UUID in any of its text forms; never
// "quick-ask" itself.
bool is_extra_panel(std::string_view label);

}  // namespace config::windows
