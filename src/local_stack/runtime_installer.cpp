#include "src/local_stack/runtime_installer.hpp"

namespace orvane_desktop::runtime_installer {

std::filesystem::path pending_path(const std::filesystem::path& data_dir) {
  return data_dir / kPendingMarker;
}

}  // namespace orvane_desktop::runtime_installer
