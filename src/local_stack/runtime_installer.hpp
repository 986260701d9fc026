#pragma once
// The steps of the container runtime's installation that depend on the Linux distribution and
// need the administrator: which package this system takes, whether hardware virtualization is
// there, the set-up marker, the vendor's package repository, the administrator-run install
// script and the desktop user's access to the virtualization device.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/paths.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace orvane_desktop::runtime_installer {

inline constexpr const char* kPendingMarker = "runtime-setup-pending";

inline constexpr std::string_view kUnsupported =
    "Automatic runtime installation is supported on macOS, Windows, and x86-64 Ubuntu, Debian and Fedora. Connect "
    "to a company server on this computer, or install a compatible container engine.";
inline constexpr std::string_view kNotOffered =
    "This build of Mirevo does not include the local runtime's download. Install Docker Desktop yourself, then "
    "check again.";
inline constexpr std::string_view kNoVirtualization =
    "Hardware virtualization is not available on this computer. Enable it with your administrator, or connect to a "
    "company server.";
inline constexpr std::string_view kVirtualizationUnavailable =
    "Hardware virtualization is not available. Contact your administrator or connect to a company server.";
inline constexpr std::string_view kNoCacheDirectory = "The installer has no cache directory.";
inline constexpr std::string_view kSourcesUnsupported =
    "This distribution's package sources are not supported. Connect to a company server or contact your "
    "administrator.";
inline constexpr std::string_view kUnreadableUser = "The desktop username was not readable.";
inline constexpr std::string_view kNormalAccount =
    "Open Mirevo under your normal desktop account to prepare virtualization.";
inline constexpr std::string_view kIntegrity =
    "The runtime installer failed its integrity check. Retry to download it again.";

inline constexpr std::string_view kInstallLabel = "install the local runtime and its dependencies";
inline constexpr std::string_view kAccessLabel = "authorize local virtualization";

// The install script's own exit status when a file's copy in the administrator's folder does not
// have the digest it was checked with.
inline constexpr int kCopyChanged = 90;
// pkexec's exit status when the person dismissed the authentication dialog.
inline constexpr int kPromptDismissed = 126;

enum class PackageKind { deb, rpm };
std::string_view kind_name(PackageKind kind);

// The package to install.
struct RuntimePackage {
  std::string url;        // on the vendor's download site
  std::string file_name;  // what it is saved as, e.g. "Docker-4.97.0-amd64.deb"
  std::string sha256;     // 64 lower-case hex digits
  PackageKind kind = PackageKind::deb;
};

// What this build offers of the vendor's, from its settings: each package kind with its address,
// digest and the repository key it is installed with, the package repository and the download page.
struct Vendor {
  struct Offer {
    std::string url;
    std::string sha256;
    std::string key;  // the vendor's ASCII-armoured repository key
  };
  std::optional<Offer> deb;
  std::optional<Offer> rpm;
  std::string repository;     // https origin of the vendor's package repository, no closing "/"
  std::string download_page;  // for people who install the runtime themselves

  // The repository address of a distribution ("ubuntu", "debian", "fedora").
  std::string repository_of(std::string_view distribution) const;
};

// "deb=URL#SHA256;rpm=URL#SHA256;repository=ORIGIN;page=URL" with the two keys. A package is
// offered only with an https address, a 64-digit digest, its key and an https repository.
Vendor parse_vendor(std::string_view setting, std::string_view apt_key, std::string_view rpm_key);
// The build's own.
Vendor build_vendor();

// The files and programs of this computer that the installer reads and runs.
struct System {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path kvm = "/dev/kvm";
  std::filesystem::path apt_sources = "/etc/apt/sources.list.d";
  std::filesystem::path yum_repos = "/etc/yum.repos.d";
  std::string pkexec = "/usr/bin/pkexec";
  std::string id = "/usr/bin/id";
};

struct Config {
  Vendor vendor = build_vendor();
  System system;
};
// What every operation here uses; start-up keeps the default, tests point it at fakes. Never set
// from pages.
void configure(Config config);
Config configured();

// ---- package choice ----

// The value of the first line that begins with "{key}=", double quotes stripped at both ends.
std::string os_release_value(std::string_view os_release, std::string_view key);
// The package for the ID of this os-release text: "ubuntu" and "debian" take the deb package,
// "fedora" the rpm one; anything else kUnsupported, a kind the build does not offer kNotOffered.
platform::Result<RuntimePackage> package_for(std::string_view os_release, const Vendor& vendor);
// The same for this computer's os-release (an unreadable one reads as empty). Blocking but quick.
platform::Result<RuntimePackage> selected();
// Whether the virtualization device exists. Blocking but quick.
platform::Status check_platform();

// ---- the set-up marker ----

// The marker's path inside the application's data directory.
std::filesystem::path pending_path(const std::filesystem::path& data_dir);
platform::Result<std::filesystem::path> pending_path(const framework::Paths& paths);

// ---- the vendor's repository ----

// Whether a regular file directly in `directory` (links followed) contains `address`. A missing
// directory holds none.
platform::Result<bool> has_repository(const std::filesystem::path& directory, std::string_view address);
// The apt source in the one-paragraph format.
std::string apt_source(std::string_view repository_address, std::string_view codename);
// The vendor's dnf repository definition with its key addresses pointing at the installed key.
std::string dnf_repository(std::string_view fedora_address);
// The administrator-run script of a kind ($1 key, $2 source, $3 package, $4 "new" or "existing",
// $5 to $7 the SHA-256 of package, key and source).
std::string_view install_script(PackageKind kind);

struct InstallFiles {
  PackageKind kind = PackageKind::deb;
  std::filesystem::path key;
  std::filesystem::path sources;
  std::filesystem::path package;
  bool existing = false;  // the vendor's repository is configured on this system already
  std::string package_sha256;
  std::string key_sha256;
  std::string sources_sha256;
};
// pkexec /bin/sh -c {script} orvane-runtime-install {key} {source} {package} {new|existing} {digests}:
// every value a separate argument, none of them inside the script.
platform::process::Command install_command(const InstallFiles& files);

// ---- installing and virtualization access ----

// What the desktop user's access to the virtualization device needs before the engine can run.
enum class Access {
  ready,           // the device opens: nothing to do
  granted,         // the person was just added to its group; a new login makes that take effect
  awaiting_login,  // the group database lists them already, this login does not have it yet
};

// Writes the repository key and source next to the package, installs both and the package through
// one administrator prompt, then makes sure of virtualization access.
platform::async::Task<platform::Result<Access>> linux_package(RuntimePackage package,
                                                              std::filesystem::path package_path);
// Opens the virtualization device; when it refuses the desktop user, adds them to its group
// through an administrator prompt, unless the group database lists them there already.
platform::async::Task<platform::Result<Access>> ensure_linux_access();

}  // namespace orvane_desktop::runtime_installer
