#include "src/local_stack/runtime_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "config/build_settings.hpp"
#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/local_stack/local_stack.hpp"

namespace orvane_desktop::runtime_installer {

// The install scripts (src/local_stack/runtime/: the checks common to both kinds, then each
// kind's part) and the vendor's keys of the build settings.
extern const std::string_view INSTALL_CHECKS;
extern const std::string_view DEB_SCRIPT;
extern const std::string_view RPM_SCRIPT;
extern const std::string_view APT_KEY;
extern const std::string_view RPM_KEY;

namespace fs = std::filesystem;
namespace async = platform::async;
namespace process = platform::process;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kDebFile = "Docker-4.97.0-amd64.deb";
constexpr std::string_view kRpmFile = "Docker-4.97.0-amd64.rpm";
constexpr std::string_view kAptKeyring = "/etc/apt/keyrings/orvane-docker.asc";
constexpr std::string_view kRpmKeyFile = "file:///etc/pki/rpm-gpg/ORVANE-DOCKER";
constexpr auto kQueryLimit = std::chrono::seconds(10);

std::mutex config_lock;
std::optional<Config> config_set;

bool lower_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<platform::url::Url> https_address(std::string_view text) {
  auto url = platform::url::parse(text);
  if (!url || url->scheme() != "https" || !url->has_host() || url->hostname().empty()) return std::nullopt;
  return url;
}

// The lines of a text, split at line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string sha256_of(std::string_view bytes) {
  platform::codec::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::string dismissed(std::string_view label) {
  return "The administrator prompt was dismissed, so Mirevo could not " + std::string(label) +
         ". Try again and approve the prompt to continue.";
}

// What pkexec says by its exit status beyond a failure, and the install script by its own.
coding_runtime::ExitMeaning meaning_for(std::string_view label, bool install_script) {
  return [label = std::string(label), install_script](const process::ExitStatus& status) -> std::optional<std::string> {
    if (status.code == kPromptDismissed) return dismissed(label);
    if (install_script && status.code == kCopyChanged) return std::string(kIntegrity);
    return std::nullopt;
  };
}

// Whether the name can be handed to the group change: not empty, not the administrator, and no
// control character.
bool usable_name(std::string_view name) {
  if (name.empty() || name == "root") return false;
  return !platform::text::has_control(name);
}

enum class Device { usable, denied, unavailable };

Device open_device(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return Device::usable;
  }
  return errno == EACCES || errno == EPERM ? Device::denied : Device::unavailable;
}

// The repository files written and the install command's arguments worked out, off the runtime.
Result<InstallFiles> install_files(const Config& config, const RuntimePackage& package, const fs::path& package_path) {
  const fs::path dir = package_path.parent_path();
  if (dir.empty()) return fail(std::string(kNoCacheDirectory));
  InstallFiles files;
  files.kind = package.kind;
  files.key = dir / "docker-repository.asc";
  files.sources = dir / "docker-repository.sources";
  files.package = package_path;
  files.package_sha256 = package.sha256;

  std::string key;
  std::string sources;
  if (package.kind == PackageKind::rpm) {
    if (!config.vendor.rpm) return fail(std::string(kNotOffered));
    const std::string fedora = config.vendor.repository_of("fedora");
    ORVANE_TRY(files.existing, has_repository(config.system.yum_repos, fedora + "/"));
    key = config.vendor.rpm->key;
    sources = dnf_repository(fedora);
  } else {
    if (!config.vendor.deb) return fail(std::string(kNotOffered));
    auto text = platform::files::read(config.system.os_release);
    if (!text) return fail(text.error().description);
    const std::string id = os_release_value(*text, "ID");
    const std::string codename = os_release_value(*text, "VERSION_CODENAME");
    const bool family = id == "ubuntu" || id == "debian";
    const bool plain = !codename.empty() && codename.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") ==
                                                std::string::npos;
    if (!family || !plain) return fail(std::string(kSourcesUnsupported));
    const std::string address = config.vendor.repository_of(id);
    ORVANE_TRY(files.existing, has_repository(config.system.apt_sources, address));
    key = config.vendor.deb->key;
    sources = apt_source(address, codename);
  }
  // Both are written even when the repository exists: they are what the script would install.
  ORVANE_CHECK(platform::files::atomic_write(files.key, key, {0644}));
  ORVANE_CHECK(platform::files::atomic_write(files.sources, sources, {0644}));
  files.key_sha256 = sha256_of(key);
  files.sources_sha256 = sha256_of(sources);
  return files;
}

}  // namespace

std::string_view kind_name(PackageKind kind) { return kind == PackageKind::rpm ? "rpm" : "deb"; }

std::string Vendor::repository_of(std::string_view distribution) const {
  return repository + "/linux/" + std::string(distribution);
}

Vendor parse_vendor(std::string_view setting, std::string_view apt_key, std::string_view rpm_key) {
  std::optional<Vendor::Offer> deb;
  std::optional<Vendor::Offer> rpm;
  Vendor vendor;
  while (!setting.empty()) {
    const std::size_t end = setting.find(';');
    const std::string_view entry = setting.substr(0, end);
    setting.remove_prefix(end == std::string_view::npos ? setting.size() : end + 1);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (name == "deb" || name == "rpm") {
      const std::size_t hash = value.rfind('#');
      if (hash == std::string_view::npos) continue;
      auto url = https_address(value.substr(0, hash));
      const std::string_view digest = value.substr(hash + 1);
      if (!url || !lower_hex(digest)) continue;
      Vendor::Offer offer{url->href(), std::string(digest), std::string(name == "deb" ? apt_key : rpm_key)};
      if (offer.key.empty()) continue;
      (name == "deb" ? deb : rpm) = std::move(offer);
    } else if (name == "repository") {
      if (auto url = https_address(value)) vendor.repository = url->origin();
    } else if (name == "page") {
      if (auto url = https_address(value)) vendor.download_page = url->href();
    }
  }
  // A package is installed together with its repository, so none is offered without one.
  if (!vendor.repository.empty()) {
    vendor.deb = std::move(deb);
    vendor.rpm = std::move(rpm);
  }
  return vendor;
}

Vendor build_vendor() { return parse_vendor(config::build::docker_downloads, APT_KEY, RPM_KEY); }

void configure(Config config) {
  std::lock_guard lock(config_lock);
  config_set = std::move(config);
}

Config configured() {
  std::lock_guard lock(config_lock);
  if (!config_set) config_set.emplace();
  return *config_set;
}

// ---- package choice ----

std::string os_release_value(std::string_view os_release, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (std::string_view line : lines_of(os_release)) {
    if (!line.starts_with(prefix)) continue;
    std::string_view value = line.substr(prefix.size());
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

Result<RuntimePackage> package_for(std::string_view os_release, const Vendor& vendor) {
  const std::string id = os_release_value(os_release, "ID");
  PackageKind kind;
  if (id == "ubuntu" || id == "debian") kind = PackageKind::deb;
  else if (id == "fedora") kind = PackageKind::rpm;
  else return fail(std::string(kUnsupported));
  const auto& offer = kind == PackageKind::deb ? vendor.deb : vendor.rpm;
  if (!offer) return fail(std::string(kNotOffered));
  return RuntimePackage{offer->url, std::string(kind == PackageKind::deb ? kDebFile : kRpmFile), offer->sha256, kind};
}

Result<RuntimePackage> selected() {
  const Config config = configured();
  auto text = platform::files::read(config.system.os_release);
  return package_for(text ? *text : std::string(), config.vendor);
}

Status check_platform() {
  struct stat st {};
  if (::stat(configured().system.kvm.c_str(), &st) != 0) return fail(std::string(kNoVirtualization));
  return {};
}

// ---- the set-up marker ----

fs::path pending_path(const fs::path& data_dir) { return data_dir / kPendingMarker; }

Result<fs::path> pending_path(const framework::Paths& paths) {
  ORVANE_TRY(auto data, paths.data_dir());
  return pending_path(data);
}

// ---- the vendor's repository ----

Result<bool> has_repository(const fs::path& directory, std::string_view address) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return fail("Cannot inspect package sources: " + platform::files::os_error(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(platform::files::os_error(ec.value()));
    const bool regular = fs::is_regular_file(it->path(), ec);
    if (ec) return fail(platform::files::os_error(ec.value()));
    if (!regular) continue;
    auto text = platform::files::read(it->path());
    if (!text) return fail(text.error().description);
    if (!platform::text::valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    if (text->find(address) != std::string::npos) return true;
  }
  if (ec) return fail(platform::files::os_error(ec.value()));
  return false;
}

std::string apt_source(std::string_view repository_address, std::string_view codename) {
  return "Types: deb\nURIs: " + std::string(repository_address) + "\nSuites: " + std::string(codename) +
         "\nComponents: stable\nArchitectures: amd64\nSigned-By: " + std::string(kAptKeyring) + "\n";
}

std::string dnf_repository(std::string_view fedora_address) {
  struct Section {
    std::string_view id, name, path, enabled;
  };
  constexpr Section sections[] = {
      {"docker-ce-stable", "Docker CE Stable - $basearch", "/$releasever/$basearch/stable", "1"},
      {"docker-ce-stable-source", "Docker CE Stable - Sources", "/$releasever/source/stable", "0"},
      {"docker-ce-test", "Docker CE Test - $basearch", "/$releasever/$basearch/test", "0"},
      {"docker-ce-test-source", "Docker CE Test - Sources", "/$releasever/source/test", "0"},
  };
  // The definition as the vendor publishes it, its key address then pointed at the installed key.
  const std::string vendor_key = std::string(fedora_address) + "/gpg";
  std::string text;
  for (const Section& s : sections) {
    if (!text.empty()) text += "\n";
    text += "[" + std::string(s.id) + "]\nname=" + std::string(s.name) + "\nbaseurl=" + std::string(fedora_address) +
            std::string(s.path) + "\nenabled=" + std::string(s.enabled) + "\ngpgcheck=1\ngpgkey=" + vendor_key + "\n";
  }
  for (std::size_t at = text.find(vendor_key); at != std::string::npos; at = text.find(vendor_key, at)) {
    text.replace(at, vendor_key.size(), kRpmKeyFile);
    at += kRpmKeyFile.size();
  }
  return text;
}

std::string_view install_script(PackageKind kind) {
  static const std::string deb = std::string(INSTALL_CHECKS) + std::string(DEB_SCRIPT);
  static const std::string rpm = std::string(INSTALL_CHECKS) + std::string(RPM_SCRIPT);
  return kind == PackageKind::rpm ? rpm : deb;
}

process::Command install_command(const InstallFiles& files) {
  process::Command command;
  command.program = configured().system.pkexec;
  command.arg("/bin/sh").arg("-c").arg(std::string(install_script(files.kind))).arg("orvane-runtime-install");
  command.arg(files.key.native()).arg(files.sources.native()).arg(files.package.native());
  command.arg(files.existing ? "existing" : "new");
  command.arg(files.package_sha256).arg(files.key_sha256).arg(files.sources_sha256);
  return command;
}

// ---- installing and virtualization access ----

async::Task<Result<Access>> linux_package(RuntimePackage package, fs::path package_path) {
  const Config config = configured();
  auto preparing = async::blocking([config, package, package_path] { return install_files(config, package, package_path); });
  auto files = co_await std::move(preparing);
  if (!files) co_return fail(files.error());
  auto installing = coding_runtime::run(install_command(*files), std::string(kInstallLabel), coding_runtime::kCommandLimit,
                                        meaning_for(kInstallLabel, true));
  ORVANE_CO_CHECK(co_await std::move(installing));
  auto access = ensure_linux_access();
  co_return co_await std::move(access);
}

async::Task<Result<Access>> ensure_linux_access() {
  const Config config = configured();
  auto opening = async::blocking([kvm = config.system.kvm] { return open_device(kvm); });
  const Device device = co_await std::move(opening);
  if (device == Device::usable) co_return Access::ready;
  if (device == Device::unavailable) co_return fail(std::string(kVirtualizationUnavailable));

  process::Command who;
  who.program = config.system.id;
  who.arg("-un");
  auto asking = local_stack::run_async(std::move(who), kQueryLimit, std::nullopt, "identify the desktop user");
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(answer.error());
  if (!platform::text::valid_utf8(answer->out)) co_return fail(std::string(kUnreadableUser));
  const std::string name(platform::text::trim(answer->out));
  if (!usable_name(name)) co_return fail(std::string(kNormalAccount));

  // Once the person was added to the group, only a new login gives it to their session: asking
  // again would change nothing and raise the prompt at every start until then.
  process::Command groups;
  groups.program = config.system.id;
  groups.arg("-nG").arg("--").arg(name);
  auto listing = local_stack::run_async(std::move(groups), kQueryLimit, std::nullopt, "check the desktop user's groups");
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(listed.error());
  std::string_view rest = platform::text::trim(listed->out);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(" \t\n");
    if (rest.substr(0, end) == "kvm") co_return Access::awaiting_login;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  process::Command usermod;
  usermod.program = config.system.pkexec;
  usermod.arg("/usr/sbin/usermod").arg("-aG").arg("kvm").arg("--").arg(name);
  auto changing = coding_runtime::run(std::move(usermod), std::string(kAccessLabel), coding_runtime::kCommandLimit,
                                      meaning_for(kAccessLabel, false));
  ORVANE_CO_CHECK(co_await std::move(changing));
  co_return Access::granted;
}

}  // namespace orvane_desktop::runtime_installer
