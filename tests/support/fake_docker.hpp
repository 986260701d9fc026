#pragma once
// The fake docker (tests/support/fake-docker) set up for one test: a folder whose "bin" holds it
// as "docker", its call records, its cue files and the instance stand-ins that its "compose up"
// starts (each stopped when the test ends, by the process id it recorded).

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

class FakeDocker {
 public:
  // Everything lives below `root`, which the test removes afterwards.
  explicit FakeDocker(std::filesystem::path root) : root_(std::move(root)) {
    for (const char* dir : {"bin", "cues", "state"}) std::filesystem::create_directories(root_ / dir);
    std::filesystem::create_symlink(std::filesystem::path(ORVANE_TEST_SUPPORT) / "fake-docker", bin() / "docker");
    engine_up();
  }
  ~FakeDocker() { stop_instances(); }
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path cues() const { return root_ / "cues"; }
  std::filesystem::path state() const { return root_ / "state"; }
  std::filesystem::path calls_file() const { return root_ / "calls.jsonl"; }
  std::filesystem::path log_file() const { return root_ / "docker.log"; }
  std::filesystem::path ready_file() const { return root_ / "engine-up"; }

  // The variables the fake reads, for a child's environment (PATH: the fake's folder first).
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_DOCKER_LOG", log_file().string()},
            {"FAKE_DOCKER_CALLS", calls_file().string()},
            {"FAKE_DOCKER_READY", ready_file().string()},
            {"FAKE_DOCKER_CUES", cues().string()},
            {"FAKE_DOCKER_STATE", state().string()}};
  }
  // The same set in this process's environment; the previous values come back afterwards.
  void export_env() {
    for (const auto& [name, value] : env()) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT", "FAKE_DOCKER_FAIL"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void restore_env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    saved_.clear();
  }

  void engine_up() { std::ofstream(ready_file()) << ""; }
  void engine_down() { std::filesystem::remove(ready_file()); }

  // Writes the cue file "{verb}.{kind}" (kinds: stderr, hold, sleep, fail-once, fail, stdout,
  // namespace).
  void cue(const std::string& verb, const std::string& kind, const std::string& text = "") {
    std::ofstream(cues() / (verb + "." + kind)) << text;
  }
  void clear_cue(const std::string& verb, const std::string& kind) {
    std::filesystem::remove(cues() / (verb + "." + kind));
  }

  // Every call so far: {"verb", "args", "env", "cwd"}.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(calls_file());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["verb"].get<std::string>());
    return out;
  }
  // Whether a call with this verb has arrived, waiting up to `limit`.
  bool wait_for_call(const std::string& verb, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& v : verbs())
        if (v == verb) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The paths the stand-in of a project was asked for, as "PORT PATH" lines.
  std::vector<std::string> served(const std::string& project) const {
    std::vector<std::string> out;
    std::ifstream in(state() / (project + ".requests"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Stops the stand-ins still running, and waits until they have ended (so their ports are free
  // for the next test), ten seconds at most each.
  void stop_instances() {
    std::error_code ec;
    if (!std::filesystem::is_directory(state(), ec)) return;
    std::vector<int> stopped;
    for (const auto& entry : std::filesystem::directory_iterator(state(), ec)) {
      if (entry.path().extension() != ".pid") continue;
      std::ifstream in(entry.path());
      int pid = 0;
      if (in >> pid && pid > 1 && ::kill(pid, SIGTERM) == 0) stopped.push_back(pid);
      std::filesystem::remove(entry.path(), ec);
    }
    for (int pid : stopped) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Whether the process runs still (a process that ended and waits to be reaped does not).
  static bool running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
