#pragma once
// The container engine as the local server stack finds it: the docker program and its search
// path, the engine address (local only), whether the engine answers, starting the desktop engine,
// and the anonymous engine configuration of an instance's commands. All of it blocks: call it
// from the blocking pool or another plain thread, never from a runtime worker.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::docker_runtime {

inline constexpr std::string_view kNoDocker = "Prepare this computer before creating a workspace.";
inline constexpr std::string_view kRemote =
    "The container engine points to another computer. Select a local runtime for installation, or connect to "
    "your company server instead.";
// The Docker Hub index, the second registry of the anonymous configuration.
inline constexpr std::string_view kHubIndex = "https://index.docker.io/v1/";

// PATH's absolute entries, then HOME/.docker/bin (an absolute HOME), then the usual install
// folders; duplicates kept.
std::vector<std::string> paths(const std::optional<std::string>& path, const std::optional<std::string>& home);
// The first "docker" that is a regular file (links followed) in the search list of this
// process's PATH and HOME.
std::optional<std::filesystem::path> docker();
// A command for the program whose PATH is the search list plus the program's own folder.
platform::Result<platform::process::Command> command(const std::filesystem::path& program);
// The address when it names a local socket or pipe, else the refusal kRemote.
platform::Result<std::string> local_endpoint(std::string_view address);
// DOCKER_HOST (when no DOCKER_CONTEXT is set), else the endpoint of the current context; local only.
platform::Result<std::string> local_connection(const std::filesystem::path& docker);
// Whether the engine answers "info" within 10 seconds.
platform::Result<bool> ready(const std::filesystem::path& docker);
// Starts the desktop engine's user service when the engine does not answer and waits up to
// three minutes for it.
platform::Status ensure_running();
// Writes "docker-public/config.json" in the instance folder: no credential store or helpers, the
// two public registries with empty entries, the plug-in folders present now. Gives the folder.
platform::Result<std::filesystem::path> public_config(const std::filesystem::path& instance_dir);

// Runs a check command to its end within `limit`, both streams drained; gives its standard
// output, or the sentence of a start failure, a time-out or an unsuccessful exit (classified and
// recorded as the last container failure).
platform::Result<std::string> run_check(platform::process::Command command, std::chrono::seconds limit,
                                        std::string_view action);

}  // namespace orvane_desktop::docker_runtime
