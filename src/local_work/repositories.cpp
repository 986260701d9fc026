#include "src/local_work/repositories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/local_work/links.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/mounts.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/local_work/repository_walk.hpp"

namespace orvane_desktop::local_work {

using links::joined;
using links::parent_of;
using links::tree_order;

using local_fs::names_of;
using platform::process::Fd;

bool has_git_name(std::string_view rel) {
  const auto names = names_of(rel);
  // Under any letters: a file system that ignores case opens ".GIT" as ".git".
  return std::ranges::any_of(names, [](const std::string& name) { return git_name(name); });
}

std::optional<Identity> identity_at(int dir, std::string_view rel) {
  auto fd = local_fs::open_without_links(dir, rel.empty() ? "." : std::string(rel), O_PATH | O_NOFOLLOW);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

namespace {

Reached reached(const Repositories& found, Reached::How how, const std::string& rel) {
  auto it = found.what.find(rel);
  return Reached{how, it != found.what.end() ? it->second : GitPlace{GitPlaceKind::git_directory, {}, rel}};
}

}  // namespace

std::optional<Reached> Repositories::holds_by_name(std::string_view rel, Change change) const {
  const bool removal = change == Change::removes;
  const std::string_view self = rel == "." ? std::string_view() : rel;
  for (const auto& place : places) {
    if (place.read_only && links::within(self, place.rel)) return reached(*this, Reached::How::inside, place.rel);
    if (removal && place.read_only && links::within(place.rel, self)) {
      return reached(*this, Reached::How::holds, place.rel);
    }
  }
  // A removal makes nothing: only what would make a missing place is refused.
  if (removal) return std::nullopt;
  for (const auto& place : missing) {
    if (links::within(self, place.rel)) return Reached{Reached::How::makes, place.place, false};
  }
  return std::nullopt;
}

namespace {

std::string os_error(int error) { return platform::files::os_error(error); }

// The path a pointer file names: git drops only the line end after it.
std::string line_of(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

constexpr std::size_t kSmallFile = 4 << 20;
// Git's own limit for includes within includes.
constexpr int kIncludeDepth = 10;

enum class Where {
  inside,   // beneath the folder, at `rel`
  outside,  // elsewhere, at `path`
  absent,   // not there, and nothing here can put it there
  missing,  // not there yet, at `rel` in the folder, where a command could make it
  unheld,   // a link in the folder on the way, or unreadable where a command could change it
};
struct Located {
  Where where;
  std::string path;  // absolute, links resolved; for unheld, the link met or the name that failed
  std::string rel;   // beneath the folder (inside)
  int error = 0;     // unheld: why the name could not be looked at; 0 for a link
  bool link = false;  // unheld: `path` is a link
};

// What git does with a place: runs, copies or trusts it, or reads it as config; or reads it only
// as data, so that it is held while it is there as a file of the folder, and nothing is asked for
// otherwise (missing, a link, another name), since what a command could make of it runs nothing.
enum class Use : std::uint8_t { git_uses, data };

// What names a place git reads, for the sentence when it cannot be held.
struct Source {
  GitPlaceKind kind;
  std::string option = {};
  std::string config = {};  // the file `option` stands in, as shown
  Use use = Use::git_uses;
  bool data() const { return use == Use::data; }
  // What lies in the place, named the same way.
  Source within(GitPlaceKind inner) const { return Source{inner, option, config, use}; }
};

// A value git config gives an option, and the file it stands in, as shown.
struct Naming {
  std::string value;
  std::string option;
  std::string config;
  Source as(GitPlaceKind kind, Use use = Use::git_uses) const { return Source{kind, option, config, use}; }
};

// How a file of git config outside the folder is called in a sentence: by what it is to git, never
// by where it lies, which the agent may not learn.
struct ConfigRole {
  std::string_view self;      // the file itself
  std::string_view included;  // a file it includes, at any depth
};
constexpr ConfigRole kSystemConfig{"the system's git configuration", "a file the system's git configuration includes"};
constexpr ConfigRole kGlobalConfig{"your global git configuration", "a file your global git configuration includes"};
constexpr ConfigRole kRepositoryConfig{"the git configuration of a repository outside this folder",
                                       "a file the git configuration of a repository outside this folder includes"};
// What else the search reads outside the folder.
constexpr std::string_view kOutsidePointer = "the .git file of a repository around this folder";
constexpr std::string_view kOutsideCommondir = "the commondir file of a repository outside this folder";
constexpr std::string_view kOutsidePlace = "a place outside this folder";

// Which of the paths named `place` takes: all, or only those relative to its base.
enum class Bases : std::uint8_t { every_path, relative_only };

// What git config files named, includes followed, placed only once the repository is known:
// relative hooks folders and programs lie in its working tree.
struct Named {
  std::vector<Naming> hooks, worktrees, programs, templates, program_files, paths, data;
};

// `name` with the case of each letter turned, the spelling a file system that ignores case takes
// for the same name; `name` itself when no letter of it has a case.
std::string other_case(std::string_view name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t from = i;
    const char32_t c = platform::text::next_scalar(name, i);
    const std::string_view bytes = name.substr(from, i - from);
    if (c < 0x80) {
      const char ascii = static_cast<char>(c);
      const char lower = platform::text::ascii_lower(ascii);
      out += lower != ascii ? lower : platform::text::ascii_upper(ascii);
      continue;
    }
    // Bytes that are no UTF-8 stay as they are.
    if (!utf8 || (c == U'\uFFFD' && bytes != "\xef\xbf\xbd")) {
      out += bytes;
      continue;
    }
    auto turned = ::towupper_l(static_cast<wint_t>(c), utf8);
    if (turned == static_cast<wint_t>(c)) turned = ::towlower_l(static_cast<wint_t>(c), utf8);
    platform::text::append_utf8(out, static_cast<char32_t>(turned));
  }
  return out;
}

// Whether the directory `dirfd` lists an entry of exactly that name.
bool listed(int dirfd, const std::string& name) {
  Fd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return false;
  fd.release();
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (name == e->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

class Search {
 public:
  Search(int dir, const std::string& folder, WalkedFolder walked)
      : dir_(dir), folder_(names_of(folder)), devices_(std::move(walked.devices)), names_(std::move(walked.names)) {
    std::erase(folder_, ".");
    if (const char* home = std::getenv("HOME")) home_ = home;
  }

  std::optional<UnheldRepositories> run(const std::vector<GitEntry>& found) {
    // Every git directory and `.git` first, so that links inside them count as held while the
    // rest is read.
    for (const auto& entry : found) {
      if (entry.kind == GitEntry::Kind::link) {
        GitPlace place{GitPlaceKind::git_directory, GitPlaceState::link, entry.rel};
        // Where it points is told only when that lies in the folder.
        const std::string text = links::link_text(dir_, entry.rel.c_str()).value_or(std::string());
        const std::string pointed = text.starts_with('/') ? text : absolute(parent_of(entry.rel)) + "/" + text;
        if (text.empty()) {
        } else if (inside(normal(pointed))) {
          place.target = text;
        } else {
          place.points_outside = true;
        }
        fail(std::move(place));
        return unheld_;
      }
      hold(entry.rel, GitPlace{GitPlaceKind::git_directory, {}, entry.rel});
    }
    person();
    if (unheld_) return unheld_;
    around();
    for (const auto& entry : found) {
      const bool dot_git = git_name(std::string_view(entry.rel).substr(entry.rel.rfind('/') + 1));
      const std::string worktree = absolute(parent_of(entry.rel));
      const Located at{Where::inside, absolute(entry.rel), entry.rel};
      if (entry.kind == GitEntry::Kind::file) {
        pointer(at, worktree);
      } else {
        repository(at, dot_git ? std::optional<std::string>(worktree) : std::nullopt);
        inner(entry.rel);
      }
      if (unheld_) return unheld_;
    }
    other_names();
    return unheld_;
  }

  // The application's own folders and files the walk met: hidden whole, whatever lies in them.
  void hide(std::vector<std::string> own, std::vector<std::string> files) {
    hidden_ = std::move(own);
    hidden_files_ = std::move(files);
  }

  Repositories places() const {
    auto in_hidden = [&](const std::string& rel) {
      return std::any_of(hidden_.begin(), hidden_.end(), [&](const std::string& h) { return links::within(rel, h); });
    };
    auto in_read_only = [&](const std::string& rel) {
      return std::any_of(held_.begin(), held_.end(), [&](const auto& held) {
        return !in_hidden(held.first) && links::within(rel, held.first);
      });
    };
    // Each folder above with the first read-only place it holds; those above a hidden place only
    // with an empty name. A read-only place holds in place what lies in it.
    std::map<std::string, std::string> above;
    for (const auto& [place, what] : held_) {
      if (in_hidden(place)) continue;
      for (std::string up = parent_of(place); !up.empty(); up = parent_of(up)) above.emplace(up, place);
    }
    for (const auto& place : hidden_) {
      for (std::string up = parent_of(place); !up.empty() && !in_read_only(up); up = parent_of(up)) {
        above.emplace(up, std::string());
      }
    }
    Repositories out;
    out.missing = missing_;
    std::erase_if(out.missing, [&](const MissingPlace& m) { return in_hidden(m.rel); });
    for (const auto& [rel, held] : above) {
      if (!in_hidden(rel)) out.places.push_back(RepositoryPlace{rel, false});
    }
    for (const auto& [rel, what] : held_) {
      if (in_hidden(rel)) continue;
      out.places.push_back(RepositoryPlace{rel, true});
      out.what.emplace(rel, what);
    }
    for (const auto& rel : hidden_) {
      const bool within_another = std::any_of(hidden_.begin(), hidden_.end(), [&](const std::string& h) {
        return h != rel && links::within(rel, h);
      });
      if (!within_another) out.places.push_back(RepositoryPlace{rel, false, true});
    }
    for (const auto& rel : hidden_files_) {
      if (!in_hidden(rel)) out.places.push_back(RepositoryPlace{rel, false, true, true});
    }
    std::sort(out.places.begin(), out.places.end(),
              [](const RepositoryPlace& a, const RepositoryPlace& b) { return tree_order(a.rel, b.rel); });
    // What each is, for the file tool to know it under any other name. The application's own
    // folders come with what it knows of them wherever they lie (src/local_work/own_folders.hpp).
    auto what = [&](const std::string& rel) {
      auto it = out.what.find(rel);
      return HeldPlace{HeldPlace::Kind::read_only, {},
                       it != out.what.end() ? it->second : GitPlace{GitPlaceKind::git_directory, {}, rel}};
    };
    for (const auto& place : out.places) {
      if (place.hidden) continue;
      auto id = identity_at(dir_, place.rel);
      if (!id) continue;
      if (place.read_only) {
        out.held.hold(*id, what(place.rel));
      } else if (const auto& held = above.at(place.rel); !held.empty()) {
        out.held.hold_above(*id, what(held));
      }
    }
    return out;
  }

  // Where a file system that ignores letter case holds a place: the kernel's lookup of
  // "repo/.GIT" finds "repo/.git" there, which a bind made on "repo/.git" does not hold. Asked of
  // each folder holding places (ext4 ignores case folder by folder), with one of their names under
  // other letters: the same file found tells. One found under another number that the folder does
  // not list under that name tells too, and that its numbers differ by spelling.
  std::optional<UnheldRepositories> spellings(const Repositories& found) const {
    // With whether it holds only the application's own folders, for the sentence.
    auto only_own = [&](const std::string& rel) {
      bool own = false;
      for (const auto& place : found.places) {
        if (!links::within(place.rel, rel)) continue;
        if (place.read_only) return false;
        own = own || place.hidden;
      }
      return own;
    };
    std::map<std::string, std::vector<std::pair<std::string, bool>>> held_in;
    for (const auto& place : found.places) {
      if (!place.rel.empty()) {
        held_in[parent_of(place.rel)].emplace_back(place.rel.substr(place.rel.rfind('/') + 1), only_own(place.rel));
      }
    }
    for (const auto& [folder, names] : held_in) {
      auto fd = local_fs::open_without_links(dir_, folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
      if (!fd) continue;  // gone meanwhile: its bind fails
      for (const auto& [name, hidden] : names) {
        const std::string other = other_case(name);
        if (other == name) continue;
        struct stat as_named {}, turned {};
        if (::fstatat(fd->get(), other.c_str(), &turned, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::fstatat(fd->get(), name.c_str(), &as_named, AT_SYMLINK_NOFOLLOW) != 0) {
          break;
        }
        const bool same = turned.st_dev == as_named.st_dev && turned.st_ino == as_named.st_ino;
        if (!same && listed(fd->get(), other)) break;  // two entries of their own
        const Unheld why = !same ? Unheld::ignored_case_numbers : hidden ? Unheld::ignored_case_own : Unheld::ignored_case;
        return UnheldRepositories{why, {}, mount_of(folder)};
      }
    }
    return std::nullopt;
  }

 private:
  // The mount point of the file system that holds `rel`.
  std::string mount_of(const std::string& rel) const {
    const std::string path = absolute(rel);
    std::optional<std::string> deepest;
    for (const auto& m : mount_table().value_or(std::vector<Mount>{})) {
      if (m.hidden || !links::within(path, m.point == "/" ? std::string_view() : std::string_view(m.point))) continue;
      if (!deepest || m.point.size() > deepest->size()) deepest = m.point;
    }
    return deepest.value_or(path);
  }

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

  // Holds `rel`, which is `what`; what lies inside it is held with it.
  void hold(const std::string& rel, GitPlace what) {
    if (held(rel)) return;
    // What lies inside follows it in the map's order.
    auto it = held_.lower_bound(rel);
    while (it != held_.end() && links::within(it->first, rel)) it = held_.erase(it);
    held_.emplace(rel, std::move(what));
  }

  // `error`: the system's, when one is behind it.
  void fail(Unheld why, std::string detail = {}, int error = 0) {
    if (!unheld_) unheld_ = UnheldRepositories{.why = why, .detail = std::move(detail), .error = error};
  }

  void fail(GitPlace place) {
    if (!unheld_) unheld_ = UnheldRepositories{Unheld::git_place, {}, {}, {}, std::move(place)};
  }

  // The names of `path` (absolute), its ".." taken away by name.
  static std::vector<std::string> normal(const std::string& path) {
    std::vector<std::string> names;
    for (auto& name : names_of(path)) {
      if (name == "..") {
        if (!names.empty()) names.pop_back();
      } else if (name != ".") {
        names.push_back(std::move(name));
      }
    }
    return names;
  }

  // `path` (absolute, as named) as the person knows it: beneath the folder (a folder named "~" at
  // its top as "./~", which is no home), as "~/…" in their home, else whole. For the sentence only.
  std::string as_known(const std::string& path) const {
    const std::vector<std::string> names = normal(path);
    if (auto rel = inside(names)) {
      if (rel->empty()) return ".";
      return *rel == "~" || rel->starts_with("~/") ? "./" + *rel : *rel;
    }
    auto home = names_of(home_);
    std::erase(home, ".");
    if (!home.empty() && names.size() > home.size() && std::equal(home.begin(), home.end(), names.begin())) {
      return "~/" + joined(names, home.size());
    }
    return "/" + joined(names);
  }

  // `path` (absolute) for a sentence: as the person knows it when it lies in the folder, else by
  // `role`, what it is.
  std::string shown(const std::string& path, std::string_view role) const {
    return inside(normal(path)) ? as_known(path) : std::string(role);
  }

  GitPlace placed(const Source& source, GitPlaceState state, const std::string& path) const {
    GitPlace place{source.kind, state, as_known(path), source.option, source.config};
    if (auto rel = inside(normal(path))) {
      const auto names = names_of(*rel);
      place.literal_tilde = std::ranges::find(names, std::string("~")) != names.end();
    } else {
      place.place.clear();
      place.outside = true;
    }
    return place;
  }

  // Follows `path` (absolute) as git would open it. A link met in the folder outside what is held
  // could be replaced by a command, and a name missing there could be made by one.
  Located locate(const std::string& path) const {
    Where stopped = Where::absent;
    int error = 0;
    auto followed = links::follow({}, path, false, true, [&](const std::vector<std::string>& names) -> links::Step {
      const auto container = inside(std::vector<std::string>(names.begin(), names.end() - 1));
      const bool changeable = container && !held(*container);
      const std::string here = "/" + joined(names);
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0) {
        if (changeable && (errno == ENOENT || errno == ENOTDIR)) return {links::Seen::missing, {}};
        stopped = changeable ? Where::unheld : Where::absent;
        error = errno;
        return {links::Seen::stop, {}};
      }
      if (!S_ISLNK(st.st_mode)) return {links::Seen::plain, {}};
      auto target = changeable ? std::nullopt : links::link_text(AT_FDCWD, here.c_str());
      if (!target) {
        stopped = changeable ? Where::unheld : Where::absent;
        error = changeable ? 0 : errno;
        return {links::Seen::stop, {}};
      }
      return {links::Seen::link, std::move(*target)};
    });
    const std::string done = "/" + joined(followed.names);
    if (followed.end == links::Seen::stop) return Located{stopped, done, {}, error, error == 0};
    if (followed.end == links::Seen::link) return Located{Where::absent, done, {}};
    if (followed.end == links::Seen::missing) {
      if (auto rel = inside(followed.names)) return Located{Where::missing, done, *rel};
      return Located{Where::unheld, done, {}};
    }
    if (auto rel = inside(followed.names)) return Located{Where::inside, done, *rel};
    return Located{Where::outside, done, {}};
  }

  // A file git uses at `path` (absolute, links resolved) that has more than one name: a command
  // could change it through another name that lies in the folder, outside what is held, unless
  // the file is neither this user's nor writable to them. Judged once everything is held.
  void several(const Source& source, const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return;
    if (std::find(devices_.begin(), devices_.end(), st.st_dev) == devices_.end()) return;
    if (st.st_uid != ::geteuid() && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return;
    several_.push_back(Several{placed(source, GitPlaceState::hard_linked, path), path, Identity{st.st_dev, st.st_ino}});
  }

  void other_names() {
    for (auto& file : several_) {
      if (unheld_) return;
      if (!names_) {
        fail(std::move(file.place));
        return;
      }
      auto names = names_({{file.id.dev, file.id.ino}});
      if (!names) {
        // A folder that could not be looked at again says why, and a search that started over is
        // made again; where the folder's listing cannot tell, any other name may lie in it.
        if (names.error().why == Unheld::unreadable || names.error().why == Unheld::searched_afresh) {
          if (!unheld_) unheld_ = std::move(names.error());
        } else {
          fail(std::move(file.place));
        }
        return;
      }
      const auto own = inside(names_of(file.path));
      for (const auto& rel : *names) {
        if ((own && rel == *own) || held(rel)) continue;
        file.place.other = rel;
        fail(std::move(file.place));
        return;
      }
    }
  }

  Fd open_at(const Located& at, int flags) {
    if (at.where == Where::inside) {
      auto opened = local_fs::open_without_links(dir_, at.rel.empty() ? "." : at.rel, flags);
      if (!opened) {
        errno = opened.error().code;
        return Fd();
      }
      return std::move(*opened);
    }
    return Fd(::open(at.path.c_str(), flags | O_CLOEXEC));
  }

  // The bytes of a small regular file, or none when it is not one; `source` names it, and `role`
  // is what it is called outside the folder.
  std::optional<std::string> read(const Located& at, const Source& source, std::string_view role = kOutsidePlace) {
    const std::string name = shown(at.path, role);
    Fd fd = open_at(at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return gone(errno, name);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return gone(errno, name);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    several(source, at.path, st);
    if (static_cast<std::uint64_t>(st.st_size) > kSmallFile) {
      fail(Unheld::unreadable, name + ": " + os_error(EFBIG), EFBIG);
      return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return gone(errno, name);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }

  // A file that git cannot open either is fine; any other failure leaves it unknown. `name` is as
  // the sentence shows it.
  std::optional<std::string> gone(int error, const std::string& name) {
    if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != EACCES) {
      fail(Unheld::unreadable, name + ": " + os_error(error), error);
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
    if (base.empty()) return std::nullopt;
    return base + "/" + text;
  }

  // Where `path` leads, every link followed; none when it leads nowhere.
  static std::optional<std::string> resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
  }

  static bool relative(const std::string& text) { return !text.starts_with('/') && !text.starts_with('~'); }

  // Where git keeps hold of what it found, which `source` names: held read only when it lies in
  // the folder.
  std::optional<Located> take(const std::string& path, const Source& source) {
    Located at = locate(path);
    switch (at.where) {
      case Where::unheld: {
        if (source.data()) return std::nullopt;
        GitPlace place = placed(source, GitPlaceState::link, path);
        if (at.error != 0) {
          place.state = GitPlaceState::unreadable;
          place.error = os_error(at.error);
          // The folder that holds the name looked up is what cannot be looked into.
          if (at.error == EACCES) place.unsearchable = as_known(parent_of(at.path));
        } else if (!at.link) {
          place.state = GitPlaceState::missing;  // past a name not there yet, out of the folder
        } else if (as_known(at.path) != place.place) {
          place.link = as_known(at.path);
        }
        if (at.link && source.kind == GitPlaceKind::own_git_config) {
          if (auto real = resolved(path)) {
            if (inside(normal(*real))) {
              place.points_to = as_known(*real);
            } else {
              place.points_outside = true;
            }
          }
        }
        fail(std::move(place));
        return std::nullopt;
      }
      case Where::missing:
        // Data makes nothing run that a command could not write in a working tree anyway.
        // Named twice (a file included twice), it is one place.
        if (!source.data() && std::ranges::none_of(missing_, [&](const MissingPlace& m) { return m.rel == at.rel; })) {
          missing_.push_back(MissingPlace{at.rel, placed(source, GitPlaceState::missing, at.path)});
        }
        return std::nullopt;
      case Where::absent:
        return std::nullopt;
      case Where::inside:
        hold(at.rel, placed(source, GitPlaceState::held, at.path));
        return at;
      case Where::outside:
        return at;
    }
    return std::nullopt;
  }

  // A git config file, which `source` names, and the files it includes, as git reads them; `role`
  // says what they are outside the folder.
  void read_git_config(const std::string& path, int depth, Named& named, const Source& source, const ConfigRole& role) {
    auto file = take(path, source);
    if (!file) return;
    const bool outside = !inside(normal(path));
    const std::string config = shown(path, depth == 0 ? role.self : role.included);
    auto text = read(*file, source, config);
    if (!text) return;
    GitConfigNames found = git_config_names(*text);
    auto keep = [&](std::vector<GitValue>& from, std::vector<Naming>& to) {
      for (auto& value : from) to.push_back(Naming{std::move(value.value), std::move(value.option), config});
    };
    keep(found.hooks, named.hooks);
    keep(found.worktrees, named.worktrees);
    keep(found.programs, named.programs);
    keep(found.templates, named.templates);
    keep(found.program_files, named.program_files);
    keep(found.paths, named.paths);
    keep(found.data, named.data);
    for (const auto& include : found.includes) {
      // Relative to the file that names it, as git names that file.
      auto at = option_path(include.value, path.substr(0, path.rfind('/')));
      if (at && depth < kIncludeDepth) {
        // An includeIf's condition may name a place outside the folder too.
        const bool conditional = platform::text::ascii_lower(include.option).starts_with("includeif.");
        const std::string option = outside && conditional ? "the path of an includeIf" : include.option;
        read_git_config(*at, depth + 1, named, Source{GitPlaceKind::git_config, option, config}, role);
      }
    }
  }

  // The hooks folders, programs, template folders and other paths named, a relative one lying in
  // `base` (without a base, only those that name their place whole); with `Bases::relative_only`,
  // only those that lie in `base`.
  void place(const Named& named, const std::string& base, Bases bases = Bases::every_path) {
    auto at = [&](const std::string& text) {
      return bases == Bases::relative_only && !relative(text) ? std::nullopt : option_path(text, base);
    };
    for (const auto& hooks_path : named.hooks) {
      if (auto path = at(hooks_path.value)) hooks(*path, hooks_path.as(GitPlaceKind::hooks));
    }
    for (const auto& command : named.programs) {
      auto word = program_path(command.value);
      if (auto path = word ? at(*word) : std::nullopt) hold_file(*path, command.as(GitPlaceKind::program));
    }
    for (const auto& folder : named.templates) {
      if (auto path = at(folder.value)) templates(*path, folder.as(GitPlaceKind::templates));
    }
    for (const auto& program : named.program_files) {
      if (auto path = at(program.value)) hold_file(*path, program.as(GitPlaceKind::program));
    }
    for (const auto& named_path : named.paths) {
      if (auto path = at(named_path.value)) hold_file(*path, named_path.as(GitPlaceKind::file));
    }
    for (const auto& named_path : named.data) {
      if (auto path = at(named_path.value)) hold_file(*path, named_path.as(GitPlaceKind::file, Use::data));
    }
  }

  // A program git runs, or a file it reads, which `source` names: held as a hook is.
  void hold_file(const std::string& path, const Source& source) {
    auto taken = take(path, source);
    if (!taken) return;
    struct stat st {};
    if (!source.data() && ::stat(taken->path.c_str(), &st) == 0) several(source, taken->path, st);
  }

  // The template folder git copies into every repository it makes, hooks and all: held whole,
  // with what each link in it leads to (git copies the link, then runs where it leads).
  void templates(const std::string& path, const Source& source) {
    if (auto taken = take(path, source)) copied(*taken, source.within(GitPlaceKind::template_entry));
  }

  // What git copies of a template folder: its files, which must have no other name, its links,
  // and the folders in it likewise, each named by `entry_source`.
  void copied(const Located& folder, const Source& entry_source) {
    for (const auto& entry : entries(folder)) {
      const std::string path = folder.path + "/" + entry.name;
      several(entry_source, path, entry.st);
      if (S_ISLNK(entry.st.st_mode)) take(path, entry_source);
      if (S_ISDIR(entry.st.st_mode)) {
        copied(Located{folder.where, path, links::child(folder.rel, entry.name)}, entry_source);
      }
    }
  }

  // The person's own git config, read by their git in every repository: the system's and the
  // user's files.
  void person() {
    std::vector<std::string> files;
    if (const char* system = std::getenv("GIT_CONFIG_SYSTEM"); system && *system) files.emplace_back(system);
    files.emplace_back("/etc/gitconfig");
    const std::size_t system_files = files.size();
    if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global && *global) files.emplace_back(global);
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
      files.push_back(std::string(xdg) + "/git/config");
    } else if (!home_.empty()) {
      files.push_back(home_ + "/.config/git/config");
    }
    if (!home_.empty()) files.push_back(home_ + "/.gitconfig");
    // Ahead of init.templateDir wherever git runs from here.
    if (const char* folder = std::getenv("GIT_TEMPLATE_DIR"); folder && *folder) {
      person_.templates.push_back(Naming{folder, "GIT_TEMPLATE_DIR", {}});
    }
    // Where one of them is not there yet, or is a link, inside the folder, a command could make
    // its own there.
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool system = i < system_files;
      read_git_config(files[i], 0, person_, Source{GitPlaceKind::own_git_config}, system ? kSystemConfig : kGlobalConfig);
    }
    // Git's own ignore and attributes files, which it reads where no git config names others:
    // held as those named would be.
    const std::string own = xdg && *xdg ? std::string(xdg) + "/git" : home_.empty() ? std::string() : home_ + "/.config/git";
    auto named = [&](std::string_view option) {
      return std::ranges::any_of(person_.data, [&](const Naming& n) { return platform::text::ascii_lower(n.option) == option; });
    };
    if (!own.empty() && !named("core.excludesfile")) {
      person_.data.push_back(Naming{own + "/ignore", "git's default core.excludesFile", {}});
    }
    if (!own.empty() && !named("core.attributesfile")) {
      person_.data.push_back(Naming{own + "/attributes", "git's default core.attributesFile", {}});
    }
    place(person_, {});
  }

  // The repository git finds above the folder when it is run inside it: its git config, hooks
  // and what they name may lie in the folder.
  void around() {
    for (std::string up = parent_of(absolute({})); !folder_.empty();) {
      const std::string dot_git = (up.empty() ? "" : up) + "/.git";
      struct stat st {};
      if (::lstat(dot_git.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        const Located at = locate(dot_git);
        if (at.where != Where::outside && at.where != Where::inside) return;
        struct stat target {};
        if (::stat(at.path.c_str(), &target) != 0) return;
        if (S_ISREG(target.st_mode)) {
          pointer(at, up.empty() ? "/" : up);
        } else {
          repository(at, up.empty() ? "/" : up);
        }
        return;
      }
      Fd fd(::open(up.empty() ? "/" : up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd && git_directory(fd.get())) {
        repository(locate(up.empty() ? "/" : up), std::nullopt);
        return;
      }
      if (up.empty()) return;
      up = parent_of(up);
    }
  }

  // A `.git` file: "gitdir: <path>", relative to the folder that holds the file.
  void pointer(const Located& file, const std::string& worktree) {
    const std::string name = shown(file.path, kOutsidePointer);
    auto text = read(file, Source{GitPlaceKind::git_directory}, name);
    if (!text || !text->starts_with("gitdir: ")) return;
    std::string named = line_of(text->substr(8));
    if (named.empty()) return;
    auto taken = take(named.starts_with('/') ? named : worktree + "/" + named,
                      Source{GitPlaceKind::git_directory, "gitdir", name});
    if (!taken) return;
    repository(*taken, worktree);
  }

  void repository(const Located& gitdir, std::optional<std::string> worktree) {
    if (gitdir.where != Where::inside && gitdir.where != Where::outside) return;
    // A linked worktree's repository keeps its git config and hooks in the common one.
    Located common = gitdir;
    const Source own{GitPlaceKind::git_directory};
    if (auto file = take(gitdir.path + "/commondir", own)) {
      const std::string name = shown(file->path, kOutsideCommondir);
      if (auto text = read(*file, own, name)) {
        const std::string named = line_of(*text);
        if (!named.empty()) {
          auto taken = take(named.starts_with('/') ? named : gitdir.path + "/" + named,
                            Source{GitPlaceKind::git_directory, {}, name});
          if (!taken) return;
          common = *taken;
        }
      }
    }
    Named named;
    read_git_config(common.path + "/config", 0, named, Source{GitPlaceKind::git_config}, kRepositoryConfig);
    read_git_config(gitdir.path + "/config.worktree", 0, named, Source{GitPlaceKind::git_config}, kRepositoryConfig);
    // Git runs hooks and most programs at the top of the working tree; a bare repository has
    // none and runs them in itself.
    if (!worktree && !named.worktrees.empty()) {
      worktree = option_path(named.worktrees.back().value, gitdir.path);
    }
    const std::string base = worktree ? *worktree : gitdir.path;
    hooks(common.path + "/hooks", Source{GitPlaceKind::hooks});
    place(named, base);
    // What the person's own git config names relative to every working tree.
    place(person_, base, Bases::relative_only);
  }

  // Git directories that git keeps inside another and uses on their own: a submodule's
  // (modules/<name>, the name may hold slashes, modules/a/modules/b for one inside it), which
  // outlives its working tree, and a linked worktree's (worktrees/<name>). Held whole with the
  // one around them; what their git config names is read here.
  void inner(const std::string& gitdir) {
    modules(links::child(gitdir, "modules"));
    const std::string worktrees = links::child(gitdir, "worktrees");
    for (const auto& name : folders_in(worktrees)) {
      const std::string rel = links::child(worktrees, name);
      if (!git_directory_at(rel)) continue;
      // Its "gitdir" file names the `.git` file of its working tree.
      std::optional<std::string> worktree;
      const Located named{Where::inside, absolute(rel) + "/gitdir", rel + "/gitdir"};
      if (auto text = read(named, Source{GitPlaceKind::git_directory}); text && !line_of(*text).empty()) {
        if (auto at = option_path(line_of(*text), absolute(rel))) worktree = links::parent_of(*at);
      }
      repository(Located{Where::inside, absolute(rel), rel}, worktree);
      inner(rel);
    }
  }

  void modules(const std::string& rel) {
    for (const auto& name : folders_in(rel)) {
      const std::string sub = links::child(rel, name);
      if (git_directory_at(sub)) {
        repository(Located{Where::inside, absolute(sub), sub}, std::nullopt);
        inner(sub);
      } else {
        modules(sub);
      }
    }
  }

  bool git_directory_at(const std::string& rel) const {
    auto fd = local_fs::open_without_links(dir_, rel, O_RDONLY | O_DIRECTORY);
    return fd && git_directory(fd->get());
  }

  // The folders in `rel`, following no link; none when it is no folder.
  std::vector<std::string> folders_in(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& entry : entries(Located{Where::inside, absolute(rel), rel})) {
      if (S_ISDIR(entry.st.st_mode)) out.push_back(entry.name);
    }
    return out;
  }

  // The entries of a folder, each looked at without following a link; none when it is no folder
  // or cannot be listed, which is a failure unless git could not list it either.
  struct Entry {
    std::string name;
    struct stat st;
  };
  std::vector<Entry> entries(const Located& folder) {
    std::vector<Entry> out;
    Fd fd = open_at(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      gone(errno, shown(folder.path, kOutsidePlace));
      return out;
    }
    const int at = fd.get();
    DIR* d = ::fdopendir(at);
    if (!d) {
      gone(errno, shown(folder.path, kOutsidePlace));
      return out;
    }
    fd.release();
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{std::string(name), {}};
      // Gone meanwhile: nothing there to hold.
      if (::fstatat(at, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(std::move(entry));
    }
    const int listing = errno;
    ::closedir(d);
    if (listing != 0) gone(listing, shown(folder.path, kOutsidePlace));
    return out;
  }

  // A folder of hooks, which `source` names, each hook in it that is a link (git runs what the
  // link leads to), and each that has other names.
  void hooks(const std::string& path, const Source& source) {
    auto taken = take(path, source);
    if (!taken) return;
    const Source hook = source.within(GitPlaceKind::hook);
    for (const auto& entry : entries(*taken)) {
      const std::string at = taken->path + "/" + entry.name;
      several(hook, at, entry.st);
      if (S_ISLNK(entry.st.st_mode)) take(at, hook);
    }
  }

  int dir_;
  std::vector<std::string> folder_;
  std::vector<dev_t> devices_;
  decltype(WalkedFolder::names) names_;
  std::string home_;
  Named person_;
  struct TreeOrder {
    bool operator()(const std::string& a, const std::string& b) const { return tree_order(a, b); }
  };
  std::map<std::string, GitPlace, TreeOrder> held_;  // with what each is
  std::optional<UnheldRepositories> unheld_;
  std::vector<MissingPlace> missing_;
  std::vector<std::string> hidden_, hidden_files_;
  struct Several {
    GitPlace place;
    std::string path;
    Identity id;
  };
  std::vector<Several> several_;
};

// Why commands cannot run where `view` is mounted.
UnheldRepositories view_unheld(const View& view) {
  UnheldRepositories out{Unheld::own_view, view.type, view.point};
  out.place.place = view.own;
  return out;
}

}  // namespace

namespace {

std::expected<Repositories, UnheldRepositories> find_once(int dir, const std::string& folder, const OwnFolders& own,
                                                          const RepositoryLimits& limits) {
  try {
    auto in = own.holding(dir);
    if (!in) {
      return std::unexpected(
          UnheldRepositories{.why = Unheld::unreadable, .detail = ".: " + in.error().text, .error = in.error().code});
    }
    if (*in) return std::unexpected(UnheldRepositories{Unheld::own_folder, {}, **in});
    struct stat top {};
    if (::fstat(dir, &top) != 0) {
      const int error = errno;
      return std::unexpected(UnheldRepositories{.why = Unheld::unreadable, .detail = ".: " + os_error(error), .error = error});
    }
    // On a file system that may show them, the folder is theirs whole.
    if (const View* view = own.view_of(top.st_dev)) return std::unexpected(view_unheld(*view));
    OwnPlaces places{own.identities(), own.parts, {}};
    for (const auto& view : own.views) places.views.insert(view.dev);
    for (const auto& place : own.awaited) places.awaited.emplace(place.parent.dev, place.parent.ino);
    auto walked = walk_folder(dir, folder, limits, places);
    if (!walked) return std::unexpected(walked.error());
    const std::vector<GitEntry> found_entries = std::move(walked->found);
    std::vector<std::string> own_places = std::move(walked->own), own_files = std::move(walked->own_files);
    const std::optional<std::string> view_point = walked->view, removed_point = walked->removed_own,
                                     awaited_in = walked->awaited;
    // Every other name in the folder of one of their files is theirs: hidden as a mount of it is.
    std::optional<UnheldRepositories> names_unheld;
    const OwnFiles& named = own.files();
    if (named.untold) {
      names_unheld = UnheldRepositories{.why = Unheld::own_names, .detail = named.untold->text, .error = named.untold->code};
    } else {
      for (const auto& [owner, numbers] : named.folders) {
        if (numbers->empty()) continue;
        auto names = walked->names(*numbers);
        if (!names) {
          names_unheld = std::move(names.error());
          break;
        }
        for (auto& name : *names) {
          if (std::find(own_files.begin(), own_files.end(), name) != own_files.end()) continue;
          own_files.push_back(std::move(name));
        }
      }
    }
    Search search(dir, folder, std::move(*walked));
    if (auto unheld = search.run(found_entries)) return std::unexpected(*unheld);
    search.hide(std::move(own_places), std::move(own_files));
    auto found = search.places();
    if (auto folded = search.spellings(found)) {
      // Numbers that differ by spelling tell the file tool nothing either.
      if (folded->why == Unheld::ignored_case_numbers) return std::unexpected(*folded);
      found.commands_unheld = std::move(folded);
    }
    // A link in the folder on the way to an own folder: a command could put one of its own there.
    if (auto link = own.link_in(dir); link && !found.commands_unheld) {
      found.commands_unheld = UnheldRepositories{Unheld::own_link, link->first, link->second};
    }
    if (view_point && !found.commands_unheld) {
      for (const auto& view : own.views) {
        if (view.point == *view_point) found.commands_unheld = view_unheld(view);
      }
    }
    if (removed_point && !found.commands_unheld) {
      found.commands_unheld = UnheldRepositories{Unheld::own_removed, {}, *removed_point};
    }
    // A link of theirs leads to a name not there yet in a folder here: a command could make it.
    if (awaited_in && !found.commands_unheld) {
      const auto id = identity_at(dir, *awaited_in);
      for (const auto& place : own.awaited) {
        if (!id || place.parent != *id || found.commands_unheld) continue;
        UnheldRepositories unheld{Unheld::own_awaited, place.link, place.target};
        unheld.place.place = place.own;
        found.commands_unheld = std::move(unheld);
      }
    }
    if (names_unheld && !found.commands_unheld) found.commands_unheld = std::move(names_unheld);
    return found;
  } catch (const std::exception& e) {
    return std::unexpected(UnheldRepositories{Unheld::unreadable, e.what(), {}});
  }
}

// How many times a search is made again when another one started over meanwhile.
constexpr int kSearches = 4;

}  // namespace

std::expected<Repositories, UnheldRepositories> find_repositories(int dir, const std::string& folder, const OwnFolders& own,
                                                                  const RepositoryLimits& limits) {
  for (int made = 1;; ++made) {
    auto found = find_once(dir, folder, own, limits);
    const auto& unheld = found ? found->commands_unheld : std::optional<UnheldRepositories>(found.error());
    if (made == kSearches || !unheld || unheld->why != Unheld::searched_afresh) return found;
  }
}

std::expected<Repositories, UnheldRepositories> find_repositories(int dir, const std::string& folder,
                                                                  const RepositoryLimits& limits) {
  try {
    return find_repositories(dir, folder, own_folders(dir), limits);
  } catch (const std::exception& e) {
    return std::unexpected(UnheldRepositories{Unheld::unreadable, e.what(), {}});
  }
}

}  // namespace orvane_desktop::local_work
