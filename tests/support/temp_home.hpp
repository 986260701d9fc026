#pragma once
// A temporary HOME with its own XDG folders for one test; the real user's files stay untouched.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/paths.hpp"

class TempHome {
 public:
  TempHome() {
    root_ = std::filesystem::temp_directory_path() /
            ("orvane-home-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config() const { return root_ / "config" / framework::kAppIdentifier; }
  std::filesystem::path settings_file() const { return config() / "server.json"; }
  framework::Paths paths;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
};
