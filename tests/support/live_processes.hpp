#pragma once
// The processes of this computer that are still running (zombies aside) and whose command line
// mentions a text, read from /proc.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"

namespace test_support {

// Their process ids; this process is never one of them.
inline std::vector<int> live_mentioning(const std::string& text) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    // A process may end between the listing and the read; its files then read as nothing
    // (a stream would throw "No such process" from its buffer).
    const std::string line = platform::files::read(entry.path() / "cmdline").value_or("");
    if (line.find(text) == std::string::npos) continue;
    const std::string all = platform::files::read(entry.path() / "stat").value_or("");
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') continue;
    found.push_back(pid);
  }
  return found;
}

// Waits until none mentions `text`; false when some still do after `limit`.
inline bool none_mentioning(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (live_mentioning(text).empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace test_support
