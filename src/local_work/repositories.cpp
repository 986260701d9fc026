#include "src/local_work/repositories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "src/local_work/local_fs.hpp"

namespace orvane_desktop::local_work {

using platform::process::Fd;

// ---- the configuration reader ----

namespace {

bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool key_char(int c) { return ascii_alpha(c) || ascii_digit(c) || c == '-'; }
bool blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Git's own reading of a configuration file, one character at a time: "\r\n" is one line end,
// the end of the text is a line end too.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xef\xbb\xbf")) at_ = 3;
  }

  ConfigPaths read() {
    ConfigPaths out;
    bool comment = false;
    std::string section;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (end_) return out;
        comment = false;
        continue;
      }
      if (comment || blank(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        if (!header(section)) return out;
        continue;
      }
      if (!ascii_alpha(c)) return out;
      std::string key(1, lower(c));
      for (;;) {
        c = next();
        if (end_ || !key_char(c)) break;
        key += lower(c);
      }
      while (c == ' ' || c == '\t') c = next();
      if (c == '\n') continue;  // a key without a value names no path
      if (c != '=') return out;
      auto value = this->value();
      if (!value) return out;
      keep(out, section + "." + key, std::move(*value));
    }
  }

 private:
  int next() {
    if (at_ >= text_.size()) {
      end_ = true;
      return '\n';
    }
    const char c = text_[at_++];
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      return '\n';
    }
    return static_cast<unsigned char>(c);
  }

  // "[section]", "[section "subsection"]" (the subsection keeps its case) or "[section.sub]".
  bool header(std::string& section) {
    section.clear();
    for (;;) {
      int c = next();
      if (end_) return false;
      if (c == ']') return true;
      if (blank(c)) return subsection(section, c);
      if (!key_char(c) && c != '.') return false;
      section += lower(c);
    }
  }

  bool subsection(std::string& section, int c) {
    do {
      if (c == '\n') return false;
      c = next();
    } while (blank(c));
    if (c != '"') return false;
    section += '.';
    for (;;) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      section += static_cast<char>(c);
    }
    return next() == ']';
  }

  std::optional<std::string> value() {
    std::string out;
    bool quoted = false, comment = false;
    std::size_t spaces = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (quoted) return std::nullopt;
        return out;
      }
      if (comment) continue;
      if (blank(c) && !quoted) {
        if (!out.empty()) ++spaces;
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            if (end_) return std::nullopt;
            continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return std::nullopt;
        }
        out += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      out += static_cast<char>(c);
    }
  }

  static void keep(ConfigPaths& out, const std::string& name, std::string value) {
    if (name == "core.hookspath") {
      out.hooks.push_back(std::move(value));
    } else if (name == "include.path" ||
               // Whatever the condition: it may hold later.
               (name.starts_with("includeif.") && name.ends_with(".path"))) {
      out.includes.push_back(std::move(value));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool end_ = false;
};

}  // namespace

ConfigPaths config_paths(std::string_view text) { return ConfigReader(text).read(); }

// ---- paths ----

namespace {

using local_fs::names_of;

std::string joined(const std::vector<std::string>& names, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += names[i];
  }
  return out;
}

std::string child(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Whether `rel` is `place` or lies inside it, by whole names.
bool within(std::string_view rel, std::string_view place) {
  if (place.empty()) return true;
  if (!rel.starts_with(place)) return false;
  return rel.size() == place.size() || rel[place.size()] == '/';
}

std::string parent_of(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Parents before children: names compared one by one.
bool tree_order(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::string os_error(int error) { return platform::files::os_error(error); }

// The path a pointer file names: git drops only the line end after it.
std::string line_of(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// 1000000 as "1,000,000".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

bool has_git_name(std::string_view rel) {
  const auto names = names_of(rel);
  return std::find(names.begin(), names.end(), ".git") != names.end();
}

bool Repositories::guards(std::string_view rel, bool removal) const {
  if (has_git_name(rel)) return true;
  const std::string_view self = rel == "." ? std::string_view() : rel;
  for (const auto& place : places) {
    if (place.read_only && within(self, place.rel)) return true;
    if (removal && within(place.rel, self)) return true;
  }
  return false;
}

// ---- the walk ----

namespace {

constexpr const char* kGit = ".git";

// What the walk keeps of one directory, to look into it again only when it changed.
struct Node {
  std::string name;
  std::uint64_t ino = 0, mount = 0;
  std::uint32_t dev_major = 0, dev_minor = 0;
  statx_timestamp ctime{};
  // Listed more than a second after its last change: any later change shows in its change time.
  bool settled = false;
  std::size_t entries = 0;
  unsigned char git = DT_UNKNOWN;  // the type of its `.git` entry, DT_UNKNOWN when there is none
  std::vector<std::unique_ptr<Node>> dirs;
};

// Looking at each directory, one at a time, is most of a walk's time: a large folder is walked
// on a few threads at once.
constexpr std::size_t kWalkThreads = 4;
// Directories waiting before the other threads join in.
constexpr std::size_t kWalkedAlone = 256;
// Directories a thread takes at once.
constexpr std::size_t kWalkBatch = 64;

// File systems that keep a directory's change time for every change of its entries. Elsewhere
// (network and user-space file systems) every search lists every directory.
bool keeps_change_times(int dir) {
  struct statfs fs {};
  if (::fstatfs(dir, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool same_time(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr unsigned kStatxMask = STATX_TYPE | STATX_INO | STATX_CTIME | STATX_MNT_ID;

bool unchanged(const Node& node, const struct statx& sx) {
  return node.settled && node.ino == sx.stx_ino && node.dev_major == sx.stx_dev_major &&
         node.dev_minor == sx.stx_dev_minor && same_time(node.ctime, sx.stx_ctime) &&
         ((sx.stx_mask & STATX_MNT_ID) == 0 || node.mount == sx.stx_mnt_id);
}

struct Found {
  std::string rel;  // of the `.git` entry
  unsigned char type;
};

class Walk {
 public:
  Walk(int dir, const RepositoryLimits& limits, bool trusted) : dir_(dir), limits_(limits), trusted_(trusted) {}

  std::expected<std::vector<Found>, UnheldRepositories> run(Node& root) {
    pending_.push_back(Job{&root, std::string()});
    work(true);
    for (auto& helper : helpers_) helper.join();
    if (failure_) return std::unexpected(*failure_);
    // In the folder's order, whichever thread found what.
    std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return tree_order(a.rel, b.rel); });
    return std::move(found_);
  }

 private:
  struct Job {
    Node* node;
    std::string rel;
  };

  void work(bool first) {
    std::vector<char> buffer(32768);
    std::vector<Job> jobs, next;
    std::vector<Found> found;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return failure_ || !pending_.empty() || busy_ == 0; });
      if (failure_ || pending_.empty()) break;
      const std::size_t take = std::min(kWalkBatch, pending_.size());
      jobs.assign(std::make_move_iterator(pending_.end() - static_cast<std::ptrdiff_t>(take)),
                  std::make_move_iterator(pending_.end()));
      pending_.resize(pending_.size() - take);
      ++busy_;
      lock.unlock();
      std::optional<UnheldRepositories> failed;
      for (auto& job : jobs) {
        auto looked = look(*job.node, job.rel, buffer);
        if (!looked) {
          failed = looked.error();
          break;
        }
        if (!*looked) continue;
        if (job.node->git != DT_UNKNOWN) found.push_back(Found{child(job.rel, kGit), job.node->git});
        for (auto& sub : job.node->dirs) next.push_back(Job{sub.get(), child(job.rel, sub->name)});
      }
      if (!failed && seen_ > limits_.entries) failed = UnheldRepositories{Unheld::too_many_files, {}};
      lock.lock();
      --busy_;
      if (failed && !failure_) failure_ = std::move(failed);
      std::move(next.begin(), next.end(), std::back_inserter(pending_));
      std::move(found.begin(), found.end(), std::back_inserter(found_));
      next.clear();
      found.clear();
      if (first && helpers_.empty() && pending_.size() > kWalkedAlone) start_helpers();
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  void start_helpers() {
    const std::size_t threads = std::min<std::size_t>(kWalkThreads, std::thread::hardware_concurrency());
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        helpers_.emplace_back([this] { work(false); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the walk is only slower
      }
    }
  }

  // Brings `node` up to date; false when it is no directory of this file system (any more).
  std::expected<bool, UnheldRepositories> look(Node& node, const std::string& rel, std::vector<char>& buffer) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (rel.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(dir_, rel.c_str(), flags, kStatxMask, &sx) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;  // gone meanwhile
      return failed(rel, errno);
    }
    if (!S_ISDIR(sx.stx_mode)) return false;
    if (!trusted_ || !unchanged(node, sx)) {
      auto listed = list(node, rel, buffer);
      if (!listed || !*listed) return listed;
    }
    seen_ += node.entries;
    return true;
  }

  std::expected<bool, UnheldRepositories> list(Node& node, const std::string& rel, std::vector<char>& buffer) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    long opened;
    int attempts = 0;
    do opened = ::syscall(SYS_openat2, dir_, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    while (opened < 0 && ((errno == EAGAIN && ++attempts < 16) || errno == EINTR));
    if (opened < 0) {
      // Another file system mounted here, or replaced meanwhile by something else.
      if (errno == EXDEV || errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
      return failed(rel, errno);
    }
    Fd fd(static_cast<int>(opened));
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct statx sx {};
    if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &sx) != 0) return failed(rel, errno);
    node.ino = sx.stx_ino;
    node.dev_major = sx.stx_dev_major;
    node.dev_minor = sx.stx_dev_minor;
    node.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    node.ctime = sx.stx_ctime;
    node.settled = sx.stx_ctime.tv_sec < now.tv_sec - 1;

    std::map<std::string, std::unique_ptr<Node>> before;
    for (auto& sub : node.dirs) before.emplace(sub->name, std::move(sub));
    node.dirs.clear();
    node.entries = 0;
    node.git = DT_UNKNOWN;
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(rel, errno);
      if (n == 0) break;
      for (long at = 0; at < n;) {
        // The kernel's records, as the C library lays out its own.
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
        at += d->d_reclen;
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        ++node.entries;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
        if (name == kGit) {
          node.git = type;
          continue;  // held whole: nothing inside needs a look
        }
        if (type != DT_DIR) continue;
        auto it = before.find(std::string(name));
        auto sub = it != before.end() ? std::move(it->second) : std::make_unique<Node>();
        sub->name = name;
        node.dirs.push_back(std::move(sub));
      }
      // Counted as it goes: a folder far past the limit is not listed to its end, nor kept.
      if (seen_ + node.entries > limits_.entries) {
        node.settled = false;
        break;
      }
    }
    return true;
  }

  std::unexpected<UnheldRepositories> failed(const std::string& rel, int error) {
    return std::unexpected(UnheldRepositories{Unheld::unreadable, (rel.empty() ? "." : rel) + ": " + os_error(error)});
  }

  int dir_;
  const RepositoryLimits& limits_;
  bool trusted_;
  std::atomic<std::size_t> seen_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> pending_;
  std::size_t busy_ = 0;
  std::optional<UnheldRepositories> failure_;
  std::vector<Found> found_;
  std::vector<std::thread> helpers_;
};

// The walks of the folders searched lately, each kept until a newer one pushes it out.
struct Kept {
  std::mutex lock;
  std::uint64_t ino = 0;
  std::uint32_t dev_major = 0, dev_minor = 0;
  Node root;
};
constexpr std::size_t kKeptFolders = 8;
std::mutex kept_lock;
std::list<std::pair<std::string, std::shared_ptr<Kept>>> kept_folders;

std::shared_ptr<Kept> kept_for(const std::string& folder) {
  std::lock_guard guard(kept_lock);
  for (auto it = kept_folders.begin(); it != kept_folders.end(); ++it) {
    if (it->first != folder) continue;
    kept_folders.splice(kept_folders.begin(), kept_folders, it);
    return it->second;
  }
  kept_folders.emplace_front(folder, std::make_shared<Kept>());
  if (kept_folders.size() > kKeptFolders) kept_folders.pop_back();
  return kept_folders.front().second;
}

}  // namespace

// ---- what each repository names ----

namespace {

constexpr std::size_t kSmallFile = 4 << 20;
constexpr int kMaxLinks = 40;
// Git's own limit for includes within includes.
constexpr int kIncludeDepth = 10;

enum class Where {
  inside,   // beneath the folder, at `rel`
  outside,  // elsewhere, at `path`
  absent,   // not there, and nothing here can put it there
  unheld,   // a link in the folder on the way, or not there yet where a command could make it
};
struct Located {
  Where where;
  std::string path;  // absolute, links resolved
  std::string rel;   // beneath the folder (inside)
};

class Search {
 public:
  Search(int dir, const std::string& folder) : dir_(dir), folder_(names_of(folder)) {
    std::erase(folder_, ".");
    if (const char* home = std::getenv("HOME")) home_ = home;
  }

  std::optional<UnheldRepositories> run(const std::vector<Found>& found) {
    // Every `.git` first, so that links inside them count as held while the rest is read.
    for (const auto& entry : found) {
      if (entry.type == DT_LNK) return UnheldRepositories{Unheld::linked_repository, {}};
      if (entry.type == DT_DIR || entry.type == DT_REG) hold(entry.rel);
    }
    for (const auto& entry : found) {
      if (entry.type == DT_DIR || entry.type == DT_REG) repository(entry);
      if (unheld_) return unheld_;
    }
    return std::nullopt;
  }

  Repositories places() const {
    std::set<std::string> above;
    for (const auto& place : held_) {
      for (std::string up = parent_of(place); !up.empty(); up = parent_of(up)) above.insert(up);
    }
    Repositories out;
    for (const auto& rel : above) out.places.push_back(RepositoryPlace{rel, false});
    for (const auto& rel : held_) out.places.push_back(RepositoryPlace{rel, true});
    std::sort(out.places.begin(), out.places.end(),
              [](const RepositoryPlace& a, const RepositoryPlace& b) { return tree_order(a.rel, b.rel); });
    return out;
  }

 private:
  std::string absolute(const std::string& rel) const {
    std::string out = "/" + joined(folder_);
    if (!rel.empty()) out += (out == "/" ? "" : "/") + rel;
    return out;
  }

  // Inside the folder: the rest of the names below it.
  std::optional<std::string> inside(const std::vector<std::string>& names) const {
    if (names.size() < folder_.size() || !std::equal(folder_.begin(), folder_.end(), names.begin())) {
      return std::nullopt;
    }
    return joined(names, folder_.size());
  }

  bool held(const std::string& rel) const {
    for (std::string up = rel;; up = parent_of(up)) {
      if (held_.contains(up)) return true;
      if (up.empty()) return false;
    }
  }

  void hold(const std::string& rel) {
    if (held(rel)) return;
    // What lies inside follows it in the set's order.
    auto it = held_.lower_bound(rel);
    while (it != held_.end() && within(*it, rel)) it = held_.erase(it);
    held_.insert(rel);
  }

  void fail(Unheld why, std::string detail = {}) {
    if (!unheld_) unheld_ = UnheldRepositories{why, std::move(detail)};
  }

  // Follows `path` (absolute) as git would open it. A link met in the folder outside what is held
  // could be replaced by a command, and a name missing there could be made by one.
  Located locate(const std::string& path) const {
    std::deque<std::string> pending;
    for (auto& name : names_of(path)) pending.push_back(std::move(name));
    std::vector<std::string> done;
    int links = 0;
    while (!pending.empty()) {
      std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        if (!done.empty()) done.pop_back();
        continue;
      }
      const auto container = inside(done);
      const bool changeable = container && !held(*container);
      done.push_back(std::move(name));
      const std::string here = "/" + joined(done);
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0) {
        if (changeable) return Located{Where::unheld, here, {}};
        return Located{Where::absent, here, {}};
      }
      if (!S_ISLNK(st.st_mode)) continue;
      if (changeable) return Located{Where::unheld, here, {}};
      if (++links > kMaxLinks) return Located{Where::absent, here, {}};
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
      ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return Located{Where::absent, here, {}};
      target.resize(static_cast<std::size_t>(n));
      done.pop_back();
      if (target.starts_with('/')) done.clear();
      auto names = names_of(target);
      pending.insert(pending.begin(), names.begin(), names.end());
    }
    const std::string path_done = "/" + joined(done);
    if (auto rel = inside(done)) return Located{Where::inside, path_done, *rel};
    return Located{Where::outside, path_done, {}};
  }

  // The bytes of a small regular file, or none when it is not one.
  std::optional<std::string> read(const Located& at) {
    Fd fd;
    if (at.where == Where::inside) {
      auto opened = local_fs::open_without_links(dir_, at.rel.empty() ? "." : at.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!opened) return gone(opened.error().code, at.path);
      fd = std::move(*opened);
    } else {
      fd = Fd(::open(at.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd) return gone(errno, at.path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return gone(errno, at.path);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kSmallFile) {
      fail(Unheld::unreadable, at.path + ": " + os_error(EFBIG));
      return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return gone(errno, at.path);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }

  // A file that git cannot open either is fine; any other failure leaves it unknown.
  std::optional<std::string> gone(int error, const std::string& path) {
    if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != EACCES) {
      fail(Unheld::unreadable, path + ": " + os_error(error));
    }
    return std::nullopt;
  }

  // `text` as git reads a path option: "~/" and "~user/" are home folders, a relative path lies
  // in `base`.
  std::optional<std::string> option_path(std::string text, const std::string& base) const {
    if (text.empty()) return std::nullopt;
    if (text.starts_with('~')) {
      auto slash = text.find('/');
      std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
      std::string home;
      if (user.empty()) {
        home = home_;
      } else {
        std::vector<char> buf(16384);
        struct passwd pw {}, *found = nullptr;
        if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) home = found->pw_dir;
      }
      if (home.empty()) return std::nullopt;
      return home + rest;
    }
    if (text.starts_with('/')) return text;
    return base + "/" + text;
  }

  // Where git keeps hold of what it found: held read only when it lies in the folder.
  std::optional<Located> take(const std::string& path, Unheld unheld_as) {
    Located at = locate(path);
    switch (at.where) {
      case Where::unheld:
        fail(unheld_as);
        return std::nullopt;
      case Where::absent:
        return std::nullopt;
      case Where::inside:
        hold(at.rel);
        return at;
      case Where::outside:
        return at;
    }
    return std::nullopt;
  }

  void repository(const Found& entry) {
    const std::string worktree = absolute(parent_of(entry.rel));
    Located gitdir{Where::inside, absolute(entry.rel), entry.rel};
    if (entry.type == DT_REG) {
      // "gitdir: <path>", relative to the folder that holds the file.
      auto text = read(gitdir);
      if (!text || !text->starts_with("gitdir: ")) return;
      std::string named = line_of(text->substr(8));
      if (named.empty()) return;
      auto taken = take(named.starts_with('/') ? named : worktree + "/" + named, Unheld::linked_repository);
      if (!taken) return;
      gitdir = *taken;
    }
    // A linked worktree's repository keeps its configuration and hooks in the common one.
    Located common = gitdir;
    if (auto file = take(gitdir.path + "/commondir", Unheld::linked_repository)) {
      if (auto text = read(*file)) {
        const std::string named = line_of(*text);
        if (!named.empty()) {
          auto taken = take(named.starts_with('/') ? named : gitdir.path + "/" + named, Unheld::linked_repository);
          if (!taken) return;
          common = *taken;
        }
      }
    }
    settings(common.path + "/config", worktree, 0);
    settings(gitdir.path + "/config.worktree", worktree, 0);
    hooks(common.path + "/hooks");
  }

  void settings(const std::string& path, const std::string& worktree, int depth) {
    auto file = take(path, Unheld::linked_settings);
    if (!file) return;
    auto text = read(*file);
    if (!text) return;
    const ConfigPaths named = config_paths(*text);
    for (const auto& hook_path : named.hooks) {
      // Relative to the working tree, where git runs its hooks.
      if (auto at = option_path(hook_path, worktree)) hooks(*at);
    }
    for (const auto& include : named.includes) {
      // Relative to the file that names it, as git names that file.
      auto at = option_path(include, path.substr(0, path.rfind('/')));
      if (at && depth < kIncludeDepth) settings(*at, worktree, depth + 1);
    }
  }

  // A folder of hooks, and each hook in it that is a link: git runs what the link leads to.
  void hooks(const std::string& path) {
    auto taken = take(path, Unheld::linked_settings);
    if (!taken) return;
    Fd fd;
    if (taken->where == Where::inside) {
      auto opened = local_fs::open_without_links(dir_, taken->rel.empty() ? "." : taken->rel, O_RDONLY | O_DIRECTORY);
      if (!opened) {
        gone(opened.error().code, taken->path);
        return;
      }
      fd = std::move(*opened);
    } else {
      fd = Fd(::open(taken->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) {
        gone(errno, taken->path);
        return;
      }
    }
    DIR* d = ::fdopendir(fd.get());
    if (!d) return;
    fd.release();
    std::vector<std::string> links;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) links.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : links) take(taken->path + "/" + name, Unheld::linked_settings);
  }

  int dir_;
  std::vector<std::string> folder_;
  std::string home_;
  struct TreeOrder {
    bool operator()(const std::string& a, const std::string& b) const { return tree_order(a, b); }
  };
  std::set<std::string, TreeOrder> held_;
  std::optional<UnheldRepositories> unheld_;
};

}  // namespace

std::expected<Repositories, UnheldRepositories> find_repositories(int dir, const std::string& folder,
                                                                  const RepositoryLimits& limits) {
  struct statx root {};
  if (::statx(dir, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO, &root) != 0) {
    return std::unexpected(UnheldRepositories{Unheld::unreadable, ".: " + os_error(errno)});
  }
  auto kept = kept_for(folder);
  std::vector<Found> found;
  {
    std::lock_guard guard(kept->lock);
    // Another folder at that path since the last search: start afresh.
    if (kept->ino != root.stx_ino || kept->dev_major != root.stx_dev_major || kept->dev_minor != root.stx_dev_minor) {
      kept->root = Node{};
      kept->ino = root.stx_ino;
      kept->dev_major = root.stx_dev_major;
      kept->dev_minor = root.stx_dev_minor;
    }
    auto walked = Walk(dir, limits, keeps_change_times(dir)).run(kept->root);
    if (!walked) return std::unexpected(walked.error());
    found = std::move(*walked);
  }
  Search search(dir, folder);
  if (auto unheld = search.run(found)) return std::unexpected(*unheld);
  return search.places();
}

Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  switch (unheld.why) {
    case Unheld::linked_repository:
      return Refusal::make("denied", std::string(kLinkedRepository));
    case Unheld::linked_settings:
      return Refusal::make("denied",
                           "Commands do not run sandboxed in a folder where a repository takes its hooks or settings "
                           "from a link, or from a place that is not there yet; use full access.");
    case Unheld::too_many_files:
      return Refusal::make("denied", "This folder holds more than " + grouped(limits.entries) +
                                         " files, too many to find every repository in it before a command runs; "
                                         "grant a smaller folder, or use full access.");
    case Unheld::unreadable:
      break;
  }
  return Refusal::make("io", "The repositories in the folder could not be read: " + unheld.detail);
}

Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  switch (unheld.why) {
    case Unheld::linked_repository:
    case Unheld::linked_settings:
      return Refusal::make("denied",
                           "Not allowed: a repository in this folder takes its files through a link, so they cannot be "
                           "kept read-only here; use full access.");
    case Unheld::too_many_files:
      return Refusal::make("denied", "Not allowed: this folder holds more than " + grouped(limits.entries) +
                                         " files, too many to find every repository in it first; grant a smaller "
                                         "folder, or use full access.");
    case Unheld::unreadable:
      break;
  }
  return Refusal::make("io", "The repositories in the folder could not be read: " + unheld.detail);
}

}  // namespace orvane_desktop::local_work
