#include "src/local_work/context.hpp"

#include <system_error>

#include "platform/codec.hpp"
#include "platform/files.hpp"

namespace orvane_desktop::context {

platform::Result<platform::json::Ordered> take_context_files(CapturedFiles& captured) {
  std::vector<std::filesystem::path> paths;
  {
    std::lock_guard lock(captured.mutex);
    paths.swap(captured.paths);
  }
  auto out = platform::json::Ordered::array();
  for (const auto& path : paths) {
    std::string name = path.filename().string();
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxContextFile) return platform::fail(name + " is larger than 20 MB.");
    auto bytes = platform::files::read(path);
    if (!bytes) return platform::fail("Could not read " + name + ": " + bytes.error().description);
    // Checked again on the bytes: the file may have grown since it was measured.
    if (bytes->size() > kMaxContextFile) return platform::fail(name + " is larger than 20 MB.");
    platform::json::Ordered file = platform::json::Ordered::object();
    file["name"] = name;
    file["data"] = platform::codec::base64_encode(*bytes);
    out.push_back(std::move(file));
  }
  return out;
}

platform::json::Ordered capture(CapturedFiles& captured) {
  {
    std::lock_guard lock(captured.mutex);
    captured.paths.clear();
  }
  platform::json::Ordered out;
  out["app"] = nullptr;
  out["window"] = nullptr;
  out["selection"] = nullptr;
  out["clipboard"] = nullptr;
  out["files"] = platform::json::Ordered::array();
  out["accessibility"] = false;
  return out;
}

}  // namespace orvane_desktop::context
