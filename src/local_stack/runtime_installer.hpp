#pragma once
// The container runtime's set-up marker, which says that set-up waits for a restart or login.

#include <filesystem>

namespace orvane_desktop::runtime_installer {

inline constexpr const char* kPendingMarker = "runtime-setup-pending";

// The marker's path inside the application's data directory.
std::filesystem::path pending_path(const std::filesystem::path& data_dir);

}  // namespace orvane_desktop::runtime_installer
