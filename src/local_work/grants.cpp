#include "src/local_work/grants.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::local_work {

namespace fs = std::filesystem;

Refusal io_refusal(const local_fs::Error& error, std::string_view path) {
  const std::string p(path);
  switch (error.code) {
    case ENOENT:
      return Refusal::make("not_found", "No such file: " + p);
    case EACCES:
    case EPERM:
      return Refusal::make("denied", "Not allowed: " + p);
    case EISDIR:
      return Refusal::make("is_dir", p + " is a folder");
    case EMFILE:
    case ENFILE:
      return *open_files_refusal(error.code);
    default:
      return Refusal::make("io", p + ": " + error.text);
  }
}

// ---- the bubblewrap probe ----

bool supports_descriptor_binds(std::string_view help) { return offers_option(help, "--bind-fd"); }

bool offers_option(std::string_view help, std::string_view option) {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < help.size()) {
    while (i < help.size() && space(help[i])) ++i;
    std::size_t start = i;
    while (i < help.size() && !space(help[i])) ++i;
    if (help.substr(start, i - start) == option) return true;
  }
  return false;
}

namespace {

std::optional<fs::path> on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : platform::process::search_path(path)) {
    fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

// Runs `words` and "--help" with an empty environment; its standard output when it exits with
// status 0 within two seconds, nothing when it does not, the system's error when it cannot be run.
std::expected<std::optional<std::string>, int> help_of(std::vector<std::string> words) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Nothing else of this process reaches the probed program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  words.emplace_back("--help");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = 0;
  int started = ::posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (started != 0) {
    ::close(out[0]);
    return std::unexpected(started);
  }
  // Read while it runs, so a long help text cannot fill the pipe and stall the child.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  bool read_failed = false;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), 32768 - std::min<std::size_t>(text.size(), 32768));
        text.append(buf, keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) read_failed = true;
      return;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  for (;;) {
    drain();
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
      // Not yet reaped, so the id is still this child's.
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(out[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain();
  ::close(out[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || read_failed) return std::nullopt;
  return text;
}

}  // namespace

namespace {

// "unshare" and its arguments, up to the program it runs, for a mount namespace of its own whose
// mounts are private: bubblewrap's own, made from it, then follows none of this computer's later
// mounts. Without root, in a user namespace of its own, where this account is itself. None where
// bubblewrap is setuid (its rights would not reach inside) or no such program is found.
std::vector<std::string> private_mounts(const fs::path& bwrap) {
  struct stat st {};
  if (::stat(bwrap.c_str(), &st) != 0 || (st.st_mode & S_ISUID)) return {};
  auto unshare = on_path("unshare");
  if (!unshare) return {};
  std::vector<std::string> words{unshare->native()};
  if (::geteuid() != 0) words.insert(words.end(), {"--user", "--map-current-user"});
  words.insert(words.end(), {"--mount", "--propagation", "private", "--"});
  return words;
}

}  // namespace

std::expected<std::optional<Bubblewrap>, int> probe_bwrap() {
  auto candidate = on_path("bwrap");
  if (!candidate) return std::nullopt;
  // Asked through the private namespace first: one start tells both where it can be had.
  auto before = private_mounts(*candidate);
  std::optional<std::string> help;
  if (!before.empty()) {
    auto words = before;
    words.push_back(candidate->native());
    auto through = help_of(std::move(words));
    if (!through) return std::unexpected(through.error());
    help = std::move(*through);
    if (!help) before.clear();
  }
  if (!help) {
    auto plain = help_of({candidate->native()});
    if (!plain) return std::unexpected(plain.error());
    help = std::move(*plain);
  }
  if (!help || !supports_descriptor_binds(*help)) return std::nullopt;
  return Bubblewrap{*candidate, offers_option(*help, "--disable-userns"), std::move(before)};
}

std::optional<Bubblewrap> usable_bwrap() { return probe_bwrap().value_or(std::nullopt); }

std::optional<fs::path> descriptor_bwrap() {
  auto found = usable_bwrap();
  if (!found) return std::nullopt;
  return found->program;
}

std::vector<std::string> modes() {
  std::vector<std::string> out{std::string(mode_name(Mode::ReadOnly))};
  if (descriptor_bwrap()) out.emplace_back(mode_name(Mode::WorkspaceWrite));
  out.emplace_back(mode_name(Mode::FullAccess));
  return out;
}

platform::Status validate_mode(Mode mode) {
  if (mode != Mode::WorkspaceWrite || descriptor_bwrap()) return {};
  return platform::fail("This computer cannot sandbox commands. Choose read only or full access.");
}

// ---- lookups ----

namespace {

std::string less_than(std::string_view folder) {
  return "You allowed less than that in " + std::string(folder) + ". Running an agent needs full access.";
}

std::string not_granted(std::string_view folder) {
  return std::string(folder) + " is not a folder you allowed agents to work in.";
}

// The folders the settings grant; where the settings cannot be read, what they grant is not known.
std::expected<std::vector<Grant>, Refusal> grants_of(const framework::Paths& app) {
  auto loaded = settings::load_or_quarantine(app);
  if (!loaded.unread) return std::move(loaded.settings.local_grants);
  if (auto refusal = open_files_refusal(*loaded.unread)) return std::unexpected(std::move(*refusal));
  return std::unexpected(Refusal::make("io", "Mirevo cannot read its settings (" + *loaded.unread +
                                                 "), so it cannot tell which folders you allowed agents to work in."));
}

}  // namespace

bool within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty name after a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

std::expected<std::string, Refusal> granted_folder(const framework::Paths& app, std::string_view folder,
                                                   Mode required) {
  const auto grants = grants_of(app);
  if (!grants) return std::unexpected(grants.error());
  for (const auto& grant : *grants) {
    if (grant.path != folder) continue;
    if (grant.mode < required) return std::unexpected(Refusal::make("denied", less_than(folder)));
    return grant.path;
  }
  return std::unexpected(Refusal::make("denied", not_granted(folder)));
}

std::expected<std::string, Refusal> granted_folder_within(const framework::Paths& app, std::string_view path,
                                                          Mode required) {
  if (auto exact = granted_folder(app, path, required)) return exact;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec || !fs::is_directory(canonical, ec) || ec) {
    return std::unexpected(Refusal::make("denied", std::string(path) + " is not a folder on this computer."));
  }
  const std::string shown = platform::text::lossy_utf8(canonical.native());
  bool contained = false;
  const auto grants = grants_of(app);
  if (!grants) return std::unexpected(grants.error());
  for (const auto& grant : *grants) {
    std::error_code gec;
    fs::path root = fs::canonical(fs::path(grant.path), gec);
    if (gec || !within(root, canonical)) continue;
    contained = true;
    if (grant.mode >= required) return canonical.native();
  }
  if (contained) return std::unexpected(Refusal::make("denied", less_than(shown)));
  return std::unexpected(Refusal::make("denied", shown + " is not inside a folder you allowed agents to work in."));
}

platform::Result<std::string> granted_root(const framework::Paths& app, std::string_view folder) {
  const auto grants = grants_of(app);
  if (!grants) return platform::fail(grants.error().message);
  for (const auto& grant : *grants) {
    if (grant.path == folder) return grant.path;
  }
  return platform::fail(not_granted(folder));
}

std::expected<void, Refusal> writable(Mode mode) {
  if (mode == Mode::ReadOnly) return std::unexpected(Refusal::make("read_only", "This folder is read only for agents."));
  return {};
}

}  // namespace orvane_desktop::local_work
