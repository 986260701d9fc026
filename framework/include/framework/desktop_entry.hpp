#pragma once
// Names and texts of the application's desktop entry, shared by the services that write or
// name it (launch at login, launcher badge, deep links).

#include <string>
#include <string_view>

namespace framework {

inline constexpr std::string_view kApplicationId = "app.mirevo.desktop";
inline constexpr std::string_view kDesktopFileName = "app.mirevo.desktop.desktop";

// `path` quoted for an Exec line of a desktop entry (quoting rules, then the string escapes).
std::string desktop_exec_quote(std::string_view path);

}  // namespace framework
