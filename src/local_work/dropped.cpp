#include "src/local_work/dropped.hpp"

#include <magic.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <utility>

#include "framework/app.hpp"
#include "platform/codec.hpp"
#include "platform/text.hpp"

namespace orvane_desktop::dropped {

namespace fs = std::filesystem;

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

std::string sniff(std::string_view bytes) {
  static std::mutex mutex;
  static magic_t cookie = [] {
    magic_t m = magic_open(MAGIC_MIME_TYPE);
    if (m && magic_load(m, nullptr) != 0) {
      magic_close(m);
      m = nullptr;
    }
    return m;
  }();
  constexpr const char* fallback = "application/octet-stream";
  if (!cookie || bytes.empty()) return fallback;
  std::lock_guard lock(mutex);
  const char* found = magic_buffer(cookie, bytes.data(), bytes.size());
  std::string type = found ? found : "";
  if (type.empty() || type == "text/plain" || type.starts_with("inode/") || type == "application/x-empty")
    return fallback;
  return type;
}

namespace {

std::string name_of(const fs::path& path) {
  return platform::text::lossy_utf8(path.filename().string());
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(bytes).str();
  // Grown past the limit since it was measured.
  if (out.size() > kMaxFile) return std::nullopt;
  return out;
}

}  // namespace

void receive(Dropped& dropped, const std::vector<fs::path>& paths, const std::function<platform::Status()>& bring_console,
             const std::function<platform::Status()>& announce) {
  std::vector<fs::path> files;
  for (const auto& path : paths) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) files.push_back(path);
  }
  if (files.empty()) return;
  if (auto list = dropped.paths.lock()) (*list)->insert((*list)->end(), files.begin(), files.end());
  if (auto raised = bring_console(); !raised) std::cerr << raised.error() << '\n';
  if (auto told = announce(); !told) std::cerr << told.error() << '\n';
}

platform::Result<std::optional<Shared>> take_shared(Dropped& dropped) {
  std::vector<fs::path> taken;
  {
    ORVANE_TRY(auto list, dropped.paths.lock());
    taken = std::exchange(*list, {});
  }
  if (taken.empty()) return std::optional<Shared>{};
  Shared shared;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    std::optional<std::string> bytes;
    if (i < kMaxFiles) bytes = read_whole(taken[i]);
    if (!bytes) {
      shared.refused.push_back(name_of(taken[i]));
      continue;
    }
    shared.files.push_back({name_of(taken[i]), sniff(*bytes), platform::codec::base64_encode(*bytes)});
  }
  return std::optional<Shared>(std::move(shared));
}

}  // namespace orvane_desktop::dropped
