// The container command runner: one prepared command under a time limit, its output kept to the
// last 32 KiB per stream, an image download's standard error turned into progress texts.

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::local_stack {

namespace process = platform::process;
namespace async = platform::async;
using platform::fail;
using platform::Result;

std::optional<std::string> download_detail(std::string_view text) {
  // The last line that holds more than white space ("\r\n" endings too).
  std::string_view line;
  std::size_t end = text.size();
  while (line.empty()) {
    std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t from = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view candidate = text.substr(from, end - from);
    if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
    if (!platform::text::trim(candidate).empty()) line = candidate;
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  if (line.empty()) return std::nullopt;
  auto has = [&](std::string_view marker) { return line.find(marker) != std::string_view::npos; };
  if (has("Download complete") || has("Pull complete") || has("Pulled")) return "A component has finished downloading.";
  if (has("Downloading")) return "Downloading Mirevo components…";
  if (has("Extracting")) return "Unpacking Mirevo components…";
  if (has("Pulling") || has("Waiting")) return "Preparing component downloads…";
  return std::nullopt;
}

async::Task<Result<std::string>> collect_output(process::Pipe& stream, std::optional<ProgressTarget> progress) {
  constexpr std::size_t kKept = 32768;
  std::string buffer;
  char chunk[4096];
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (true) {
    auto read = co_await stream.read_some(std::span<char>(chunk, sizeof chunk));
    if (!read) co_return fail(read.error());
    if (*read == 0) break;
    buffer.append(chunk, *read);
    if (buffer.size() > kKept) buffer.erase(0, buffer.size() - kKept);
    if (progress && progress->app) {
      auto now = std::chrono::steady_clock::now();
      if (now - last >= std::chrono::milliseconds(250)) {
        report(*progress->app, progress->step, download_detail(platform::text::lossy_utf8(buffer)));
        last = now;
      }
    }
  }
  co_return buffer;
}

namespace {

struct Run {
  std::optional<Result<std::string>> out, err;
  std::optional<Result<process::ExitStatus>> status;
};

async::Task<void> read_into(process::Pipe& pipe, std::optional<ProgressTarget> progress,
                            std::optional<Result<std::string>>& into) {
  into = co_await collect_output(pipe, progress);
}

async::Task<void> wait_into(local_work::CommandTree& tree, std::optional<Result<process::ExitStatus>>& into) {
  into = co_await tree.wait();
}

async::Task<void> all_three(local_work::CommandTree& tree, process::Pipe& out, process::Pipe& err,
                            std::optional<ProgressTarget> progress, Run& run) {
  auto reads = async::both(read_into(out, std::nullopt, run.out), read_into(err, progress, run.err));
  auto waited = wait_into(tree, run.status);
  auto together = async::both(std::move(reads), std::move(waited));
  co_await std::move(together);
}

}  // namespace

async::Task<Result<Captured>> run_async(process::Command command, std::chrono::nanoseconds limit,
                                        std::optional<ProgressTarget> progress, std::string action) {
  command.in = process::Stdio::null;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  auto tree = local_work::spawn_tree(std::move(command));
  if (!tree) co_return fail("Cannot " + action + ": " + tree.error().message);
  auto out = tree->take_stdout();
  if (!out) co_return fail("The runtime did not provide its output.");
  auto err = tree->take_stderr();
  if (!err) co_return fail("The runtime did not provide its diagnostics.");
  Run run;
  auto work = all_three(*tree, *out, *err, progress, run);
  // A limit too large to count down means no deadline.
  const bool bounded = limit < std::chrono::hours(24 * 365 * 100);
  bool in_time = true;
  if (bounded) {
    in_time = co_await async::with_timeout(limit, std::move(work));
  } else {
    co_await std::move(work);
  }
  if (!in_time) {
    (void)tree->kill();
    auto waited = tree->wait();
    (void)co_await std::move(waited);
    co_return fail("It took too long to " + action + ". Check your connection and choose Retry. Your workspace data is kept.");
  }
  if (!*run.status) co_return fail(run.status->error());
  if (!*run.out) co_return fail(run.out->error());
  if (!*run.err) co_return fail(run.err->error());
  const process::ExitStatus& status = **run.status;
  if (!status.success())
    co_return fail(command_failure(action, platform::text::lossy_utf8(**run.err), status.code));
  co_return Captured{std::move(**run.out), std::move(**run.err)};
}

}  // namespace orvane_desktop::local_stack

// ---- Compose commands of an instance ----

namespace orvane_desktop::local_stack {

namespace {

// The instance folders whose lock an operation of this process holds, with the locked file.
std::mutex held_mutex;
std::map<std::string, std::shared_ptr<const process::Fd>> held_locks;

std::shared_ptr<const process::Fd> held_lock(const std::filesystem::path& dir) {
  std::lock_guard lock(held_mutex);
  auto it = held_locks.find(dir.string());
  return it == held_locks.end() ? nullptr : it->second;
}

}  // namespace

ProjectLock::ProjectLock(ProjectLock&& other) noexcept : dir_(std::exchange(other.dir_, std::string())) {}

ProjectLock::~ProjectLock() {
  if (dir_.empty()) return;
  // The file stays locked while a command that inherited it still runs.
  std::lock_guard lock(held_mutex);
  held_locks.erase(dir_);
}

platform::Result<ProjectLock> lock_project(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / std::string(kProjectLockFile);
  process::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("Cannot open " + file.string() + ": " + platform::files::os_error(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(std::string(kBusy));
    return fail("Cannot lock " + file.string() + ": " + platform::files::os_error(errno));
  }
  std::lock_guard lock(held_mutex);
  held_locks[dir.string()] = std::make_shared<const process::Fd>(std::move(fd));
  return ProjectLock(dir.string());
}

platform::Result<process::Command> compose_from(const std::filesystem::path& docker, const std::filesystem::path& dir,
                                                const local_instances::Instance& instance, std::string_view compose_file) {
  ORVANE_TRY(auto command, docker_runtime::command(docker));
  command.args.push_back("--config");
  ORVANE_TRY(auto config, docker_runtime::public_config(dir));
  command.args.push_back(config.string());
  command.remove_env("DOCKER_AUTH_CONFIG");
  ORVANE_TRY(auto host, docker_runtime::local_connection(docker));
  command.set_env("DOCKER_HOST", host);
  command.remove_env("DOCKER_CONTEXT");
  command.cwd = dir.string();
  if (auto lock = held_lock(dir)) {
    ORVANE_TRY(auto number, command.inherit(process::Fd(::fcntl(lock->get(), F_DUPFD_CLOEXEC, 0))));
    (void)number;
  }
  for (std::string word : {std::string("compose"), std::string("--project-name"), instance.project(), std::string("--file"),
                           std::string(compose_file), std::string("--file"), std::string("docker-compose.desktop.yml")})
    command.args.push_back(std::move(word));
  return command;
}

platform::Status pull(framework::App& app, const std::filesystem::path& docker, const std::filesystem::path& dir,
                      const local_instances::Instance& instance) {
  ORVANE_TRY(auto command, compose_from(docker, dir, instance, "docker-compose.yml"));
  for (const char* word : {"--progress", "plain", "pull"}) command.args.emplace_back(word);
  auto run = run_async(std::move(command), std::chrono::seconds(1800), ProgressTarget{&app, Step::download},
                       "download Mirevo");
  ORVANE_TRY(auto captured, async::block_on(std::move(run)));
  (void)captured;
  return {};
}

}  // namespace orvane_desktop::local_stack
