#pragma once
// Files dropped on the companion window, kept until the console's pages fetch them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::dropped {

inline constexpr std::uint64_t kMaxFile = 20'971'520;
inline constexpr std::size_t kMaxFiles = 10;

struct SharedFile {
  std::string name;
  std::string mime_type;
  std::string data;  // Base64 of the bytes
};

struct Shared {
  std::string text;  // only files arrive by drag and drop here
  std::vector<SharedFile> files;
  std::vector<std::string> refused;
  platform::json::Ordered to_json() const;
};

// Registered once at start, empty: the dropped paths not fetched yet, in drop order.
struct Dropped {
  platform::Guarded<std::vector<std::filesystem::path>> paths;
};

// The type recognised from a file's leading bytes; "application/octet-stream" without a match
// (plain text has no signature).
std::string sniff(std::string_view bytes);

// Keeps the regular files among the paths; when any are left the console comes forward and is
// told with "desktop:dropped". Failures of those two steps are printed.
void receive(Dropped& dropped, const std::vector<std::filesystem::path>& paths,
             const std::function<platform::Status()>& bring_console, const std::function<platform::Status()>& announce);

// Every waiting file read (at most 10, each at most 20 MB; the rest refused by name), taken;
// none when nothing waits.
platform::Result<std::optional<Shared>> take_shared(Dropped& dropped);

}  // namespace orvane_desktop::dropped
