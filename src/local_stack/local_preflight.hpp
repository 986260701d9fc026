#pragma once
// Enough room for a local instance: free storage where it lives and memory of the engine.

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace orvane_desktop::local_preflight {

// At least 4 GiB available (df's "Available" column) for the folder.
platform::Status disk(const std::filesystem::path& directory);
// Storage first, then at least 3 GiB of engine memory.
platform::Status engine(const std::filesystem::path& docker, const std::filesystem::path& directory);

// The rules on the programs' outputs: df -Pk's last line, the engine's MemTotal as JSON.
platform::Status storage_figure(std::string_view df_output);
platform::Status memory_figure(std::string_view info_output);

}  // namespace orvane_desktop::local_preflight
