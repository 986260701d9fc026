#pragma once
// Files and text dropped on the companion window, kept until the console takes them.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace orvane_desktop::dropped {

struct SharedFile {
  std::string name;
  std::string mime_type;
  std::string data;  // Base64 of the bytes
};

struct Shared {
  std::string text;
  std::vector<SharedFile> files;
  std::vector<std::string> refused;
  platform::json::Ordered to_json() const;
};

// Registered once at start, empty.
struct Dropped {
  std::mutex mutex;
  std::optional<Shared> waiting;
};

// What waits, taken (a second call answers none).
std::optional<Shared> take_shared(Dropped& dropped);

}  // namespace orvane_desktop::dropped
