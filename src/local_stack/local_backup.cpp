#include "src/local_stack/local_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::local_backup {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace process = platform::process;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kPinKey = "ORVANE_VERSION=";
// The marker a backup's folder holds once everything else in it is whole on disk.
constexpr std::string_view kMarker = "complete";
constexpr std::string_view kMarkerText = "database, media and deployment keys\n";
// The files a backup copies from the instance, in that order, and its two archives.
constexpr std::array<std::string_view, 3> kCopied = {".env", "docker-compose.yml", "docker-compose.desktop.yml"};
constexpr std::string_view kDump = "database.dump";
constexpr std::string_view kMedia = "media.tar.gz";
// In the instance's folder while an update that switched its configuration has not finished: the
// name of the backup taken before it.
constexpr std::string_view kUnfinished = "update-unfinished";

std::string os_error(int code) { return platform::files::os_error(code); }

// Lines split at line feeds, a carriage return before one dropped; no empty line after a final one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

Result<std::string> read_text(const fs::path& path) {
  auto text = platform::files::read_stored(path);
  if (!text) return fail(text.error().description);
  return std::move(*text);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail(os_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new file (never an existing one) with mode 0600 holding `bytes`, flushed to disk. Only in a
// backup's own new folder: the backup is whole by its marker, and one a kill cut before it goes
// at the next start, so no file of it needs a rename of its own.
Status write_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  Status written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (!written) ::unlink(path.c_str());
  return written;
}

// A copy of one file into the backup, readable by its owner only whatever the source's mode.
Status copy_private(const fs::path& from, const fs::path& to) {
  ORVANE_TRY(auto bytes, read_text(from));
  return write_new(to, bytes);
}

// Replaces `to` by a copy of `from` (used to restore a configuration), written beside it and
// renamed over it, so that a cut leaves the old file or the new one whole.
Status copy_over(const fs::path& from, const fs::path& to, platform::files::WriteOptions options = {}) {
  ORVANE_TRY(auto bytes, read_text(from));
  return platform::files::atomic_write(to, bytes, options);
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

async::Task<void> collect_into(process::Pipe& pipe, std::optional<Result<std::string>>& into) {
  into = co_await local_stack::collect_output(pipe, std::nullopt);
}

async::Task<void> wait_into(local_work::CommandTree& tree, std::optional<Result<process::ExitStatus>>& into) {
  into = co_await tree.wait();
}

async::Task<Status> archive(local_work::CommandTree& tree, process::Pipe& err, std::chrono::seconds limit) {
  std::optional<Result<std::string>> diagnostics;
  std::optional<Result<process::ExitStatus>> status;
  auto both = async::both(collect_into(err, diagnostics), wait_into(tree, status));
  const bool in_time = co_await async::with_timeout(limit, std::move(both));
  if (!in_time) {
    (void)tree.kill();
    auto ended = tree.wait();
    (void)co_await std::move(ended);
    co_return fail(std::string(kBackupTooLong));
  }
  if (!*diagnostics) co_return fail(diagnostics->error());
  if (!*status) co_return fail(status->error());
  if (!(*status)->success()) co_return fail(std::string(kBackupFailed));
  co_return Status{};
}

// The backup an unfinished update's note names: a folder in "backups", and nothing else.
std::optional<fs::path> noted_backup(const fs::path& dir, std::string_view noted) {
  const fs::path name(std::string(platform::text::trim(noted)));
  if (!name.has_filename() || name != name.filename() || name == "." || name == "..") return std::nullopt;
  return dir / "backups" / name;
}

// Whether a backup's folder holds only what `snapshot` writes there, each a regular file.
bool only_snapshot_files(const fs::path& backup) {
  std::error_code ec;
  for (fs::directory_iterator it(backup, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool made = name == kDump || name == kMedia || name == kMarker;
    for (auto copied : kCopied) made = made || name == copied;
    if (!made || !regular_file(it->path())) return false;
  }
  return !ec;
}

}  // namespace

Result<std::array<std::uint32_t, 3>> version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (count == 3 || part.empty()) return fail(std::string(kInvalidVersion));
    for (char c : part)
      if (c < '0' || c > '9') return fail(std::string(kInvalidVersion));
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    if (error != std::errc() || end != part.data() + part.size()) return fail(std::string(kInvalidVersion));
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3 || parts[0] != 1) return fail(std::string(kInvalidVersion));
  return parts;
}

Result<std::optional<std::string>> pinned_version(const fs::path& dir) {
  auto stored = platform::files::read_stored(dir / ".env");
  if (!stored && stored.error().kind == platform::files::ReadError::not_found)
    return fail(local_instances::missing_environment(dir));
  if (!stored) return fail(stored.error().description);
  const std::string& text = *stored;
  for (std::string_view line : lines_of(text)) {
    if (!line.starts_with(kPinKey)) continue;
    std::string_view value = platform::text::trim(line.substr(kPinKey.size()));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (version(value)) return std::optional<std::string>(std::string(value));
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{};
}

Result<std::string> current_version(const fs::path& docker, const fs::path& dir, const local_instances::Instance& instance) {
  ORVANE_TRY(auto pinned, pinned_version(dir));
  if (pinned) return *pinned;
  ORVANE_TRY(auto command, local_stack::compose_from(docker, dir, instance, "docker-compose.yml"));
  for (const char* word : {"run", "--rm", "--no-deps", "--pull", "never", "-T", "--entrypoint", "python", "app", "-c",
                           "from app import __version__; print(__version__)"})
    command.args.emplace_back(word);
  auto run = local_stack::run_async(std::move(command), std::chrono::seconds(600), std::nullopt,
                                    "check the existing platform version");
  ORVANE_TRY(auto captured, async::block_on(std::move(run)));
  if (!platform::text::valid_utf8(captured.out)) return fail("The platform version was not readable.");
  std::string reported(platform::text::trim(captured.out));
  ORVANE_CHECK(version(reported));
  return reported;
}

Status prevent_downgrade(std::string_view current, std::string_view target) {
  ORVANE_TRY(auto now, version(current));
  ORVANE_TRY(auto next, version(target));
  if (next < now) return fail(std::string(kNewerRelease));
  return {};
}

Status apply_configuration(const fs::path& dir, const fs::path& backup, std::string_view target) {
  bool noted = false;
  auto switched = [&]() -> Status {
    ORVANE_TRY(auto old, read_text(dir / ".env"));
    ORVANE_CHECK(version(target));
    std::string text = std::string(kPinKey) + std::string(target) + "\n";
    for (std::string_view line : lines_of(old)) {
      if (platform::text::trim(line).starts_with(kPinKey)) continue;
      text += line;
      text += '\n';
    }
    // From the new release's first start on the database may be its own: until an update
    // finishes, the backup taken before the first such start is the one to return to. Noted
    // before the pin moves, so that no cut leaves a new pin without it.
    std::error_code ec;
    if (fs::symlink_status(dir / kUnfinished, ec).type() == fs::file_type::not_found) {
      ORVANE_CHECK(platform::files::atomic_write(dir / kUnfinished, backup.filename().string() + "\n"));
      noted = true;
    }
    ORVANE_CHECK(platform::files::atomic_write(dir / ".env", text, {0600}));
    if (::rename((dir / "docker-compose.update.yml").c_str(), (dir / "docker-compose.yml").c_str()) != 0)
      return fail(os_error(errno));
    return {};
  }();
  if (switched) return {};
  if (auto restored = restore_configuration(dir, backup); !restored)
    return fail(switched.error() + ". Could not restore the previous configuration: " + restored.error());
  // Put back as it was: this switch left nothing to return from.
  if (noted) (void)finished(dir);
  return switched;
}

Status restore_configuration(const fs::path& dir, const fs::path& backup) {
  ORVANE_CHECK(copy_over(backup / ".env", dir / ".env", {0600}));
  return copy_over(backup / "docker-compose.yml", dir / "docker-compose.yml");
}

bool same_configuration(const fs::path& dir, const fs::path& backup) {
  for (const char* name : {".env", "docker-compose.yml"}) {
    auto now = platform::files::read_stored(dir / name);
    auto kept = platform::files::read_stored(backup / name);
    if (!now || !kept || *now != *kept) return false;
  }
  return true;
}

std::optional<Unfinished> unfinished(const fs::path& dir) {
  auto noted = platform::files::read_stored(dir / kUnfinished, 256);
  if (!noted && noted.error().kind == platform::files::ReadError::not_found) return std::nullopt;
  Unfinished out;
  if (!noted) return out;
  if (auto backup = noted_backup(dir, *noted); backup && whole(*backup)) out.backup = backup;
  return out;
}

Status finished(const fs::path& dir) {
  if (::unlink((dir / kUnfinished).c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return platform::files::sync_folder(dir);
}

Status remove_cut(const fs::path& dir) {
  const fs::path backups = dir / "backups";
  std::error_code ec;
  fs::directory_iterator it(backups, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Status{} : fail(os_error(ec.value()));
  // The backup an unfinished update returns to stays whatever it holds; while the note cannot
  // be read, which one that is cannot be told.
  std::optional<fs::path> kept;
  if (auto noted = platform::files::read_stored(dir / kUnfinished, 256)) {
    kept = noted_backup(dir, *noted);
  } else if (noted.error().kind != platform::files::ReadError::not_found) {
    return fail(noted.error().description);
  }
  Status result;
  bool removed = false;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path backup = it->path();
    const std::string name = backup.filename().string();
    // Named as `snapshot` names them, and a folder itself (not a link to one).
    auto id = platform::codec::parse_uuid(name);
    std::error_code type_error;
    if (!id || id->to_string() != name || fs::symlink_status(backup, type_error).type() != fs::file_type::directory)
      continue;
    if (backup == kept || whole(backup) || !only_snapshot_files(backup)) continue;
    fs::remove_all(backup, type_error);
    if (type_error && result) result = fail(os_error(type_error.value()));
    removed = true;
  }
  if (ec && result) result = fail(os_error(ec.value()));
  if (removed) {
    if (auto synced = platform::files::sync_folder(backups); !synced && result) result = synced;
  }
  return result;
}

bool whole(const fs::path& backup) {
  for (auto name : kCopied)
    if (!regular_file(backup / name)) return false;
  if (!regular_file(backup / kDump) || !regular_file(backup / kMedia) || !regular_file(backup / kMarker)) return false;
  auto marker = platform::files::read_stored(backup / kMarker, kMarkerText.size() + 1);
  return marker && *marker == kMarkerText;
}

Status write_archive(process::Command command, const fs::path& target, std::chrono::seconds limit) {
  // Streamed by the container straight into its file, never whole in memory: the backup's marker,
  // not a rename, tells a whole archive, and a backup cut before it goes at the next start.
  process::Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return fail(os_error(errno));
  process::Fd out(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!out) return fail(os_error(errno));
  command.in = process::Stdio::null;
  command.out_to = std::move(out);
  command.err = process::Stdio::pipe;
  auto tree = local_work::spawn_tree(std::move(command));
  if (!tree) return fail(tree.error().message);
  auto err = tree->take_stderr();
  if (!err) return fail("No backup diagnostics were provided.");
  ORVANE_CHECK(async::block_on(archive(*tree, *err, limit)));
  // What the command wrote reaches the disk before the backup can be called complete.
  if (::fsync(file.get()) != 0) return fail(os_error(errno));
  return {};
}

Result<fs::path> snapshot(const fs::path& docker, const fs::path& dir, const local_instances::Instance& instance,
                          std::chrono::seconds limit) {
  ORVANE_TRY(auto name, platform::codec::uuid_v4());
  const fs::path backups = dir / "backups";
  const fs::path backup = backups / name.to_string();
  std::error_code ec;
  fs::create_directories(backup, ec);
  if (ec) return fail(os_error(ec.value()));
  // The folder of backups too: each one holds the instance's keys and its whole database.
  if (::chmod(backups.c_str(), 0700) != 0 || ::chmod(backup.c_str(), 0700) != 0) return fail(os_error(errno));

  auto steps = [&]() -> Status {
    for (auto file : kCopied) {
      ORVANE_CHECK(copy_private(dir / file, backup / file));
    }
    ORVANE_TRY(auto dump, local_stack::compose_from(docker, dir, instance, "docker-compose.yml"));
    for (const char* word : {"exec", "-T", "db", "sh", "-c",
                             "exec pg_dump -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\" --format=custom"})
      dump.args.emplace_back(word);
    ORVANE_CHECK(write_archive(std::move(dump), backup / kDump, limit));
    ORVANE_TRY(auto media, local_stack::compose_from(docker, dir, instance, "docker-compose.yml"));
    for (const char* word : {"run", "--rm", "--no-deps", "-T", "--entrypoint", "tar", "app", "-czf", "-", "-C",
                             "/app/media", "."})
      media.args.emplace_back(word);
    ORVANE_CHECK(write_archive(std::move(media), backup / kMedia, limit));
    // Every file and its name on disk before the marker says the backup is whole; then the
    // marker and the backup's own name.
    ORVANE_CHECK(platform::files::sync_folder(backup));
    ORVANE_CHECK(write_new(backup / kMarker, kMarkerText));
    ORVANE_CHECK(platform::files::sync_folder(backup));
    return platform::files::sync_folder(backups);
  }();
  if (!steps) {
    fs::remove_all(backup, ec);
    return fail(steps.error());
  }
  return backup;
}

}  // namespace orvane_desktop::local_backup
