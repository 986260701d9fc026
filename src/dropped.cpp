#include "src/dropped.hpp"

#include <utility>

namespace orvane_desktop::dropped {

platform::json::Ordered Shared::to_json() const {
  platform::json::Ordered out;
  out["text"] = text;
  auto list = platform::json::Ordered::array();
  for (const auto& f : files) {
    platform::json::Ordered file;
    file["name"] = f.name;
    file["mimeType"] = f.mime_type;
    file["data"] = f.data;
    list.push_back(std::move(file));
  }
  out["files"] = std::move(list);
  out["refused"] = refused;
  return out;
}

std::optional<Shared> take_shared(Dropped& dropped) {
  std::lock_guard lock(dropped.mutex);
  return std::exchange(dropped.waiting, std::nullopt);
}

}  // namespace orvane_desktop::dropped
