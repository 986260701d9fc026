#include "src/local_stack/local_instances.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::local_instances {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

constexpr std::string_view kFile = "local-instances.json";
constexpr std::string_view kBadId = "Invalid local instance id.";
constexpr std::string_view kBadInstance = "Invalid or duplicate local instance.";
constexpr std::string_view kBadPorts = "Local instances have invalid or overlapping ports.";
constexpr std::string_view kNoPorts = "No free local ports are available. Stop an unused application and retry.";
constexpr std::string_view kGone = "This local instance no longer exists.";
constexpr std::string_view kUnwritableRoot =
    "The folder of this local workspace has a quotation mark, a dollar sign or a line break in its path, which its "
    "settings file cannot hold. Choose a data folder (XDG_DATA_HOME) without them, then retry setup.";

Instance legacy() { return Instance{std::string(kLegacyId), "Mirevo (existing installation)", 3000, 8000, true}; }

Result<fs::path> Instance::dir(const framework::Paths& paths) const {
  ORVANE_TRY(auto data, paths.data_dir());
  if (id == kLegacyId) return data / "local-stack";
  return data / "local-stacks" / id;
}

platform::url::Url Instance::url() const {
  // The ports are published on 127.0.0.1 only; the name localhost may lead the web engine to
  // whatever listens on [::1] first.
  return *platform::url::parse("http://127.0.0.1:" + std::to_string(frontend_port) + "/");
}

std::string Instance::project() const { return id == kLegacyId ? "orvane-local" : "orvane-" + id; }

namespace {

bool name_ok(const std::string& name) {
  if (platform::text::trim(name).empty()) return false;
  if (platform::text::count_scalars(name) > 80) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t c = platform::text::next_scalar(name, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

Result<Instance> read_instance(const json::Node& node) {
  if (!node.value().is_object() && !node.value().is_array()) return fail(node.type_fault("struct Instance"));
  ORVANE_TRY(auto rec, node.record({"id", "name", "frontend_port", "api_port", "installed"}, json::Unknown::skip,
                                   json::Positional::yes));
  Instance out;
  ORVANE_TRY(auto id, rec.require("id"));
  ORVANE_TRY(out.id, id.string());
  ORVANE_TRY(auto name, rec.require("name"));
  ORVANE_TRY(out.name, name.string());
  ORVANE_TRY(auto frontend, rec.require("frontend_port"));
  ORVANE_TRY(auto f, frontend.unsigned_integer(65535));
  out.frontend_port = static_cast<std::uint16_t>(f);
  ORVANE_TRY(auto api, rec.require("api_port"));
  ORVANE_TRY(auto a, api.unsigned_integer(65535));
  out.api_port = static_cast<std::uint16_t>(a);
  ORVANE_TRY(auto installed, rec.require("installed"));
  ORVANE_TRY(out.installed, installed.boolean());
  return out;
}

// Opens a listening socket on 127.0.0.1:port; -1 when the port is taken.
int try_listen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Status validate(const std::vector<Instance>& instances) {
  std::set<std::string> ids;
  std::set<std::uint16_t> ports;
  for (const auto& i : instances) {
    if (i.id != kLegacyId && !platform::codec::parse_uuid(i.id)) return fail(std::string(kBadId));
    if (!ids.insert(i.id).second) return fail(std::string(kBadInstance));
    if (!name_ok(i.name)) return fail(std::string(kBadInstance));
    if (i.frontend_port < 1024 || i.api_port < 1024) return fail(std::string(kBadPorts));
    if (!ports.insert(i.frontend_port).second || !ports.insert(i.api_port).second) return fail(std::string(kBadPorts));
  }
  return {};
}

std::string write(const std::vector<Instance>& instances) {
  json::Ordered list = json::Ordered::array();
  for (const auto& i : instances) {
    json::Ordered o;
    o["id"] = i.id;
    o["name"] = i.name;
    o["frontend_port"] = i.frontend_port;
    o["api_port"] = i.api_port;
    o["installed"] = i.installed;
    list.push_back(std::move(o));
  }
  return json::dump_pretty(list);
}

Result<std::vector<Instance>> read(std::string_view text) {
  auto doc = json::parse(text, {.positions = true});
  if (!doc) return fail("Cannot read local instance registry: " + doc.error());
  json::Node root(*doc);
  auto items = root.array();
  if (!items) return fail("Cannot read local instance registry: " + items.error());
  std::vector<Instance> out;
  for (const auto& item : *items) {
    auto instance = read_instance(item);
    if (!instance) return fail("Cannot read local instance registry: " + instance.error());
    out.push_back(std::move(*instance));
  }
  return out;
}

Result<fs::path> path(const framework::Paths& paths) {
  ORVANE_TRY(auto config, paths.config_dir());
  return config / kFile;
}

Result<std::vector<Instance>> load(const framework::Paths& paths) {
  ORVANE_TRY(auto file, path(paths));
  std::vector<Instance> list;
  auto text = platform::files::read_stored(file);
  if (text) {
    ORVANE_TRY(list, read(*text));
  } else if (text.error().kind != platform::files::ReadError::not_found) {
    return fail("Cannot read local instance registry: " + text.error().description);
  }
  ORVANE_TRY(auto data, paths.data_dir());
  std::error_code ec;
  const bool old_install = fs::exists(fs::symlink_status(data / "local-stack" / "docker-compose.yml", ec));
  if (old_install && !find_in(list, kLegacyId)) list.push_back(legacy());
  ORVANE_CHECK(validate(list));
  return list;
}

Status save(const framework::Paths& paths, const std::vector<Instance>& instances) {
  ORVANE_CHECK(validate(instances));
  ORVANE_TRY(auto file, path(paths));
  if (!file.has_parent_path()) return fail("No instance configuration directory.");
  ORVANE_CHECK(platform::files::create_private_dirs(file.parent_path()));
  return platform::files::atomic_write(file, write(instances));
}

Result<Instance> allocate(const std::vector<Instance>& registered, std::string_view name) {
  std::set<std::uint16_t> used;
  for (const auto& i : registered) {
    used.insert(i.frontend_port);
    used.insert(i.api_port);
  }
  for (int k = 0; k < 1000; ++k) {
    const auto frontend = static_cast<std::uint16_t>(3000 + k), api = static_cast<std::uint16_t>(8000 + k);
    if (used.contains(frontend) || used.contains(api)) continue;
    int a = try_listen(frontend), b = try_listen(api);
    const bool free = a >= 0 && b >= 0;
    if (!free) {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
      continue;
    }
    auto id = platform::codec::uuid_v4();
    Instance instance;
    if (id) instance.id = id->to_string();
    instance.name = std::string(platform::text::trim(name));
    instance.frontend_port = frontend;
    instance.api_port = api;
    Status checked = id ? validate({instance}) : fail(id.error());
    ::close(a);
    ::close(b);
    if (!checked) return fail(checked.error());
    return instance;
  }
  return fail(std::string(kNoPorts));
}

const Instance* find_in(const std::vector<Instance>& instances, std::string_view id) {
  for (const auto& i : instances)
    if (i.id == id) return &i;
  return nullptr;
}

Result<Instance> find(const framework::Paths& paths, std::string_view id) {
  ORVANE_TRY(auto list, load(paths));
  if (const auto* found = find_in(list, id)) return *found;
  return fail(std::string(kGone));
}

std::optional<Instance> select(const std::vector<Instance>& instances, const std::optional<platform::url::Url>& server) {
  if (!server) return std::nullopt;
  const std::string origin = settings::local_address(*server).origin();
  for (const auto& i : instances)
    if (i.url().origin() == origin) return i;
  return std::nullopt;
}

Result<std::optional<Instance>> selected(const framework::Paths& paths) {
  auto settings = settings::load_or_quarantine(paths).settings;
  ORVANE_TRY(auto list, load(paths));
  return select(list, settings.server_url);
}

}  // namespace orvane_desktop::local_instances

namespace orvane_desktop::local_instances {

std::string overrides(const Instance& instance) {
  std::string out = "services:\n";
  out += "  app:\n";
  out += "    ports: !override\n";
  out += "      - \"127.0.0.1:" + std::to_string(instance.api_port) + ":8000\"\n";
  out += "  frontend:\n";
  out += "    ports: !override\n";
  out += "      - \"127.0.0.1:" + std::to_string(instance.frontend_port) + ":3000\"\n";
  if (instance.id != kLegacyId) {
    out += "    environment:\n";
    out += "      SESSION_COOKIE_NAMESPACE: \"" + instance.id + "\"\n";
  }
  return out;
}

namespace {

// Two random UUIDs in their 32-digit form: 64 lowercase hex digits.
Result<std::string> secret() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    ORVANE_TRY(auto id, platform::codec::uuid_v4());
    for (char c : id.to_string())
      if (c != '-') out += c;
  }
  return out;
}

}  // namespace

std::string missing_environment(const fs::path& dir) {
  return "The instance's settings file " + platform::text::lossy_utf8((dir / ".env").native()) +
         " is missing; restore it from a backup or set the instance up again.";
}

bool environment_missing(const fs::path& dir, const Instance& instance) {
  std::error_code ec;
  return instance.installed && fs::symlink_status(dir / ".env", ec).type() == fs::file_type::not_found;
}

Status write_environment(const fs::path& dir, const Instance& instance) {
  std::error_code ec;
  const fs::path env = dir / ".env";
  // Secrets and addresses are made once; an existing file (even a dangling link) is kept.
  const fs::file_status status = fs::symlink_status(env, ec);
  if (!ec && status.type() != fs::file_type::not_found) return {};
  // An installed instance's database keeps the password of its first ".env": new secrets beside it
  // would leave the stack unable to start and its vault unreadable.
  if (instance.installed) {
    if (status.type() == fs::file_type::not_found) return fail(missing_environment(dir));
    return fail(platform::files::os_error(ec.value()));
  }

  const fs::path workspaces = dir / "workspaces";
  std::string root = platform::text::lossy_utf8(workspaces.string());
  for (char& c : root)
    if (c == '\\') c = '/';
  // Compose reads the value between double quotes, expands "$" in it and ends the line at a
  // line break: such a folder would give the sandbox another root than this one.
  if (root.find_first_of("\"$\n\r") != std::string::npos) return fail(std::string(kUnwritableRoot));

  fs::create_directories(workspaces, ec);
  if (ec) return fail(platform::files::os_error(ec.value()));
  // The sandbox's unprivileged user writes here, whatever the file-creation mask.
  if (::chmod(workspaces.c_str(), 0777) != 0) return fail(platform::files::os_error(errno));

  ORVANE_TRY(auto secret_key, secret());
  ORVANE_TRY(auto vault_key, secret());
  ORVANE_TRY(auto db_password, secret());
  const std::string site = "http://127.0.0.1:" + std::to_string(instance.frontend_port);
  const std::string api = std::to_string(instance.api_port);
  std::string text;
  text += "ORVANE_VERSION=" + std::string(kTargetRelease) + "\n";
  text += "SECRET_KEY=" + secret_key + "\n";
  text += "VAULT_MASTER_KEY=" + vault_key + "\n";
  text += "POSTGRES_PASSWORD=" + db_password + "\n";
  text += "PUBLIC_SITE_URL=" + site + "\n";
  text += "PUBLIC_API_URL=http://127.0.0.1:" + api + "\n";
  text += "PUBLIC_WS_URL=ws://127.0.0.1:" + api + "\n";
  text += "FRONTEND_URL=" + site + "\n";
  text += "CORS_ORIGINS=[\"" + site + "\"]\n";
  text += "SANDBOX_WORKSPACE_ROOT=\"" + root + "\"\n";

  // It holds the instance's keys: whole or not at all, and the owner's alone.
  return platform::files::atomic_write(env, text, {0600});
}

}  // namespace orvane_desktop::local_instances
