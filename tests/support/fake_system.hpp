#pragma once
// The system that the container runtime's installer administers, faked for one test (no
// administrator prompt or package manager can run here): fake-pkexec runs what it is asked to in
// runtime-sandbox, whose apt-get, dnf and usermod are fakes that log to `log()` and whose /etc/apt,
// /etc/pki and /etc/yum.repos.d are the folders under `etc()`; fake-id answers the user queries.
// Everything lives below the test's folder `root`; $FAKE_SYSTEM and $FAKE_VISIBLE point there.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

class FakeSystem {
 public:
  explicit FakeSystem(const std::filesystem::path& root) : root_(root), dir_(root / "system") {
    for (const char* d : {"cues", "etc/apt/sources.list.d", "etc/pki"}) std::filesystem::create_directories(dir_ / d);
    std::ofstream(os_release()) << "ID=debian\nVERSION_CODENAME=bookworm\n";
    std::ofstream(kvm()) << "";
    ::setenv("FAKE_SYSTEM", dir_.c_str(), 1);
    ::setenv("FAKE_VISIBLE", root_.c_str(), 1);
  }
  ~FakeSystem() {
    ::unsetenv("FAKE_SYSTEM");
    ::unsetenv("FAKE_VISIBLE");
  }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path etc() const { return dir_ / "etc"; }
  std::filesystem::path os_release() const { return dir_ / "os-release"; }
  std::filesystem::path kvm() const { return dir_ / "kvm"; }
  static std::string pkexec() { return std::string(ORVANE_TEST_SUPPORT) + "/fake-pkexec"; }
  static std::string id() { return std::string(ORVANE_TEST_SUPPORT) + "/fake-id"; }

  // "{name}" in the cue folder, with `text` (see fake-pkexec and the fakes of runtime-sandbox).
  void cue(const std::string& name, const std::string& text = "") { std::ofstream(dir_ / "cues" / name) << text; }
  void uncue(const std::string& name) { std::filesystem::remove(dir_ / "cues" / name); }
  // What fake-id prints for "-un", byte for byte.
  void user(const std::string& bytes) { std::ofstream(dir_ / "user", std::ios::binary) << bytes; }

  // The lines the fakes wrote, in order.
  std::vector<std::string> log() const { return lines(dir_ / "system.log"); }
  // What the install script checked the digest of: "PATH OWNER:MODE OWNER:MODE" (of the file and
  // of its folder), one line per check.
  std::vector<std::string> digests() const { return lines(dir_ / "digests.log"); }
  // The argument lists pkexec was called with.
  std::vector<std::vector<std::string>> prompts() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : lines(dir_ / "pkexec.jsonl")) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  bool prompted() const { return std::filesystem::exists(dir_ / "pkexec.jsonl"); }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

// Root opens every file whatever its mode. Called before any thread starts, this gives up that
// override for the whole test process (threads inherit it; programs it starts get it back), so
// that a closed device or folder refuses the test as it refuses a person.
inline bool give_up_file_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace test_support
