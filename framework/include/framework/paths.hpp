#pragma once
// Where the application keeps its files: the XDG base directories, each with the application's
// identifier as last component. Pure C++, no GTK: the App holds one, and so can any test.

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace framework {

inline constexpr const char* kAppIdentifier = "app.mirevo.desktop";

class Paths {
 public:
  explicit Paths(std::string identifier = kAppIdentifier);

  const std::string& identifier() const { return identifier_; }

  // $XDG_CONFIG_HOME/<id>, else $HOME/.config/<id>.
  platform::Result<std::filesystem::path> config_dir() const;
  // $XDG_DATA_HOME/<id>, else $HOME/.local/share/<id>.
  platform::Result<std::filesystem::path> data_dir() const;
  // $XDG_CACHE_HOME/<id>, else $HOME/.cache/<id>.
  platform::Result<std::filesystem::path> cache_dir() const;
  // Machine-local data; on Linux the same folder as data_dir().
  platform::Result<std::filesystem::path> local_data_dir() const;

  // Creates the configuration, data and cache folders 0700 and makes existing ones of ours 0700:
  // they hold the settings and the web data with the server's session cookies. Each is tried;
  // the first failure is given.
  platform::Status make_private() const;

 private:
  std::string identifier_;
};

}  // namespace framework
