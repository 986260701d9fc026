#include "src/local_work/mounts.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "src/local_work/links.hpp"

namespace orvane_desktop::local_work {

namespace {

// A field of the table with its octal escapes undone: "\040" and the like, as the table writes
// blanks, tabs, line ends and backslashes, and a file system's options their commas.
std::string unescaped(std::string_view field) {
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

// The blank-separated fields of one line of the table.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t space = line.find(' ', at);
    if (space == std::string_view::npos) space = line.size();
    if (space > at) out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

// One line: "id parent major:minor root point options [optional fields] - type source super-options".
std::optional<Mount> parsed(std::string_view line) {
  const auto fields = fields_of(line);
  if (fields.size() < 5) return std::nullopt;
  Mount m;
  const std::string id(fields[0]), numbers(fields[2]);
  char* end = nullptr;
  m.id = std::strtoull(id.c_str(), &end, 10);
  if (end == id.c_str() || *end != '\0') return std::nullopt;
  unsigned major_number = 0, minor_number = 0;
  if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) return std::nullopt;
  m.dev = makedev(major_number, minor_number);
  m.root = unescaped(fields[3]);
  m.point = unescaped(fields[4]);
  std::size_t at = 6;
  while (at < fields.size() && fields[at] != "-") ++at;
  if (at + 1 < fields.size()) m.type = unescaped(fields[at + 1]);
  if (at + 2 < fields.size()) m.source = unescaped(fields[at + 2]);
  if (at + 3 < fields.size()) m.options = std::string(fields[at + 3]);
  return m;
}

// The value of each option `name` of a mount, escapes undone, in the order given.
std::vector<std::string> option_values(const Mount& mount, std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= mount.options.size();) {
    std::size_t comma = mount.options.find(',', at);
    if (comma == std::string::npos) comma = mount.options.size();
    const std::string option = unescaped(std::string_view(mount.options).substr(at, comma - at));
    at = comma + 1;
    if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
      out.push_back(option.substr(name.size() + 1));
    }
  }
  return out;
}

// An overlay's list of folders: ":" between them, "\" before a ":", "," or "\" of a name; an
// empty name (the "::" before data-only folders) is none.
std::vector<std::string> overlay_folders(std::string_view list, bool several) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      out.back() += list[++i];
    } else if (several && list[i] == ':') {
      out.emplace_back();
    } else {
      out.back() += list[i];
    }
  }
  std::erase(out, std::string());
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

bool removed(const Mount& mount) { return mount.root.ends_with("//deleted"); }

local_fs::IoResult<std::vector<Mount>> mount_table() {
  platform::process::Fd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(local_fs::Error::os(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(local_fs::Error::os(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<Mount> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto m = parsed(std::string_view(text).substr(start, end - start))) out.push_back(std::move(*m));
    start = end + 1;
  }
  if (out.empty()) return std::unexpected(local_fs::Error{ENOENT, "this system lists no mounts"});
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t j = i + 1; j < out.size() && !out[i].hidden; ++j) {
      if (links::within(out[i].point, out[j].point == "/" ? std::string_view() : std::string_view(out[j].point))) {
        out[i].hidden = true;
      }
    }
  }
  return out;
}

std::optional<std::vector<std::string>> shown_folders(const Mount& mount) {
  if (mount.type == "overlay") {
    std::vector<std::string> out;
    for (const auto& list : option_values(mount, "lowerdir")) {
      for (auto& folder : overlay_folders(list, true)) out.push_back(std::move(folder));
    }
    for (const char* one : {"lowerdir+", "datadir+", "upperdir"}) {
      for (const auto& value : option_values(mount, one)) {
        for (auto& folder : overlay_folders(value, false)) out.push_back(std::move(folder));
      }
    }
    // None named at all: nothing tells where it comes from.
    if (out.empty()) out.emplace_back();
    return out;
  }
  // One on a block device (fuseblk) reads that disk, as the kernel's own file systems do.
  if (mount.type == "fuse" || mount.type.starts_with("fuse.")) return std::vector<std::string>{mount.source};
  return std::nullopt;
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
