#include "src/local_work/repository_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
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
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/local_work/links.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/mounts.hpp"

namespace orvane_desktop::local_work {

using links::child;

using platform::process::Fd;

namespace {

std::string os_error(int error) { return platform::files::os_error(error); }

// Beneath `dir`, following no link.
long open_beneath(int dir, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long opened;
  int attempts = 0;
  do opened = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  while (opened < 0 && ((errno == EAGAIN && ++attempts < 16) || errno == EINTR));
  return opened;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// HEAD as git reads it to tell a repository: a link into refs/, "ref: refs/…", or an object name.
bool head_reads(int dirfd) {
  struct stat st {};
  if (::fstatat(dirfd, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    auto target = links::link_text(dirfd, "HEAD");
    return target && target->starts_with("refs/");
  }
  Fd fd(::openat(dirfd, "HEAD", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[256];
  ssize_t n;
  do n = ::read(fd.get(), buffer, sizeof buffer - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  if (text.starts_with("ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\v' || text.front() == '\f')) {
      text.remove_prefix(1);
    }
    return text.starts_with("refs/");
  }
  // The shorter of git's object names: a longer one begins with as many hex digits.
  return text.size() >= 40 && std::all_of(text.begin(), text.begin() + 40, hex);
}

// `name` is `lower` (lower case) under some letter case.
bool same_letters(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (platform::text::ascii_lower(name[i]) != lower[i]) return false;
  }
  return true;
}

bool is_directory_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool git_name(std::string_view name) { return same_letters(name, ".git"); }

bool git_directory(int dirfd) {
  if (!head_reads(dirfd)) return false;
  struct stat st {};
  if (::fstatat(dirfd, "commondir", &st, 0) == 0) return true;
  return is_directory_at(dirfd, "objects") && is_directory_at(dirfd, "refs");
}

namespace {

// ---- the walk ----

// What the walk keeps of one directory, to look into it again only when it changed.
struct Node {
  std::string name;
  std::uint64_t ino = 0, mount = 0;
  std::uint32_t dev_major = 0, dev_minor = 0;
  statx_timestamp ctime{};
  // Listed whole more than a second after its last change, on a file system that keeps change
  // times: any later change shows in its change time.
  bool settled = false;
  std::size_t entries = 0;
  // Its `.git` entries with their types: one, as a rule, or none.
  std::vector<std::pair<std::string, unsigned char>> gits;
  // It holds a HEAD, and objects/ and refs/ or a commondir: git may take it for a repository.
  bool may_be_git = false;
  // The numbers of the regular files in it, sorted: where another name of a file git reads lies.
  std::vector<std::uint64_t> files;
  // An own folder's: its links, each with its text as it was listed.
  std::vector<std::pair<std::string, std::string>> links;
  // An own folder's: the watch that gives notice of its changes, added before it was listed; -1
  // for none.
  int watch = -1;
  std::vector<std::unique_ptr<Node>> dirs;
};

// Looking at each directory, one at a time, is most of a walk's time: a large folder is walked
// on a few threads at once.
constexpr std::size_t kWalkThreads = 4;
// Directories waiting before the other threads join in.
constexpr std::size_t kWalkedAlone = 256;
// Directories a thread takes at once.
constexpr std::size_t kWalkBatch = 64;

bool same_time(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr unsigned kStatxMask = STATX_TYPE | STATX_UID | STATX_INO | STATX_CTIME | STATX_MNT_ID;

bool unchanged(const Node& node, const struct statx& sx) {
  return node.settled && node.ino == sx.stx_ino && node.dev_major == sx.stx_dev_major &&
         node.dev_minor == sx.stx_dev_minor && same_time(node.ctime, sx.stx_ctime) &&
         ((sx.stx_mask & STATX_MNT_ID) == 0 || node.mount == sx.stx_mnt_id);
}

// The changes a directory's watch gives notice of: what changes its listing or its entries' own
// metadata, and its own going.
constexpr std::uint32_t kNoticed = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ONLYDIR;

// What a walk of an own folder knows from the notices of changes since the last one.
struct Notices {
  int fd = -1;  // where watches are added; -1 for none
  // The watches with a notice since, and those the system took away (their directory went).
  std::set<int> noticed, ended;
  // Whether a watch without a notice tells its directory unchanged: not when notices were lost,
  // or a mount beneath the folder came or went (a mount gives no notice).
  bool told = false;
  bool quiet(const Node& node) const { return told && node.watch >= 0 && !noticed.contains(node.watch); }
};

// Where the walk went onto another mount.
struct Crossing {
  std::string rel;
  std::uint64_t mount;
};

struct Walked {
  std::vector<GitEntry> found;
  std::vector<std::string> own, awaited;
  std::vector<Crossing> crossings;
  std::vector<std::string> skipped;
  // Some directory's record was made anew.
  bool changed = false;
};

class Walk {
 public:
  Walk(int dir, const RepositoryLimits& limits, std::set<dev_t> trusted, const OwnPlaces& own,
       const Notices* notices = nullptr)
      : dir_(dir), limits_(limits), trusted_(std::move(trusted)), own_(own.folders), awaited_(own.awaited),
        notices_(notices) {}

  // Own folders: directories looked at that no watch gives notice of.
  std::size_t unwatched() const { return unwatched_; }

  std::expected<Walked, UnheldRepositories> run(Node& root, std::uint64_t root_mount) {
    pending_.push_back(Job{&root, std::string(), root_mount});
    work(true);
    for (auto& helper : helpers_) helper.join();
    if (failure_) return std::unexpected(*failure_);
    // In the folder's order, whichever thread found what.
    std::sort(found_.begin(), found_.end(),
              [](const GitEntry& a, const GitEntry& b) { return links::tree_order(a.rel, b.rel); });
    std::sort(own_found_.begin(), own_found_.end(), links::tree_order);
    std::sort(awaited_found_.begin(), awaited_found_.end(), links::tree_order);
    return Walked{std::move(found_), std::move(own_found_), std::move(awaited_found_), std::move(crossings_),
                  std::move(skipped_), remade_};
  }

 private:
  struct Job {
    Node* node;
    std::string rel;
    std::uint64_t parent_mount;
  };

  void work(bool first) {
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      std::vector<char> buffer(32768);
      std::vector<Job> jobs, next;
      std::vector<GitEntry> found;
      std::vector<Crossing> crossings;
      std::vector<std::string> skipped, own;
      lock.lock();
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
        try {
          for (auto& job : jobs) {
            std::uint64_t mount = job.parent_mount;
            auto looked = look(*job.node, job.rel, buffer, mount);
            if (!looked) {
              failed = looked.error();
              break;
            }
            if (mount != job.parent_mount) crossings.push_back(Crossing{job.rel, mount});
            if (*looked == Looked::skipped) skipped.push_back(job.rel);
            if (*looked == Looked::own) own.push_back(job.rel);
            if (*looked == Looked::gone || *looked == Looked::skipped || *looked == Looked::own) continue;
            if (*looked == Looked::git_directory) {
              found.push_back(GitEntry{job.rel, GitEntry::Kind::directory});
              continue;  // held whole: nothing inside needs a look
            }
            for (const auto& [name, type] : job.node->gits) {
              const auto kind = type == DT_LNK   ? GitEntry::Kind::link
                                : type == DT_REG ? GitEntry::Kind::file
                                                 : GitEntry::Kind::directory;
              if (type == DT_DIR || type == DT_REG || type == DT_LNK) found.push_back(GitEntry{child(job.rel, name), kind});
            }
            for (auto& sub : job.node->dirs) next.push_back(Job{sub.get(), child(job.rel, sub->name), mount});
          }
          if (!failed && seen_ > limits_.entries) failed = UnheldRepositories{Unheld::too_many_files, {}, {}};
        } catch (const std::exception& e) {
          failed = UnheldRepositories{Unheld::unreadable, e.what(), {}};
        }
        lock.lock();
        --busy_;
        if (failed && !failure_) failure_ = std::move(failed);
        std::move(next.begin(), next.end(), std::back_inserter(pending_));
        std::move(found.begin(), found.end(), std::back_inserter(found_));
        std::move(crossings.begin(), crossings.end(), std::back_inserter(crossings_));
        std::move(skipped.begin(), skipped.end(), std::back_inserter(skipped_));
        std::move(own.begin(), own.end(), std::back_inserter(own_found_));
        own.clear();
        next.clear();
        found.clear();
        crossings.clear();
        skipped.clear();
        if (first && helpers_.empty() && pending_.size() > kWalkedAlone) start_helpers();
        changed_.notify_all();
      }
    } catch (...) {
      // Out of memory while taking work or handing it back: the walk as a whole fails.
      if (!lock.owns_lock()) lock.lock();
      if (!failure_) failure_ = UnheldRepositories{Unheld::unreadable, "the search ran out of memory", {}};
    }
    if (lock.owns_lock()) lock.unlock();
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

  enum class Looked {
    gone,
    directory,
    git_directory,
    skipped,  // another user's, which this one cannot enter
    own,      // one of the application's own folders: hidden whole, nothing inside needs a look
  };

  // Brings `node` up to date; `mount` becomes the mount it lies on.
  std::expected<Looked, UnheldRepositories> look(Node& node, const std::string& rel, std::vector<char>& buffer,
                                                 std::uint64_t& mount) {
    // An own folder's directory watched since it was listed, without a notice since: as listed.
    if (notices_ && notices_->quiet(node)) {
      mount = node.mount;
      seen_ += node.entries;
      return Looked::directory;
    }
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (rel.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(dir_, rel.c_str(), flags, kStatxMask, &sx) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Looked::gone;  // gone meanwhile
      return failed(rel, errno);
    }
    if (!S_ISDIR(sx.stx_mode)) return Looked::gone;
    if (sx.stx_mask & STATX_MNT_ID) mount = sx.stx_mnt_id;
    const std::pair<dev_t, ino_t> id{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
    if (own_.contains(id)) return Looked::own;
    if (awaited_.contains(id)) {
      std::lock_guard guard(mutex_);
      awaited_found_.push_back(rel);
    }
    // Nothing below a folder that this user cannot enter can be changed by a command or run by
    // the person's git, and only its owner can change that. One of their own they could open up.
    if (sx.stx_uid != user_ && !enterable(rel)) {
      std::string name = std::move(node.name);
      node = Node();
      node.name = std::move(name);
      remade_ = true;
      return Looked::skipped;
    }
    const bool trusted = trusted_.contains(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    // A watch the system took away gives no more notice: listed again, with a new one.
    const bool ended = notices_ && node.watch >= 0 && notices_->ended.contains(node.watch);
    Fd fd;
    if (!trusted || ended || !unchanged(node, sx)) {
      auto listed = list(node, rel, buffer, trusted, fd);
      if (!listed) return std::unexpected(listed.error());
      if (!*listed) return Looked::gone;
    }
    seen_ += node.entries;
    if (notices_) {
      if (node.watch < 0) ++unwatched_;
      return Looked::directory;
    }
    if (node.may_be_git) {
      if (!fd) {
        long opened = open_beneath(dir_, rel, O_RDONLY | O_DIRECTORY);
        if (opened < 0) {
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Looked::gone;
          return failed(rel, errno);
        }
        fd = Fd(static_cast<int>(opened));
      }
      if (git_directory(fd.get())) return Looked::git_directory;
    }
    return Looked::directory;
  }

  // Lists `node` again; false when it is no directory (any more). `fd` is left open on it.
  std::expected<bool, UnheldRepositories> list(Node& node, const std::string& rel, std::vector<char>& buffer,
                                               bool trusted, Fd& fd) {
    node.settled = false;
    remade_ = true;
    long opened = open_beneath(dir_, rel, O_RDONLY | O_DIRECTORY);
    if (opened < 0) {
      // Replaced meanwhile by something else.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
      return failed(rel, errno);
    }
    fd = Fd(static_cast<int>(opened));
    // Watched before it is listed: a change after the listing gives notice.
    if (notices_ && notices_->fd >= 0) {
      const std::string at = "/proc/self/fd/" + std::to_string(fd.get());
      node.watch = trusted ? ::inotify_add_watch(notices_->fd, at.c_str(), kNoticed) : -1;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct statx sx {};
    if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &sx) != 0) return failed(rel, errno);
    node.ino = sx.stx_ino;
    node.dev_major = sx.stx_dev_major;
    node.dev_minor = sx.stx_dev_minor;
    node.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    node.ctime = sx.stx_ctime;
    bool whole = true;

    std::map<std::string, std::unique_ptr<Node>> before;
    for (auto& sub : node.dirs) before.emplace(sub->name, std::move(sub));
    node.dirs.clear();
    node.entries = 0;
    node.gits.clear();
    node.files.clear();
    node.links.clear();
    bool head = false, objects = false, refs = false, commondir = false;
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
          if (::fstatat(fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return failed(child(rel, name), errno);
            whole = false;  // gone meanwhile, or back under another type
            continue;
          }
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
        if (type == DT_REG) node.files.push_back(d->d_ino);
        if (notices_ && type == DT_LNK) {
          auto text = links::link_text(fd.get(), d->d_name);
          if (!text) {
            if (errno != ENOENT && errno != EINVAL) return failed(child(rel, name), errno);
            whole = false;  // gone meanwhile, or back under another type
            continue;
          }
          node.links.emplace_back(name, std::move(*text));
        }
        // An own folder's git directory is looked into as any folder.
        if (!notices_ && git_name(name)) {
          node.gits.emplace_back(name, type);
          continue;  // held whole: nothing inside needs a look
        }
        // Under any letter case too: git_directory() then asks as git does.
        if (same_letters(name, "head")) head = head || type == DT_REG || type == DT_LNK;
        if (same_letters(name, "objects")) objects = objects || type == DT_DIR || type == DT_LNK;
        if (same_letters(name, "refs")) refs = refs || type == DT_DIR || type == DT_LNK;
        if (same_letters(name, "commondir")) commondir = commondir || type == DT_REG || type == DT_LNK;
        if (type != DT_DIR) continue;
        auto it = before.find(std::string(name));
        auto sub = it != before.end() ? std::move(it->second) : std::make_unique<Node>();
        sub->name = name;
        node.dirs.push_back(std::move(sub));
      }
      // Counted as it goes: a folder far past the limit is not listed to its end, nor remembered.
      if (seen_ + node.entries > limits_.entries) return true;
    }
    std::sort(node.files.begin(), node.files.end());
    node.may_be_git = head && (commondir || (objects && refs));
    node.settled = whole && trusted && sx.stx_ctime.tv_sec < now.tv_sec - 1;
    return true;
  }

  // With this user's own rights, as the kernel decides them (ACLs too): looking "." up in the
  // folder takes the right to enter it. Not faccessat(): without faccessat2 the C library checks
  // only the mode bits there.
  bool enterable(const std::string& rel) const {
    auto inside = local_fs::open_without_links(dir_, (rel.empty() ? std::string(".") : rel) + "/.", O_PATH | O_DIRECTORY);
    return inside || inside.error().code != EACCES;
  }

  // `mount` carries the place until the mount holding it is known.
  std::unexpected<UnheldRepositories> failed(const std::string& rel, int error) {
    return std::unexpected(UnheldRepositories{
        .why = Unheld::unreadable, .detail = (rel.empty() ? "." : rel) + ": " + os_error(error), .mount = rel, .error = error});
  }

  int dir_;
  const uid_t user_ = ::geteuid();
  const RepositoryLimits& limits_;
  const std::set<dev_t> trusted_;
  const std::set<std::pair<dev_t, ino_t>>& own_;
  const std::set<std::pair<dev_t, ino_t>>& awaited_;
  std::vector<std::string> awaited_found_;
  const Notices* notices_;
  std::atomic<std::size_t> unwatched_{0};
  std::vector<std::string> own_found_;
  std::atomic<std::size_t> seen_{0};
  std::atomic<bool> remade_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> pending_;
  std::size_t busy_ = 0;
  std::optional<UnheldRepositories> failure_;
  std::vector<GitEntry> found_;
  std::vector<Crossing> crossings_;
  std::vector<std::string> skipped_;
  std::vector<std::thread> helpers_;
};

// The walks of the folders searched lately (the application's own three among them, which every
// search looks through), each remembered until a newer one pushes it out.
struct RememberedWalk {
  std::mutex lock;
  std::uint64_t ino = 0;
  std::uint32_t dev_major = 0, dev_minor = 0;
  Node root;
  // Counts the times `root` was started afresh: what a walk tells of it later holds only while
  // no other walk has started it afresh since (a failed one leaves it empty).
  std::uint64_t started = 0;
  // Counts the times anything in `root` was made anew, a start afresh too.
  std::uint64_t changes = 0;
  // The numbers of its regular files as they were at `changes`, with the file systems they lie
  // on, kept while nothing changes.
  struct Numbers {
    std::uint64_t changes = 0;
    std::shared_ptr<const FileNumbers> files;
    std::set<dev_t> devices;
  };
  std::optional<Numbers> numbers;
  // Its links with where they stand, as they were at `changes`, kept while nothing changes.
  std::optional<std::pair<std::uint64_t, std::shared_ptr<const WalkedLinks>>> links;

  // An own folder's: the notices of changes to the directories listed, where they can be had.
  Fd notices;
  // Every directory of the last walk was watched before it was listed, and nothing failed.
  bool watched = false;
  // The mounts beneath the folder at the last walk, and what it found.
  std::vector<std::uint64_t> beneath;
  std::optional<Walked> last;

  // Anew: what was remembered of the folder goes, the watches with it.
  void afresh(bool own_folder) {
    root = Node{};
    ++started;
    ++changes;
    watched = false;
    last.reset();
    if (own_folder) notices = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }
};
constexpr std::size_t kRememberedWalks = 11;
std::mutex remembered_lock;
std::list<std::pair<std::string, std::shared_ptr<RememberedWalk>>> remembered_walks;

// A search of a folder and a walk of it as an own folder are remembered apart.
std::shared_ptr<RememberedWalk> remembered_walk(const std::string& folder, bool own_folder) {
  const std::string key = (own_folder ? "own:" : "search:") + folder;
  std::lock_guard guard(remembered_lock);
  for (auto it = remembered_walks.begin(); it != remembered_walks.end(); ++it) {
    if (it->first != key) continue;
    remembered_walks.splice(remembered_walks.begin(), remembered_walks, it);
    return it->second;
  }
  remembered_walks.emplace_front(key, std::make_shared<RememberedWalk>());
  if (remembered_walks.size() > kRememberedWalks) remembered_walks.pop_back();
  return remembered_walks.front().second;
}

// The notices since the last walk, into `notices`; lost ones (the system's queue overflowed, or it
// cannot be read) leave no notice to go by.
void take_notices(RememberedWalk& walk, Notices& notices) {
  notices.fd = walk.notices.get();
  notices.told = walk.notices.get() >= 0;
  if (!notices.told) return;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(walk.notices.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) notices.told = false;
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event {};
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) notices.told = false;
      if (event.wd < 0) continue;
      notices.noticed.insert(event.wd);
      if (event.mask & IN_IGNORED) notices.ended.insert(event.wd);
    }
  }
}

// The links of every folder the walk listed, gathered again only when one changed. `walk` is
// locked.
std::shared_ptr<const WalkedLinks> listed_links(RememberedWalk& walk) {
  if (!walk.links || walk.links->first != walk.changes) {
    WalkedLinks found;
    std::vector<std::pair<const Node*, std::string>> stack{{&walk.root, std::string()}};
    while (!stack.empty()) {
      auto [node, rel] = std::move(stack.back());
      stack.pop_back();
      for (const auto& [name, text] : node->links) found.emplace_back(child(rel, name), text);
      for (const auto& sub : node->dirs) stack.emplace_back(sub.get(), child(rel, sub->name));
    }
    walk.links.emplace(walk.changes, std::make_shared<const WalkedLinks>(std::move(found)));
  }
  return walk.links->second;
}

// File systems whose listings give each entry the number its metadata gives (an overlay's need
// not).
bool numbers_entries(std::string_view type) {
  constexpr std::string_view kNumbered[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "f2fs", "jfs", "reiserfs",
                                            "nilfs2", "bcachefs", "zfs", "ramfs"};
  return std::find(std::begin(kNumbered), std::end(kNumbered), type) != std::end(kNumbered);
}

// The names of the files of `wanted` in the folders the walk listed, each checked by looking; a
// folder that cannot be looked at again (but for one gone meanwhile) cannot tell.
std::expected<std::vector<std::string>, UnheldRepositories> numbered_names(int dir, const Node& root,
                                                                           const FileNumbers& wanted) {
  auto is_wanted = [&](dev_t dev, ino_t ino) {
    return std::binary_search(wanted.begin(), wanted.end(), std::pair(dev, ino));
  };
  std::vector<std::string> out;
  std::vector<std::pair<const Node*, std::string>> stack{{&root, std::string()}};
  while (!stack.empty()) {
    auto [node, rel] = std::move(stack.back());
    stack.pop_back();
    for (const auto& sub : node->dirs) stack.emplace_back(sub.get(), child(rel, sub->name));
    const dev_t dev = makedev(node->dev_major, node->dev_minor);
    if (std::none_of(node->files.begin(), node->files.end(), [&](std::uint64_t ino) { return is_wanted(dev, ino); })) {
      continue;
    }
    auto untold = [&](int error) {
      return std::unexpected(UnheldRepositories{
          .why = Unheld::unreadable, .detail = (rel.empty() ? "." : rel) + ": " + os_error(error), .error = error});
    };
    long opened = open_beneath(dir, rel, O_RDONLY | O_DIRECTORY);
    if (opened < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // gone meanwhile
      return untold(errno);
    }
    DIR* d = ::fdopendir(static_cast<int>(opened));
    if (!d) {
      const int error = errno;
      ::close(static_cast<int>(opened));
      return untold(error);
    }
    while (dirent* e = ::readdir(d)) {
      if (!is_wanted(dev, e->d_ino)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          is_wanted(st.st_dev, st.st_ino)) {
        out.push_back(child(rel, e->d_name));
      }
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end(), links::tree_order);
  return out;
}

// The regular files of every folder the walk listed, gathered again only when one changed; none
// where one lies on a file system outside `numbered`. `walk` is locked.
std::shared_ptr<const FileNumbers> numbered_files(RememberedWalk& walk, const std::set<dev_t>& numbered) {
  if (!walk.numbers || walk.numbers->changes != walk.changes) {
    FileNumbers files;
    std::set<dev_t> devices;
    std::vector<const Node*> stack{&walk.root};
    while (!stack.empty()) {
      const Node* node = stack.back();
      stack.pop_back();
      for (const auto& sub : node->dirs) stack.push_back(sub.get());
      if (node->files.empty()) continue;
      const dev_t dev = makedev(node->dev_major, node->dev_minor);
      devices.insert(dev);
      for (std::uint64_t ino : node->files) files.emplace_back(dev, static_cast<ino_t>(ino));
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    walk.numbers = RememberedWalk::Numbers{walk.changes, std::make_shared<const FileNumbers>(std::move(files)),
                                           std::move(devices)};
  }
  for (dev_t dev : walk.numbers->devices) {
    if (!numbered.contains(dev)) return nullptr;
  }
  return walk.numbers->files;
}

}  // namespace

namespace {

std::expected<WalkedFolder, UnheldRepositories> walk(int dir, const std::string& folder, const RepositoryLimits& limits,
                                                     const OwnPlaces& own, bool own_folder,
                                                     const std::vector<Mount>* given = nullptr) {
  std::vector<std::string> names = local_fs::names_of(folder);
  std::erase(names, ".");
  const std::string top = "/" + links::joined(names);
  auto rel_of = [&](const std::string& point) {
    return top == "/" ? point.substr(1) : point.substr(std::min(point.size(), top.size() + 1));
  };

  struct statx root {};
  if (::statx(dir, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_MNT_ID, &root) != 0) {
    const int error = errno;
    return std::unexpected(UnheldRepositories{.why = Unheld::unreadable, .detail = ".: " + os_error(error), .error = error});
  }
  local_fs::IoResult<std::vector<Mount>> read;
  if (!given) {
    read = mount_table();
    if (!read) {
      return std::unexpected(UnheldRepositories{
          .why = Unheld::unreadable, .detail = "/proc/self/mountinfo: " + read.error().text, .error = read.error().code});
    }
  }
  const std::vector<Mount>* table = given ? given : &*read;
  // The file systems mounted beneath the folder, which the walk goes into like any folder.
  std::vector<const Mount*> beneath;
  std::set<dev_t> trusted, numbered;
  WalkedFolder out;
  out.devices.push_back(makedev(root.stx_dev_major, root.stx_dev_minor));
  for (const auto& m : *table) {
    if (keeps_change_times(m.type)) trusted.insert(m.dev);
    if (numbers_entries(m.type)) numbered.insert(m.dev);
    if (m.hidden || m.point == top || !links::within(m.point, top == "/" ? std::string_view() : std::string_view(top))) continue;
    beneath.push_back(&m);
    out.devices.push_back(m.dev);
  }
  std::sort(out.devices.begin(), out.devices.end());
  out.devices.erase(std::unique(out.devices.begin(), out.devices.end()), out.devices.end());
  if (auto stuck = unanswered(beneath, limits.answer)) return std::unexpected(*stuck);

  // The mount beneath the folder that holds `rel`, if any.
  auto mount_holding = [&](const std::string& rel) -> const Mount* {
    const Mount* deepest = nullptr;
    for (const Mount* m : beneath) {
      if (links::within(rel, rel_of(m->point)) && (!deepest || m->point.size() > deepest->point.size())) deepest = m;
    }
    return deepest;
  };

  auto walk = remembered_walk(folder, own_folder);
  Walked walked;
  std::uint64_t started = 0;
  {
    std::lock_guard guard(walk->lock);
    // Another folder at that path since the last search: start afresh.
    if (walk->ino != root.stx_ino || walk->dev_major != root.stx_dev_major || walk->dev_minor != root.stx_dev_minor) {
      walk->afresh(own_folder);
      walk->ino = root.stx_ino;
      walk->dev_major = root.stx_dev_major;
      walk->dev_minor = root.stx_dev_minor;
    }
    const std::uint64_t root_mount = (root.stx_mask & STATX_MNT_ID) ? root.stx_mnt_id : 0;
    std::vector<std::uint64_t> mounts;
    for (const Mount* m : beneath) mounts.push_back(m->id);
    std::sort(mounts.begin(), mounts.end());
    Notices notices;
    if (own_folder) {
      take_notices(*walk, notices);
      // A mount beneath it gives no notice: when one came or went, every directory is looked at.
      if (mounts != walk->beneath) notices.told = false;
    }
    std::expected<Walked, UnheldRepositories> result = std::unexpected(UnheldRepositories{Unheld::unreadable, {}, {}});
    if (own_folder && notices.told && notices.noticed.empty() && walk->watched && walk->last) {
      // Nothing noticed since a walk that watched every directory before it listed it.
      result = *walk->last;
      result->changed = false;
    } else {
      try {
        Walk walking(dir, limits, std::move(trusted), own, own_folder ? &notices : nullptr);
        result = walking.run(walk->root, root_mount);
        walk->watched = result && notices.fd >= 0 && walking.unwatched() == 0;
      } catch (const std::exception& e) {
        result = std::unexpected(UnheldRepositories{Unheld::unreadable, e.what(), {}});
      }
    }
    if (!result) {
      // Whatever was half looked at is looked at afresh next time.
      walk->afresh(own_folder);
      auto unheld = result.error();
      if (unheld.why == Unheld::unreadable) {
        if (const Mount* m = mount_holding(unheld.mount)) {
          unheld = UnheldRepositories{
              .why = Unheld::unwalked_mount, .detail = std::move(unheld.detail), .mount = m->point, .error = unheld.error};
        }
      }
      if (unheld.why != Unheld::unwalked_mount) unheld.mount.clear();
      // Counted over every file system: the sentence names those mounted beneath the folder.
      if (unheld.why == Unheld::too_many_files) {
        for (const Mount* m : beneath) unheld.mounts.push_back(m->point);
      }
      return std::unexpected(std::move(unheld));
    }
    walked = std::move(*result);
    if (walked.changed) ++walk->changes;
    started = walk->started;
    if (own_folder) {
      walk->beneath = std::move(mounts);
      walk->last = walked;
    }
  }
  // Every file system the table names beneath the folder was walked, unless it lies inside a
  // git directory, which is held whole.
  for (const Mount* m : beneath) {
    const std::string rel = rel_of(m->point);
    // No one here reaches one beneath a folder skipped for it, or hidden whole.
    if (std::any_of(walked.skipped.begin(), walked.skipped.end(),
                    [&](const std::string& s) { return links::within(rel, s); }) ||
        std::any_of(walked.own.begin(), walked.own.end(), [&](const std::string& s) { return links::within(rel, s); })) {
      continue;
    }
    // A part of the application's own folders, known by the mount itself wherever its point lies
    // (in a git directory too); a file system that may show them stops commands.
    if (auto part = own.mounts.find(m->id); part != own.mounts.end()) {
      if (removed(*m) && !out.removed_own) out.removed_own = m->point;
      auto& places = part->second ? out.own : out.own_files;
      if (std::find(places.begin(), places.end(), rel) == places.end()) places.push_back(rel);
      continue;
    }
    if (own.views.contains(m->dev)) {
      if (!out.view) out.view = m->point;
      continue;
    }
    // A file mounted over a file holds no repository.
    struct stat st {};
    if (::lstat(m->point.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) continue;
    if (std::any_of(walked.found.begin(), walked.found.end(),
                    [&](const GitEntry& e) { return e.kind != GitEntry::Kind::file && links::within(rel, e.rel); })) {
      continue;
    }
    const bool reached = std::any_of(walked.crossings.begin(), walked.crossings.end(),
                                     [&](const Crossing& c) { return c.mount == m->id && c.rel == rel; });
    if (!reached) {
      return std::unexpected(UnheldRepositories{Unheld::unwalked_mount, "it could not be reached from the folder", m->point});
    }
  }
  out.found = std::move(walked.found);
  if (!walked.awaited.empty()) out.awaited = walked.awaited.front();
  for (auto& rel : walked.own) {
    if (std::find(out.own.begin(), out.own.end(), rel) == out.own.end()) out.own.push_back(std::move(rel));
  }
  std::sort(out.own.begin(), out.own.end(), links::tree_order);
  std::sort(out.own_files.begin(), out.own_files.end(), links::tree_order);
  auto handle = std::make_shared<const Fd>(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  const int unduped = *handle ? 0 : errno;
  out.names = [handle, unduped, walk, started, numbered, devices = out.devices](
                  const FileNumbers& wanted) -> std::expected<std::vector<std::string>, UnheldRepositories> {
    if (!*handle) {
      return std::unexpected(
          UnheldRepositories{.why = Unheld::unreadable, .detail = ".: " + os_error(unduped), .error = unduped});
    }
    const auto unnumbered =
        std::unexpected(UnheldRepositories{.why = Unheld::own_names, .detail = "a file system in it does not number its files"});
    for (const auto& file : wanted) {
      const bool walked_there = std::binary_search(devices.begin(), devices.end(), file.first);
      if (walked_there && !numbered.contains(file.first)) return unnumbered;
    }
    std::lock_guard guard(walk->lock);
    if (walk->started != started) return std::unexpected(UnheldRepositories{.why = Unheld::searched_afresh});
    return numbered_names(handle->get(), walk->root, wanted);
  };
  const bool held_whole = std::any_of(out.found.begin(), out.found.end(),
                                      [](const GitEntry& e) { return e.kind == GitEntry::Kind::directory; });
  out.files = [walk, started, numbered = std::move(numbered), held_whole]() -> std::shared_ptr<const FileNumbers> {
    if (held_whole) return nullptr;
    std::lock_guard guard(walk->lock);
    if (walk->started != started) return nullptr;
    return numbered_files(*walk, numbered);
  };
  if (own_folder) {
    out.links = [walk, started]() -> std::shared_ptr<const WalkedLinks> {
      std::lock_guard guard(walk->lock);
      if (walk->started != started) return nullptr;
      return listed_links(*walk);
    };
  }
  return out;
}

}  // namespace

std::expected<WalkedFolder, UnheldRepositories> walk_folder(int dir, const std::string& folder,
                                                            const RepositoryLimits& limits, const OwnPlaces& own) {
  return walk(dir, folder, limits, own, false);
}

std::expected<WalkedFolder, UnheldRepositories> walk_own_folder(int dir, const std::string& folder,
                                                                const RepositoryLimits& limits,
                                                                const std::vector<Mount>& table) {
  return walk(dir, folder, limits, {}, true, &table);
}

}  // namespace orvane_desktop::local_work
