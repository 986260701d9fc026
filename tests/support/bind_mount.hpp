#pragma once
// A user-space file system of the test's own: bindfs showing one folder at another, in the
// foreground. Slow enough that a kill lands in the middle of a large write, without files made
// without a name and without birth times (as most FUSE file systems), and it hangs as a network
// share that does not answer while its program is stopped (`hang`). When dropped it is let go on
// again, unmounted and ended, whatever the test did to it. For a test run in a mount namespace of
// its own (support/own_mounts.hpp).

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class BindMount {
 public:
  BindMount() = default;
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() { end(); }

  // Mounts `from` at `at`; the reason when it cannot here.
  std::string mount(const std::filesystem::path& from, const std::filesystem::path& at) {
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) return "bindfs is not installed";
    std::filesystem::create_directories(at);
    std::vector<std::string> argv = {"bindfs", "-f", from.string(), at.string()};
    std::vector<char*> args;
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, "bindfs", nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
      return "bindfs cannot be started";
    }
    at_ = at;
    constexpr unsigned long kFuse = 0x65735546;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      struct statfs st {};
      if (::statfs(at.c_str(), &st) == 0 && static_cast<unsigned long>(st.f_type) == kFuse) return "";
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "bindfs ended without mounting (is /dev/fuse usable here?)";
      }
      if (std::chrono::steady_clock::now() > deadline) return "bindfs did not mount within 20 seconds";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Stops answering: every call into the mount waits until `answer`.
  void hang() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void answer() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  void end() {
    if (pid_ <= 0) return;
    answer();
    ::umount2(at_.c_str(), MNT_DETACH);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path at_;
};

}  // namespace test_support
