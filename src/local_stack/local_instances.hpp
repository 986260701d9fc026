#pragma once
// The registry of local server instances: copies of the server platform that this computer runs
// as Compose projects, kept in "local-instances.json" in the configuration folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace orvane_desktop::local_instances {

inline constexpr std::string_view kLegacyId = "legacy";
// The platform release this build installs in new instances and updates instances to.
inline constexpr std::string_view kTargetRelease = "1.90.1";

struct Instance {
  std::string id;
  std::string name;
  std::uint16_t frontend_port = 0;
  std::uint16_t api_port = 0;
  bool installed = false;

  // <data>/local-stacks/{id}; the legacy instance's <data>/local-stack.
  platform::Result<std::filesystem::path> dir(const framework::Paths& paths) const;
  // http://127.0.0.1:{frontend_port}/, the legacy instance's too (http://127.0.0.1:3000/).
  platform::url::Url url() const;
  // "orvane-{id}"; the legacy instance's "orvane-local".
  std::string project() const;

  bool operator==(const Instance&) const = default;
};

// The installation made before the registry existed.
Instance legacy();

platform::Result<std::filesystem::path> path(const framework::Paths& paths);
// The registered instances (a missing file is none), with the legacy one added while its old
// compose file exists.
platform::Result<std::vector<Instance>> load(const framework::Paths& paths);
// Replaces the file through a temporary beside it.
platform::Status save(const framework::Paths& paths, const std::vector<Instance>& instances);
platform::Status validate(const std::vector<Instance>& instances);
// A new instance (not stored) on the first free pair of loopback ports 3000+k / 8000+k.
platform::Result<Instance> allocate(const std::vector<Instance>& registered, std::string_view name);
platform::Result<Instance> find(const framework::Paths& paths, std::string_view id);
// The first instance in the list, by id byte for byte.
const Instance* find_in(const std::vector<Instance>& instances, std::string_view id);
// The instance the saved server address points to, or none.
platform::Result<std::optional<Instance>> selected(const framework::Paths& paths);
// The first instance whose address has the server's origin (a stored http://localhost:P/ is
// http://127.0.0.1:P/).
std::optional<Instance> select(const std::vector<Instance>& instances, const std::optional<platform::url::Url>& server);

// The text of "docker-compose.desktop.yml": the instance's two loopback ports and, for an ordinary
// instance, its session cookie namespace.
std::string overrides(const Instance& instance);
// Writes ".env" (release, fresh secrets, public addresses) and "workspaces" into the instance
// folder, only when ".env" is not there yet. ".env" appears whole through a rename and is 0600.
// Fresh secrets are only for an instance being set up: for an installed one a missing ".env" is
// `missing_environment`'s sentence.
platform::Status write_environment(const std::filesystem::path& dir, const Instance& instance);
// The sentence for an installed instance in `dir` whose ".env" is gone.
std::string missing_environment(const std::filesystem::path& dir);
// Whether that is so: the instance is installed and nothing stands at its ".env".
bool environment_missing(const std::filesystem::path& dir, const Instance& instance);

// The registry's text and its reader.
std::string write(const std::vector<Instance>& instances);
platform::Result<std::vector<Instance>> read(std::string_view text);

}  // namespace orvane_desktop::local_instances
