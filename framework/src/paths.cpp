#include "framework/paths.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/files.hpp"

namespace framework {

namespace {

// The base directory named by `variable`, else $HOME joined with `fallback`. The XDG rules
// ignore a variable that is empty or holds a relative path.
platform::Result<std::filesystem::path> base(const char* variable, std::string_view fallback) {
  if (const char* v = std::getenv(variable); v && *v) {
    std::filesystem::path p(v);
    if (p.is_absolute()) return p;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return platform::fail(std::string("HOME is not set and ") + variable +
                          " names no absolute folder.");
  }
  std::filesystem::path h(home);
  if (!h.is_absolute()) {
    return platform::fail(std::string("HOME is not an absolute folder and ") + variable +
                          " names no absolute folder.");
  }
  return h / fallback;
}

}  // namespace

Paths::Paths(std::string identifier) : identifier_(std::move(identifier)) {}

platform::Result<std::filesystem::path> Paths::config_dir() const {
  ORVANE_TRY(auto b, base("XDG_CONFIG_HOME", ".config"));
  return b / identifier_;
}

platform::Result<std::filesystem::path> Paths::data_dir() const {
  ORVANE_TRY(auto b, base("XDG_DATA_HOME", ".local/share"));
  return b / identifier_;
}

platform::Result<std::filesystem::path> Paths::cache_dir() const {
  ORVANE_TRY(auto b, base("XDG_CACHE_HOME", ".cache"));
  return b / identifier_;
}

platform::Result<std::filesystem::path> Paths::local_data_dir() const { return data_dir(); }

platform::Status Paths::make_private() const {
  platform::Status first;
  for (auto dir : {config_dir(), data_dir(), cache_dir()}) {
    platform::Status made = dir ? platform::files::make_private_dir(*dir) : platform::Status(std::unexpected(dir.error()));
    if (!made && dir) made = std::unexpected(dir->string() + ": " + made.error());
    if (!made && first) first = made;
  }
  return first;
}

}  // namespace framework
