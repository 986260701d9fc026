#pragma once
// The launcher's count badge for the application's desktop entry, announced on the session bus
// (com.canonical.Unity.LauncherEntry, read by docks and launchers that show counts).

#include <cstdint>
#include <optional>

#include "platform/result.hpp"

namespace framework {

// Shows `count` on the launcher entry; none (or 0) takes the badge away.
platform::Status set_launcher_badge(std::optional<std::int64_t> count);

}  // namespace framework
