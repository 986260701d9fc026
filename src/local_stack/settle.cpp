// What a run cut short left in the folders of the local instances, settled at the next start
// before any operation of that run: only what can be told to be ours by where it lies and how
// it is named.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "src/local_stack/local_backup.hpp"
#include "src/local_stack/local_stack.hpp"

namespace orvane_desktop::local_stack {

namespace fs = std::filesystem;
using local_instances::Instance;
using platform::fail;

namespace {

// The first failure of steps that are all tried.
struct FirstFailure {
  platform::Status status;
  void note(const platform::Status& step) {
    if (!step && status) status = step;
  }
  void note_error(int error) { note(fail(platform::files::os_error(error))); }
};

// An id as set-up makes it (and as earlier versions named their files): lowercase, hyphenated.
bool made_id(std::string_view text) {
  auto id = platform::codec::parse_uuid(text);
  return id && id->to_string() == text;
}

// "{prefix}{id}.pending": how earlier versions named the new ".env" (".env-", ".env-version-")
// and "config.json" ("config-") while they wrote them beside.
bool earlier_pending(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".pending";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix) || name.size() < prefix.size() + kSuffix.size())
    return false;
  return made_id(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the regular files of `dir` whose names `ours` tells; a missing folder holds none.
platform::Status remove_leftovers(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
  FirstFailure failure;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? platform::ok() : fail(platform::files::os_error(ec.value()));
  bool removed = false;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!ours(entry.filename().string()) || !regular_file(entry)) continue;
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) failure.note_error(errno);
    removed = true;
  }
  if (ec) failure.note_error(ec.value());
  if (removed) failure.note(platform::files::sync_folder(dir));
  return failure.status;
}

// The files of an instance's folder that are written beside and renamed over.
constexpr std::string_view kStores[] = {".env", "docker-compose.yml", "docker-compose.desktop.yml",
                                        "docker-compose.update.yml", "update-unfinished", kSetupUnfinished};

bool store_leftover(std::string_view name) {
  if (earlier_pending(name, ".env-") || earlier_pending(name, ".env-version-")) return true;
  for (auto store : kStores)
    if (platform::files::is_write_leftover(name, store)) return true;
  return false;
}

bool config_leftover(std::string_view name) {
  return earlier_pending(name, "config-") || platform::files::is_write_leftover(name, "config.json");
}

// A set-up cut by a kill: once its instance is installed, only its marker was left; a registered
// instance that is not is finished by the next set-up; one cut before its instance was registered
// is taken back, while its folder holds nothing but the marker (what set-up makes by then).
platform::Status settle_set_up(const fs::path& dir, std::string_view id, const std::vector<Instance>& registry) {
  const fs::path marker = dir / std::string(kSetupUnfinished);
  if (!regular_file(marker)) return platform::ok();
  const Instance* registered = local_instances::find_in(registry, id);
  if (registered && !registered->installed) return platform::ok();
  if (!registered) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != marker.filename()) return platform::ok();
    if (ec) return fail(platform::files::os_error(ec.value()));
  }
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return fail(platform::files::os_error(errno));
  if (registered) return platform::files::sync_folder(dir);
  if (::rmdir(dir.c_str()) != 0) return fail(platform::files::os_error(errno));
  return platform::files::sync_folder(dir.parent_path());
}

// One instance's folder, unless a command of an earlier run still holds it.
platform::Status settle_folder(const fs::path& dir, std::string_view id,
                               const platform::Result<std::vector<Instance>>& registry) {
  std::optional<ProjectLock> held;
  if (regular_file(dir / std::string(kProjectLockFile))) {
    auto locked = lock_project(dir);
    if (!locked) return locked.error() == kBusy ? platform::ok() : fail(locked.error());
    held.emplace(std::move(*locked));
  }
  FirstFailure failure;
  failure.note(remove_leftovers(dir, store_leftover));
  failure.note(remove_leftovers(dir / "docker-public", config_leftover));
  failure.note(local_backup::remove_cut(dir));
  // Without the registry, whose set-up a marker belongs to cannot be told.
  if (registry) failure.note(settle_set_up(dir, id, *registry));
  return failure.status;
}

}  // namespace

platform::Status settle(const framework::Paths& paths) {
  auto held = wait_for_operations();
  FirstFailure failure;
  auto registry = local_instances::load(paths);
  if (!registry) failure.note(fail(registry.error()));
  auto registry_file = local_instances::path(paths);
  if (registry_file) {
    const std::string name = registry_file->filename().string();
    failure.note(remove_leftovers(registry_file->parent_path(), [&name](std::string_view entry) {
      return platform::files::is_write_leftover(entry, name);
    }));
  }
  auto legacy = local_instances::legacy().dir(paths);
  if (!legacy) return fail(legacy.error());
  std::error_code exists;
  if (fs::is_directory(*legacy, exists)) failure.note(settle_folder(*legacy, local_instances::kLegacyId, registry));

  const fs::path stacks = legacy->parent_path() / "local-stacks";
  std::error_code ec;
  fs::directory_iterator it(stacks, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) failure.note(fail(platform::files::os_error(ec.value())));
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    std::error_code type;
    if (!made_id(id) || !it->is_directory(type)) continue;
    Instance instance;
    instance.id = id;
    auto dir = instance.dir(paths);
    if (dir) failure.note(settle_folder(*dir, id, registry));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) failure.note(fail(platform::files::os_error(ec.value())));
  return failure.status;
}

}  // namespace orvane_desktop::local_stack
