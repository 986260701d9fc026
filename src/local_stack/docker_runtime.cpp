#include "src/local_stack/docker_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "config/build_settings.hpp"
#include "platform/async.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::docker_runtime {

namespace fs = std::filesystem;
namespace process = platform::process;
namespace async = platform::async;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

constexpr std::string_view kNoSettings = "The local runtime did not provide its connection settings.";

async::Task<void> wait_into(local_work::CommandTree& child, std::optional<Result<process::ExitStatus>>& status) {
  status = co_await child.wait();
}

async::Task<void> wait_for(local_work::CommandTree& child, std::optional<Result<process::ExitStatus>>& status) {
  auto waited = wait_into(child, status);
  co_await std::move(waited);
}

async::Task<bool> waited_within(std::chrono::seconds limit, local_work::CommandTree& child,
                                std::optional<Result<process::ExitStatus>>& status) {
  auto waited = wait_into(child, status);
  co_return co_await async::with_timeout(limit, std::move(waited));
}

}  // namespace

std::vector<std::string> paths(const std::optional<std::string>& path, const std::optional<std::string>& home) {
  std::vector<std::string> out;
  if (path) out = process::search_path(*path);
  // A relative home would be looked up below the working folder too.
  if (home && home->starts_with('/')) out.push_back((fs::path(*home) / ".docker/bin").string());
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/Applications/Docker.app/Contents/Resources/bin",
                          "/usr/bin", "/opt/docker-desktop/bin"})
    out.emplace_back(dir);
  return out;
}

std::optional<fs::path> docker() {
  for (const auto& dir : paths(env("PATH"), env("HOME"))) {
    fs::path candidate = fs::path(dir) / "docker";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Result<process::Command> command(const fs::path& program) {
  process::Command c;
  c.program = program.string();
  auto list = paths(env("PATH"), env("HOME"));
  list.push_back(program.parent_path().string());
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].find(':') != std::string::npos)
      return fail("Cannot prepare the local runtime PATH: the folder \"" + platform::text::lossy_utf8(list[i]) +
                  "\" holds the separator \":\".");
    if (i) joined += ':';
    joined += list[i];
  }
  c.set_env("PATH", joined);
  return c;
}

Result<std::string> local_endpoint(std::string_view address) {
  if (address.starts_with("unix:///") || address.starts_with("npipe:////./pipe/")) return std::string(address);
  return fail(std::string(kRemote));
}

Result<std::string> run_check(process::Command cmd, std::chrono::seconds limit, std::string_view action) {
  auto run = local_stack::run_async(std::move(cmd), limit, std::nullopt, std::string(action));
  ORVANE_TRY(auto captured, async::block_on(std::move(run)));
  return std::move(captured.out);
}

Result<std::string> local_connection(const fs::path& program) {
  auto host = env("DOCKER_HOST");
  if (!env("DOCKER_CONTEXT") && host && platform::text::valid_utf8(*host)) return local_endpoint(*host);
  ORVANE_TRY(auto cmd, command(program));
  cmd.arg("context").arg("inspect").arg("--format").arg("{{json .Endpoints.docker.Host}}");
  ORVANE_TRY(auto out, run_check(std::move(cmd), std::chrono::seconds(15), "check the local runtime connection"));
  auto doc = platform::json::parse_value(platform::text::trim(out));
  if (!doc || !doc->is_string()) return fail(std::string(kNoSettings));
  return local_endpoint(doc->get<std::string>());
}

Result<bool> ready(const fs::path& program) {
  ORVANE_TRY(auto address, local_connection(program));
  ORVANE_TRY(auto cmd, command(program));
  cmd.set_env("DOCKER_HOST", address).remove_env("DOCKER_CONTEXT");
  cmd.arg("info").arg("--format").arg("{{.ServerVersion}}");
  cmd.in = process::Stdio::null;
  cmd.out = process::Stdio::null;
  cmd.err = process::Stdio::null;
  auto child = local_work::spawn_tree(std::move(cmd));
  if (!child) return fail("Cannot check the local runtime: " + child.error().message);
  std::optional<Result<process::ExitStatus>> status;
  const bool in_time = async::block_on(waited_within(std::chrono::seconds(10), *child, status));
  if (in_time && status && *status) return (*status)->success();
  // A hung check is a stopped engine; a check that cannot be watched is a failure.
  (void)child->kill();
  std::optional<Result<process::ExitStatus>> ignored;
  async::block_on(wait_for(*child, ignored));
  if (!in_time) return false;
  return fail("Cannot check the local runtime: " + (status ? status->error() : std::string("no exit status")));
}

Status ensure_running() {
  auto program = docker();
  if (!program) return fail(std::string(kNoDocker));
  ORVANE_TRY(bool up, ready(*program));
  if (up) return {};
  process::Command start;
  start.program = "systemctl";
  start.arg("--user").arg("start").arg("docker-desktop");
  auto child = process::Child::start(std::move(start), process::Group::none);
  if (!child) return fail("Cannot start the local runtime. Check whether systemd user services are available.");
  auto waited = child->wait();
  auto status = async::block_on(std::move(waited));
  if (!status) return fail("Cannot start the local runtime. Check whether systemd user services are available.");
  if (!status->success()) return fail("The local runtime could not open. Retry preparing this computer.");
  const auto began = std::chrono::steady_clock::now();
  while (true) {
    if (std::chrono::steady_clock::now() - began >= std::chrono::seconds(180))
      return fail(
          "The local runtime is still starting. Complete any system or Docker Desktop setup prompts, then retry.");
    ORVANE_TRY(bool answered, ready(*program));
    if (answered) return {};
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

Result<fs::path> public_config(const fs::path& instance_dir) {
  const fs::path dir = instance_dir / "docker-public";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::files::os_error(ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(platform::files::os_error(errno));

  std::vector<fs::path> candidates = {
      "/Applications/Docker.app/Contents/Resources/cli-plugins", "/usr/local/lib/docker/cli-plugins",
      "/usr/local/libexec/docker/cli-plugins", "/opt/homebrew/lib/docker/cli-plugins", "/usr/lib/docker/cli-plugins",
      "/usr/libexec/docker/cli-plugins", "/opt/docker-desktop/cli-plugins"};
  auto home = env("HOME");
  if (!home) home = env("USERPROFILE");
  if (home) {
    candidates.push_back(fs::path(*home) / ".docker/cli-plugins");
    candidates.push_back(fs::path(*home) / "Applications/Docker.app/Contents/Resources/cli-plugins");
  }
  if (auto v = env("ProgramFiles")) candidates.push_back(fs::path(*v) / "Docker/Docker/resources/cli-plugins");
  if (auto v = env("LOCALAPPDATA")) candidates.push_back(fs::path(*v) / "Programs/DockerDesktop/resources/cli-plugins");
  if (auto v = env("DOCKER_CONFIG")) candidates.push_back(fs::path(*v) / "cli-plugins");
  platform::json::Value plugins = platform::json::Value::array();
  for (const auto& c : candidates) {
    std::error_code e;
    // A folder whose name is not UTF-8 cannot be a JSON string; the engine finds it no other way.
    if (fs::is_directory(c, e) && platform::text::valid_utf8(c.string())) plugins.push_back(c.string());
  }
  platform::json::Value config = platform::json::Value::object();
  config["auths"] = {{config::build::stack_registry, platform::json::Value::object()},
                     {std::string(kHubIndex), platform::json::Value::object()}};
  config["cliPluginsExtraDirs"] = std::move(plugins);
  const std::string text = platform::json::dump(config);

  ORVANE_CHECK(platform::files::atomic_write(dir / "config.json", text, {0600}));
  return dir;
}

}  // namespace orvane_desktop::docker_runtime
