#include "src/local_work/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/confined_dir.hpp"
#include "platform/text.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/links.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/local_work/repositories.hpp"

namespace orvane_desktop::local_work {

namespace fs = std::filesystem;
namespace cd = platform::confined_dir;
using nlohmann::json;

namespace {

std::unexpected<Refusal> refuse(std::string code, std::string message) {
  return std::unexpected(Refusal::make(std::move(code), std::move(message)));
}

// Up to `limit` + 1 bytes, so that the caller can tell a file over the limit.
cd::IoResult<std::string> read_head(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    std::size_t want = std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cd::IoError::os(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

cd::IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cd::IoError::os(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The last name of a path, "" when it has none ("/").
std::string last_name(const fs::path& path) {
  std::string last;
  for (const auto& part : path) {
    const auto& s = part.native();
    if (!s.empty() && s != "/") last = s;
  }
  return last;
}

// A path's bytes as text for an answer.
std::string answer_text(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

// ---- changes under workspace-write ----

struct Checked {
  std::string landed;  // where the change lands, links resolved ("" for the folder itself)
  Repositories repositories;
};

// A change of `rel` checked against the folder's repositories, by what it lands on and, besides,
// by its names: where it lands, or the refusal.
std::expected<Checked, Refusal> checked_change(int dir, const fs::path& folder, const std::string& rel, Change change,
                                               const std::string& sent, const RepositoryLimits& limits) {
  if (has_git_name(rel)) return std::unexpected(held_refusal(sent, Route::direct, std::nullopt));
  auto landed = links::landing(dir, rel, change != Change::removes);
  if (!landed) return std::unexpected(io_refusal(landed.error(), sent));
  auto repositories = find_repositories(dir, folder.native(), limits);
  if (!repositories) return std::unexpected(change_refusal(repositories.error(), limits));
  const Route route = *landed != (rel == "." ? std::string() : rel) ? Route::through_links : Route::direct;
  auto held = repositories->holds_by_name(*landed, change);
  if (!held) held = repositories->holds_by_identity(dir, *landed, change);
  if (held) return std::unexpected(held_refusal(sent, route, held));
  // Led by links to a `.git` name that no repository holds yet.
  if (has_git_name(*landed)) return std::unexpected(held_refusal(platform::text::lossy_utf8(*landed), Route::direct, std::nullopt));
  return Checked{std::move(*landed), std::move(*repositories)};
}

// What a change made that was not there before: folders in the order made, then a file.
struct Made {
  std::vector<std::string> folders;
  std::string file;
  bool any() const { return !folders.empty() || !file.empty(); }
};

// A place git would read that was not there and is there now that the change made something:
// on a file system that ignores letter case a new name can be that place under other letters,
// which only the file system can tell.
std::optional<Reached> made_missing(int dir, const Repositories& repositories, const Made& made) {
  if (!made.any()) return std::nullopt;
  for (const auto& place : repositories.missing) {
    if (identity_at(dir, place.rel)) return Reached{Reached::How::makes, place.place, false};
  }
  return std::nullopt;
}

// Takes back what was made, the last first.
void take_back(int dir, const Made& made) {
  auto unmake = [dir](const std::string& rel, int flags) {
    const std::string above = links::parent_of(rel);
    auto parent = local_fs::open_without_links(dir, above.empty() ? "." : above, O_PATH | O_DIRECTORY);
    if (parent) ::unlinkat(parent->get(), rel.substr(above.empty() ? 0 : above.size() + 1).c_str(), flags);
  };
  if (!made.file.empty()) unmake(made.file, 0);
  for (auto it = made.folders.rbegin(); it != made.folders.rend(); ++it) unmake(*it, AT_REMOVEDIR);
}

}  // namespace

std::expected<std::string, Refusal> text(const json& args, std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(std::string(name));
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return refuse("denied", "No " + std::string(name) + " was named.");
}

json entry(const fs::path& path, std::uint64_t size, bool is_dir) {
  json o = json::object();
  o["is_dir"] = is_dir;
  o["name"] = platform::text::lossy_utf8(last_name(path));
  o["path"] = answer_text(path);
  o["size"] = is_dir ? json(nullptr) : json(size);
  return o;
}

Answer files_at(int dir, std::string_view op, const fs::path& folder, Mode mode, const json& args,
                const RepositoryLimits& limits, const std::optional<std::string>& path,
                const platform::async::StopSignal& cancelled) {
  auto path_text = path ? std::expected<std::string, Refusal>(*path) : text(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  // The bytes reach the system; sentences carry their text.
  const std::string sent = platform::text::lossy_utf8(*path_text);
  auto rel_path = local_fs::relative(folder, fs::path(*path_text));
  if (!rel_path) return std::unexpected(io_refusal(rel_path.error(), sent));
  const std::string rel = rel_path->native();
  const fs::path where = rel == "." ? folder : folder / rel;
  auto io = [&](const cd::IoError& e) { return std::unexpected(io_refusal(e, sent)); };

  // Mirevo's own folders are no agent's, in every mode: judged by where the call lands, links
  // resolved, and what each name on the way is. The call is then made there, following no link,
  // so that one swapped in meanwhile cannot lead it into them.
  const bool removal = op == "fs.remove";
  auto landed = links::landing(dir, rel, !removal);
  if (auto refused = own_folders(dir).refusal(dir, landed ? *landed : std::string(), removal, sent)) {
    return std::unexpected(std::move(*refused));
  }
  const std::string at = landed ? (landed->empty() ? std::string(".") : *landed) : rel;
  const bool follow = !landed;

  if (op == "fs.read") {
    auto st = cd::stat(dir, at, follow);
    if (!st) return io(st.error());
    if (S_ISDIR(st->st_mode)) return refuse("is_dir", sent + " is a folder");
    auto file = local_fs::regular(dir, at, false, follow);
    if (!file) return io(file.error());
    auto bytes = read_head(file->get(), kReadLimit);
    if (!bytes) return io(bytes.error());
    if (bytes->size() > kReadLimit) return refuse("too_large", "This file exceeds the 10 MiB local read limit.");
    return json{{"data", platform::codec::base64_encode(*bytes)}};
  }
  if (op == "fs.stat") {
    auto st = cd::stat(dir, at, follow);
    if (!st) return io(st.error());
    return entry(where, static_cast<std::uint64_t>(st->st_size), S_ISDIR(st->st_mode));
  }
  if (op == "fs.list") {
    auto listing = cd::list(dir, at);
    if (!listing) return io(listing.error());
    json entries = json::array();
    for (const auto& e : listing->entries) {
      auto st = cd::entry_stat(*listing, e.name);
      if (!st) continue;  // gone or unreadable meanwhile
      entries.push_back(entry(where / e.name, static_cast<std::uint64_t>(st->st_size), S_ISDIR(st->st_mode)));
    }
    return json{{"entries", std::move(entries)}};
  }
  if (op == "fs.exists") {
    auto st = cd::stat(dir, at, follow);
    if (!st && st.error().code != ENOENT) return io(st.error());
    return json{{"exists", st.has_value()}};
  }
  if (op == "fs.realpath") {
    auto canonical = cd::canonical(dir, rel);
    if (!canonical) {
      if (canonical.error().code != ENOENT) return io(canonical.error());
      return json{{"path", answer_text(where)}};
    }
    return json{{"path", answer_text(canonical->empty() ? folder : folder / *canonical)}};
  }
  // Under workspace-write a change is made where it was checked to land, following no link there,
  // so that one swapped in meanwhile cannot lead it into a repository.
  const bool guarded = mode == Mode::WorkspaceWrite;
  // Asked last before anything is changed: the search of a folder's repositories can take long.
  auto stopped = [&]() -> std::optional<std::unexpected<Refusal>> {
    if (!cancelled.stopped()) return std::nullopt;
    return refuse("io", std::string(kCancelledChange));
  };
  if (op == "fs.write") {
    if (auto w = writable(mode); !w) return std::unexpected(w.error());
    auto data = text(args, "data");
    if (!data) return std::unexpected(data.error());
    auto bytes = platform::codec::base64_decode(*data);
    if (!bytes) return refuse("io", "The file arrived damaged.");
    local_fs::Handle file;
    if (!guarded) {
      if (auto no = stopped()) return *no;
      if (auto above = links::parent_of(at); !above.empty()) {
        if (auto made = cd::create_dirs(dir, above, {.links = follow}); !made) return io(made.error());
      }
      auto opened = local_fs::regular(dir, at, true, follow);
      if (!opened) return io(opened.error());
      file = std::move(*opened);
    } else {
      auto checked = checked_change(dir, folder, rel, Change::makes, sent, limits);
      if (!checked) return std::unexpected(checked.error());
      if (auto no = stopped()) return *no;
      const std::string target = checked->landed.empty() ? "." : checked->landed;
      Made made;
      if (auto above = links::parent_of(target); !above.empty()) {
        if (auto folders = cd::create_dirs(dir, above, {.links = false, .made = &made.folders}); !folders) {
          take_back(dir, made);
          return io(folders.error());
        }
      }
      // Made here when it is new, so that it can be taken back.
      auto opened = local_fs::open_without_links(dir, target, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, 0666);
      if (opened) {
        made.file = target;
      } else if (opened.error().code == EEXIST) {
        opened = local_fs::regular(dir, target, true, false);
      }
      if (!opened) {
        take_back(dir, made);
        return io(opened.error());
      }
      if (auto reached = made_missing(dir, checked->repositories, made)) {
        opened = local_fs::Handle();
        take_back(dir, made);
        return std::unexpected(held_refusal(sent, Route::direct, reached));
      }
      file = std::move(*opened);
    }
    if (::ftruncate(file.get(), 0) != 0) return io(cd::IoError::os(errno));
    if (auto written = write_all(file.get(), *bytes); !written) return io(written.error());
    return json::object();
  }
  if (op == "fs.mkdir") {
    if (auto w = writable(mode); !w) return std::unexpected(w.error());
    if (!guarded) {
      if (auto no = stopped()) return *no;
      if (auto made = cd::create_dirs(dir, at, {.links = follow}); !made) return io(made.error());
      return json::object();
    }
    auto checked = checked_change(dir, folder, rel, Change::makes, sent, limits);
    if (!checked) return std::unexpected(checked.error());
    if (auto no = stopped()) return *no;
    Made made;
    if (auto folders = cd::create_dirs(dir, checked->landed.empty() ? "." : checked->landed,
                                       {.links = false, .made = &made.folders});
        !folders) {
      take_back(dir, made);
      return io(folders.error());
    }
    if (auto reached = made_missing(dir, checked->repositories, made)) {
      take_back(dir, made);
      return std::unexpected(held_refusal(sent, Route::direct, reached));
    }
    return json::object();
  }
  if (op == "fs.remove") {
    if (auto w = writable(mode); !w) return std::unexpected(w.error());
    if (rel == ".") return refuse("denied", "The folder itself cannot be removed.");
    if (!guarded) {
      if (auto no = stopped()) return *no;
    }
    if (!guarded && follow) {
      if (auto removed = cd::remove(dir, rel); !removed) return io(removed.error());
      return json::object();
    }
    if (!guarded) {
      // Where it was checked to land, following no link on the way there.
      const std::string above = links::parent_of(at);
      auto parent = local_fs::open_without_links(dir, above.empty() ? "." : above, O_RDONLY | O_DIRECTORY);
      if (!parent) return io(parent.error());
      if (auto removed = cd::remove(parent->get(), at.substr(above.empty() ? 0 : above.size() + 1)); !removed) {
        return io(removed.error());
      }
      return json::object();
    }
    auto checked = checked_change(dir, folder, rel, Change::removes, sent, limits);
    if (!checked) return std::unexpected(checked.error());
    if (auto no = stopped()) return *no;
    const std::string& landed = checked->landed;
    const std::string above = links::parent_of(landed);
    auto parent = local_fs::open_without_links(dir, above.empty() ? "." : above, O_RDONLY | O_DIRECTORY);
    if (!parent) return io(parent.error());
    if (auto removed = cd::remove(parent->get(), landed.substr(above.empty() ? 0 : above.size() + 1)); !removed) {
      return io(removed.error());
    }
    return json::object();
  }
  return refuse("denied", "This app does not do " + std::string(op) + " yet. Update Mirevo.");
}

platform::async::Task<Answer> files(std::string op, fs::path folder, json args, Mode mode,
                                    std::optional<std::string> path, platform::async::StopSignal cancelled) {
  auto work = [op = std::move(op), folder = std::move(folder), args = std::move(args), mode, path = std::move(path),
               cancelled = std::move(cancelled)]() -> Answer {
    try {
      auto path_text = path ? std::expected<std::string, Refusal>(*path) : text(args, "path");
      if (!path_text) return std::unexpected(path_text.error());
      auto dir = local_fs::open(folder);
      if (!dir) return std::unexpected(io_refusal(dir.error(), platform::text::lossy_utf8(*path_text)));
      return files_at(dir->get(), op, folder, mode, args, {}, *path_text, cancelled);
    } catch (const std::exception& e) {
      return refuse("io", std::string("The file task failed: ") + e.what());
    } catch (...) {
      return refuse("io", "The file task failed.");
    }
  };
  auto task = platform::async::blocking(std::move(work));
  co_return co_await std::move(task);
}

std::expected<fs::path, Refusal> inside(const fs::path& folder, std::string_view requested, LastName last) {
  const fs::path asked{std::string(requested)};
  const fs::path joined = asked.is_absolute() ? asked : folder / asked;
  fs::path normal;
  for (const auto& part : joined) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (normal.has_relative_path()) normal = normal.parent_path();
      continue;
    }
    normal /= part;
  }
  std::error_code ec;
  fs::path resolved = normal;
  if (last == LastName::resolved) resolved = fs::canonical(normal, ec);
  if (last == LastName::kept || ec) {
    resolved = normal;
    if (normal.has_parent_path() && normal.has_filename() && normal.parent_path() != normal) {
      std::error_code pec;
      fs::path parent = fs::canonical(normal.parent_path(), pec);
      if (!pec) resolved = parent / normal.filename();
    }
  }
  auto f = folder.begin(), r = resolved.begin();
  bool in = true;
  for (; f != folder.end(); ++f) {
    if (f->empty()) continue;
    if (r == resolved.end() || *f != *r) {
      in = false;
      break;
    }
    ++r;
  }
  if (!in) return refuse("denied", std::string(requested) + " is outside the folder you allowed.");
  return resolved;
}

// ---- recent files and preview ----

namespace {

constexpr std::string_view kHeavy[] = {".git", ".venv", ".next", "target", "__pycache__", "node_modules"};

}  // namespace

platform::json::Ordered to_json(const LocalFile& file) {
  platform::json::Ordered o = platform::json::Ordered::object();
  o["path"] = platform::text::lossy_utf8(file.path);
  o["size"] = file.size ? platform::json::Ordered(*file.size) : platform::json::Ordered(nullptr);
  o["is_dir"] = file.is_dir;
  o["modified"] = file.modified ? platform::json::Ordered(*file.modified) : platform::json::Ordered(nullptr);
  return o;
}

platform::Result<std::vector<LocalFile>> list_files(const fs::path& folder) {
  auto dir = local_fs::open(folder);
  if (!dir) return platform::fail(dir.error().text);
  // Mirevo's own folders are left out: a page sees nothing of them either.
  const OwnFolders own = own_folders(dir->get());
  if (auto refused = own.refusal(dir->get(), {}, false, platform::text::lossy_utf8(folder.native()))) {
    return platform::fail(refused->message);
  }
  struct Recorded {
    LocalFile file;
    struct timespec when;
  };
  std::vector<Recorded> recorded;
  std::vector<std::string> stack{"."};
  while (!stack.empty() && recorded.size() < kWalkLimit) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    auto listing = cd::list(dir->get(), current);
    if (!listing) return platform::fail(current + ": " + listing.error().text);
    for (const auto& e : listing->entries) {
      if (e.type != DT_DIR && e.type != DT_REG) continue;
      const bool dir_entry = e.type == DT_DIR;
      if (dir_entry && std::find(std::begin(kHeavy), std::end(kHeavy), e.name) != std::end(kHeavy)) continue;
      const std::string child = current + "/" + e.name;
      auto st = cd::entry_stat(*listing, e.name);
      if (!st) return platform::fail(st.error().text);
      // Replaced by something else since the directory was read: leave it out.
      if (dir_entry ? !S_ISDIR(st->st_mode) : !S_ISREG(st->st_mode)) continue;
      if (dir_entry && own.own.contains(Identity{st->st_dev, st->st_ino})) continue;
      LocalFile file;
      file.path = child.substr(2);
      file.is_dir = dir_entry;
      if (!dir_entry) file.size = static_cast<std::uint64_t>(st->st_size);
      if (st->st_mtim.tv_sec >= 0) file.modified = static_cast<std::uint64_t>(st->st_mtim.tv_sec);
      recorded.push_back(Recorded{std::move(file), st->st_mtim});
      if (dir_entry) stack.push_back(child);
      if (recorded.size() >= kWalkLimit) break;
    }
  }
  std::stable_sort(recorded.begin(), recorded.end(), [](const Recorded& a, const Recorded& b) {
    if (a.when.tv_sec != b.when.tv_sec) return a.when.tv_sec > b.when.tv_sec;
    return a.when.tv_nsec > b.when.tv_nsec;
  });
  std::vector<LocalFile> out;
  for (std::size_t i = 0; i < recorded.size() && i < kRecentLimit; ++i) out.push_back(std::move(recorded[i].file));
  return out;
}

platform::Result<std::string> read_file(const fs::path& folder, std::string_view requested) {
  auto dir = local_fs::open(folder);
  if (!dir) return platform::fail(dir.error().text);
  auto rel = local_fs::relative(folder, fs::path(std::string(requested)));
  if (!rel) return platform::fail(rel.error().text);
  auto landed = links::landing(dir->get(), rel->native(), true);
  if (auto refused = own_folders(dir->get()).refusal(dir->get(), landed ? *landed : std::string(), false, requested)) {
    return platform::fail(refused->message);
  }
  auto file = landed ? local_fs::regular(dir->get(), landed->empty() ? "." : *landed, false, false)
                     : local_fs::regular(dir->get(), *rel, false);
  if (!file) return platform::fail(file.error().text);
  auto bytes = read_head(file->get(), kReadLimit);
  if (!bytes) return platform::fail(bytes.error().text);
  if (bytes->size() > kReadLimit) return platform::fail("This file exceeds the 10 MiB local preview limit.");
  return std::move(*bytes);
}

}  // namespace orvane_desktop::local_work
