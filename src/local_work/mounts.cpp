#include "src/local_work/mounts.hpp"

#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "src/local_work/links.hpp"

namespace orvane_desktop::local_work {

namespace {

// "\040" and the like, as the table writes blanks, tabs, line ends and backslashes.
std::string unescaped(const std::string& field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

struct Probe {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
};
std::mutex probes_lock;
// The mounts still asked, by place: a stuck one is not asked again until it answers.
std::map<std::string, std::shared_ptr<Probe>> probes;

}  // namespace

std::optional<std::vector<Mount>> mount_table() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::nullopt;
  std::vector<Mount> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Mount m;
    std::string parent, numbers, root, point, field;
    if (!(fields >> m.id >> parent >> numbers >> root >> point)) continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    m.dev = makedev(major_number, minor_number);
    m.point = unescaped(point);
    while (fields >> field && field != "-") {
    }
    fields >> m.type;
    out.push_back(std::move(m));
  }
  if (in.bad()) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t j = i + 1; j < out.size() && !out[i].hidden; ++j) {
      if (links::within(out[i].point, out[j].point == "/" ? std::string_view() : std::string_view(out[j].point))) {
        out[i].hidden = true;
      }
    }
  }
  return out;
}

bool keeps_change_times(std::string_view type) {
  return type == "ext4" || type == "xfs" || type == "btrfs" || type == "tmpfs" || type == "f2fs";
}

std::optional<UnheldRepositories> unanswered(const std::vector<const Mount*>& mounts, std::chrono::milliseconds answer) {
  std::vector<std::pair<const Mount*, std::shared_ptr<Probe>>> asked;
  for (const Mount* m : mounts) {
    std::shared_ptr<Probe> probe;
    {
      std::lock_guard guard(probes_lock);
      auto& slot = probes[m->point];
      if (slot) {
        probe = slot;  // still waiting from an earlier search
      } else {
        slot = probe = std::make_shared<Probe>();
        try {
          std::thread([probe, point = m->point] {
            struct statfs fs {};
            ::statfs(point.c_str(), &fs);
            {
              std::lock_guard done(probe->lock);
              probe->done = true;
            }
            probe->answered.notify_all();
            std::lock_guard guard(probes_lock);
            if (auto it = probes.find(point); it != probes.end() && it->second == probe) probes.erase(it);
          }).detach();
        } catch (const std::system_error& e) {
          probes.erase(m->point);
          return UnheldRepositories{Unheld::unwalked_mount, e.what(), m->point};
        }
      }
    }
    asked.emplace_back(m, std::move(probe));
  }
  const auto until = std::chrono::steady_clock::now() + answer;
  for (auto& [m, probe] : asked) {
    std::unique_lock lock(probe->lock);
    if (!probe->answered.wait_until(lock, until, [&] { return probe->done; })) {
      return UnheldRepositories{Unheld::unanswered_mount, {}, m->point};
    }
  }
  return std::nullopt;
}

}  // namespace orvane_desktop::local_work
