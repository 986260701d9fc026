// The distribution-dependent steps of the container runtime's installation: package choice from
// real os-release texts, the build's offer, the repository files, the administrator-run install
// script (run for real by sh in a bwrap sandbox whose apt-get, dnf and usermod are fakes, behind a
// fake pkexec) and the desktop user's access to the virtualization device.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "support/fake_system.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace ri = orvane_desktop::runtime_installer;
using test_support::FakeSystem;

namespace {

const bool file_override_given_up = test_support::give_up_file_override();

constexpr const char* kDebian12 = R"os(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support"
BUG_REPORT_URL="https://bugs.debian.org/"
)os";

constexpr const char* kUbuntu2404 = R"os(PRETTY_NAME="Ubuntu 24.04 LTS"
NAME="Ubuntu"
VERSION_ID="24.04"
VERSION="24.04 LTS (Noble Numbat)"
VERSION_CODENAME=noble
ID=ubuntu
ID_LIKE=debian
HOME_URL="https://www.ubuntu.com/"
SUPPORT_URL="https://help.ubuntu.com/"
BUG_REPORT_URL="https://bugs.launchpad.net/ubuntu/"
PRIVACY_POLICY_URL="https://www.ubuntu.com/legal/terms-and-policies/privacy-policy"
UBUNTU_CODENAME=noble
LOGO=ubuntu-logo
)os";

constexpr const char* kFedora40 = R"os(NAME="Fedora Linux"
VERSION="40 (Workstation Edition)"
ID=fedora
VERSION_ID=40
VERSION_CODENAME=""
PLATFORM_ID="platform:f40"
PRETTY_NAME="Fedora Linux 40 (Workstation Edition)"
ANSI_COLOR="0;38;2;60;110;180"
LOGO=fedora-logo-icon
CPE_NAME="cpe:/o:fedoraproject:fedora:40"
DEFAULT_HOSTNAME="fedora"
HOME_URL="https://fedoraproject.org/"
DOCUMENTATION_URL="https://docs.fedoraproject.org/en-US/fedora/f40/system-administrators-guide/"
SUPPORT_URL="https://ask.fedoraproject.org/"
BUG_REPORT_URL="https://bugzilla.redhat.com/"
REDHAT_BUGZILLA_PRODUCT="Fedora"
REDHAT_BUGZILLA_PRODUCT_VERSION=40
REDHAT_SUPPORT_PRODUCT="Fedora"
REDHAT_SUPPORT_PRODUCT_VERSION=40
SUPPORT_END=2025-05-13
VARIANT="Workstation Edition"
VARIANT_ID=workstation
)os";

// Built on Ubuntu, but not one of the systems the vendor's packages are for.
constexpr const char* kMint213 = R"os(NAME="Linux Mint"
VERSION="21.3 (Virginia)"
ID=linuxmint
ID_LIKE="ubuntu debian"
PRETTY_NAME="Linux Mint 21.3"
VERSION_ID="21.3"
HOME_URL="https://www.linuxmint.com/"
SUPPORT_URL="https://forums.linuxmint.com/"
BUG_REPORT_URL="http://linuxmint-troubleshooting-guide.readthedocs.io/en/latest/"
PRIVACY_POLICY_URL="https://www.linuxmint.com/"
VERSION_CODENAME=virginia
UBUNTU_CODENAME=jammy
)os";

const std::string kDebDigest(64, 'd');
const std::string kRpmDigest(64, 'e');
const std::string kDebUrl = "https://downloads.example/linux/main/amd64/244584/docker-desktop-amd64.deb";
const std::string kRpmUrl = "https://downloads.example/linux/main/amd64/244584/docker-desktop-x86_64.rpm";
const std::string kAptKey = "-----BEGIN PGP PUBLIC KEY BLOCK-----\napt\n-----END PGP PUBLIC KEY BLOCK-----\n";
const std::string kRpmKey = "-----BEGIN PGP PUBLIC KEY BLOCK-----\nrpm\n-----END PGP PUBLIC KEY BLOCK-----\n";

std::string setting() {
  return "deb=" + kDebUrl + "#" + kDebDigest + ";rpm=" + kRpmUrl + "#" + kRpmDigest +
         ";repository=https://repo.example/;page=https://downloads.example/desktop";
}

std::string sha256(std::string_view bytes) {
  platform::codec::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

TEST(PackageChoice, FollowsTheIdOfRealReleaseFiles) {
  const ri::Vendor vendor = ri::parse_vendor(setting(), kAptKey, kRpmKey);
  struct Case {
    const char* name;
    std::string text;
    std::optional<ri::PackageKind> kind;
  };
  const std::vector<Case> cases = {
      {"Debian 12", kDebian12, ri::PackageKind::deb},
      {"Ubuntu 24.04", kUbuntu2404, ri::PackageKind::deb},
      {"Fedora 40", kFedora40, ri::PackageKind::rpm},
      {"Linux Mint 21.3", kMint213, std::nullopt},
      {"an ID in double quotes", "NAME=x\nID=\"debian\"\n", ri::PackageKind::deb},
      {"no ID line", "NAME=Debian\nID_LIKE=debian\n", std::nullopt},
      {"no release file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = ri::package_for(c.text, vendor);
    if (!c.kind) {
      ASSERT_FALSE(package);
      EXPECT_EQ(package.error(), ri::kUnsupported);
      continue;
    }
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->kind, *c.kind);
    const bool deb = *c.kind == ri::PackageKind::deb;
    EXPECT_EQ(package->url, deb ? kDebUrl : kRpmUrl);
    EXPECT_EQ(package->file_name, deb ? "Docker-4.97.0-amd64.deb" : "Docker-4.97.0-amd64.rpm");
    EXPECT_EQ(package->sha256, deb ? kDebDigest : kRpmDigest);
  }
}

TEST(PackageChoice, OffersOnlyWhatTheBuildCanCheck) {
  const std::string deb = "deb=" + kDebUrl + "#" + kDebDigest;
  struct Case {
    const char* name;
    std::string setting;
    std::string apt_key;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"the whole setting", setting(), kAptKey, true},
      {"the empty setting of a default build", "", kAptKey, false},
      {"no repository key", setting(), "", false},
      {"no repository", deb, kAptKey, false},
      {"no digest", "deb=" + kDebUrl + ";repository=https://repo.example", kAptKey, false},
      {"a short digest", "deb=" + kDebUrl + "#abc;repository=https://repo.example", kAptKey, false},
      {"an upper-case digest", "deb=" + kDebUrl + "#" + std::string(64, 'D') + ";repository=https://repo.example", kAptKey,
       false},
      {"a plain http address", "deb=http://downloads.example/x.deb#" + kDebDigest + ";repository=https://repo.example",
       kAptKey, false},
      {"a plain http repository", deb + ";repository=http://repo.example", kAptKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ri::Vendor vendor = ri::parse_vendor(c.setting, c.apt_key, kRpmKey);
    auto package = ri::package_for(kDebian12, vendor);
    if (c.offered) {
      ASSERT_TRUE(package) << package.error();
    } else {
      ASSERT_FALSE(package);
      EXPECT_EQ(package.error(), ri::kNotOffered);
    }
  }
  const ri::Vendor vendor = ri::parse_vendor(setting(), kAptKey, kRpmKey);
  EXPECT_EQ(vendor.repository, "https://repo.example");
  EXPECT_EQ(vendor.repository_of("ubuntu"), "https://repo.example/linux/ubuntu");
  EXPECT_EQ(vendor.download_page, "https://downloads.example/desktop");
  EXPECT_EQ(vendor.deb->key, kAptKey);
  EXPECT_EQ(vendor.rpm->key, kRpmKey);
  // The build's own setting is empty by default: nothing is offered, so nothing is downloaded.
  EXPECT_EQ(ri::package_for(kUbuntu2404, ri::build_vendor()).error(), ri::kNotOffered);
}

TEST(RepositoryFiles, AreTheVendorsWithTheLocalKey) {
  EXPECT_EQ(ri::apt_source("https://repo.example/linux/ubuntu", "noble"),
            "Types: deb\nURIs: https://repo.example/linux/ubuntu\nSuites: noble\nComponents: stable\n"
            "Architectures: amd64\nSigned-By: /etc/apt/keyrings/orvane-docker.asc\n");
  const std::string key = "gpgkey=file:///etc/pki/rpm-gpg/ORVANE-DOCKER\n";
  const std::string base = "baseurl=https://repo.example/linux/fedora/$releasever/";
  EXPECT_EQ(ri::dnf_repository("https://repo.example/linux/fedora"),
            "[docker-ce-stable]\nname=Docker CE Stable - $basearch\n" + base + "$basearch/stable\nenabled=1\ngpgcheck=1\n" +
                key + "\n[docker-ce-stable-source]\nname=Docker CE Stable - Sources\n" + base +
                "source/stable\nenabled=0\ngpgcheck=1\n" + key + "\n[docker-ce-test]\nname=Docker CE Test - $basearch\n" +
                base + "$basearch/test\nenabled=0\ngpgcheck=1\n" + key +
                "\n[docker-ce-test-source]\nname=Docker CE Test - Sources\n" + base + "source/test\nenabled=0\ngpgcheck=1\n" +
                key);
}

TEST(RepositoryFiles, AConfiguredRepositoryIsAFileThatNamesIt) {
  ASSERT_TRUE(file_override_given_up);
  TempHome home;
  const fs::path dir = home.root() / "sources.list.d";
  const std::string address = "https://repo.example/linux/ubuntu";
  EXPECT_EQ(ri::has_repository(dir, address), platform::Result<bool>(false)) << "a missing folder holds none";
  fs::create_directories(dir / "nested");
  std::ofstream(dir / "nested" / "docker.list") << "deb " << address << " noble stable\n";
  std::ofstream(dir / "debian.sources") << "URIs: http://deb.debian.org/debian\n";
  EXPECT_EQ(ri::has_repository(dir, address), platform::Result<bool>(false)) << "subfolders are not searched";
  fs::create_symlink(dir / "nested" / "docker.list", dir / "docker.list");
  EXPECT_EQ(ri::has_repository(dir, address), platform::Result<bool>(true)) << "links are followed";

  fs::remove(dir / "docker.list");
  std::ofstream(dir / "broken.list", std::ios::binary) << "\xff\xfe";
  EXPECT_EQ(ri::has_repository(dir, address).error(), "stream did not contain valid UTF-8");
  fs::remove(dir / "broken.list");

  fs::permissions(dir, fs::perms::none);
  EXPECT_EQ(ri::has_repository(dir, address).error(), "Cannot inspect package sources: Permission denied (os error 13)");
  fs::permissions(dir, fs::perms::owner_all);
}

TEST(Platform, NeedsTheVirtualizationDevice) {
  TempHome home;
  FakeSystem system(home.root());
  ri::Config config;
  config.system.kvm = system.kvm();
  ri::configure(config);
  EXPECT_TRUE(ri::check_platform());
  fs::remove(system.kvm());
  EXPECT_EQ(ri::check_platform().error(), ri::kNoVirtualization);
}

// ---- the installation behind the fake administrator prompt ----

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(file_override_given_up);
    ri::Config config;
    config.vendor = ri::parse_vendor(setting(), kAptKey, kRpmKey);
    config.system.os_release = system_.os_release();
    config.system.kvm = system_.kvm();
    config.system.apt_sources = system_.etc() / "apt/sources.list.d";
    config.system.yum_repos = system_.etc() / "yum.repos.d";
    config.system.pkexec = FakeSystem::pkexec();
    config.system.id = FakeSystem::id();
    ri::configure(config);
  }
  void TearDown() override { ri::configure(ri::Config{}); }

  // A downloaded package in `folder` (under the test's home) and its record.
  std::pair<ri::RuntimePackage, fs::path> package(ri::PackageKind kind, const fs::path& folder) {
    fs::create_directories(folder);
    const std::string name = kind == ri::PackageKind::deb ? "Docker-4.97.0-amd64.deb" : "Docker-4.97.0-amd64.rpm";
    const std::string bytes = "the vendor's package\n";
    std::ofstream(folder / name) << bytes;
    return {ri::RuntimePackage{"https://downloads.example/x", name, sha256(bytes), kind}, folder / name};
  }
  fs::path installers() const { return home_.root() / "cache" / "installers"; }
  void release(const std::string& text) { std::ofstream(system_.os_release()) << text; }

  static platform::Result<ri::Access> install(const ri::RuntimePackage& package, const fs::path& path) {
    return platform::async::block_on(ri::linux_package(package, path));
  }
  static platform::Result<ri::Access> access() { return platform::async::block_on(ri::ensure_linux_access()); }

  // The package lines the fake package managers wrote: path, digest, owner:mode of file and folder.
  std::vector<std::string> handed() const {
    std::vector<std::string> out;
    for (const auto& line : system_.log())
      if (line.starts_with("package ")) out.push_back(line);
    return out;
  }

  TempHome home_;
  FakeSystem system_{home_.root()};
};

TEST_F(Install, ANewDebianFamilySystemGetsTheRepositoryAndThePackage) {
  release(kUbuntu2404);
  auto [pkg, path] = package(ri::PackageKind::deb, installers());
  auto done = install(pkg, path);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, ri::Access::ready) << "the device opens: no group change";

  const auto prompts = system_.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  const std::vector<std::string>& args = prompts[0];
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(args[2], ri::install_script(ri::PackageKind::deb));
  const std::string source = ri::apt_source("https://repo.example/linux/ubuntu", "noble");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()),
            (std::vector<std::string>{"orvane-runtime-install", (installers() / "docker-repository.asc").string(),
                                      (installers() / "docker-repository.sources").string(), path.string(), "new",
                                      pkg.sha256, sha256(kAptKey), sha256(source)}));
  EXPECT_EQ(FakeSystem::read(installers() / "docker-repository.asc"), kAptKey);
  EXPECT_EQ(FakeSystem::read(installers() / "docker-repository.sources"), source);

  EXPECT_EQ(FakeSystem::read(system_.etc() / "apt/keyrings/orvane-docker.asc"), kAptKey);
  EXPECT_EQ(FakeSystem::read(system_.etc() / "apt/sources.list.d/orvane-docker.sources"), source);
  struct stat st {};
  ASSERT_EQ(::stat((system_.etc() / "apt/keyrings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((system_.etc() / "apt/keyrings/orvane-docker.asc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const auto log = system_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "apt-get update");
  // The package manager gets the administrator's checked copy, not the file in the person's cache.
  ASSERT_TRUE(log[1].starts_with("apt-get install -y /tmp/")) << log[1];
  EXPECT_TRUE(log[1].ends_with("/runtime.deb")) << log[1];
  EXPECT_EQ(log[2], "package " + log[1].substr(19) + " " + pkg.sha256 + " root:644 root:755");
}

TEST_F(Install, AnExistingRepositoryIsLeftAsItIs) {
  release(kDebian12);
  std::ofstream(system_.etc() / "apt/sources.list.d/docker.list") << "deb https://repo.example/linux/debian bookworm stable\n";
  auto [pkg, path] = package(ri::PackageKind::deb, installers());
  auto done = install(pkg, path);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(system_.prompts().size(), 1u);
  EXPECT_EQ(system_.prompts()[0][7], "existing");
  EXPECT_FALSE(fs::exists(system_.etc() / "apt/keyrings"));
  EXPECT_FALSE(fs::exists(system_.etc() / "apt/sources.list.d/orvane-docker.sources"));
  // Written for the record all the same.
  EXPECT_EQ(FakeSystem::read(installers() / "docker-repository.sources"),
            ri::apt_source("https://repo.example/linux/debian", "bookworm"));
  const auto log = system_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "apt-get update");
  EXPECT_TRUE(log[1].starts_with("apt-get install -y /tmp/")) << log[1];
}

TEST_F(Install, FedoraGetsTheDnfRepositoryAndThePackage) {
  release(kFedora40);
  auto [pkg, path] = package(ri::PackageKind::rpm, installers());
  ASSERT_FALSE(fs::exists(system_.etc() / "yum.repos.d")) << "a missing folder counts as no repository";
  auto done = install(pkg, path);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(system_.prompts().size(), 1u);
  EXPECT_EQ(system_.prompts()[0][2], ri::install_script(ri::PackageKind::rpm));
  EXPECT_EQ(system_.prompts()[0][7], "new");
  EXPECT_EQ(FakeSystem::read(system_.etc() / "pki/rpm-gpg/ORVANE-DOCKER"), kRpmKey);
  EXPECT_EQ(FakeSystem::read(system_.etc() / "yum.repos.d/orvane-docker.repo"),
            ri::dnf_repository("https://repo.example/linux/fedora"));
  const auto log = system_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("dnf install -y /tmp/")) << log[0];
  EXPECT_TRUE(log[0].ends_with("/runtime.rpm")) << log[0];
  EXPECT_EQ(handed().size(), 1u);

  // Next time the repository is there: the script only installs.
  fs::remove(system_.dir() / "pkexec.jsonl");
  ASSERT_TRUE(install(pkg, path));
  EXPECT_EQ(system_.prompts()[0][7], "existing");
}

TEST_F(Install, AnUnreadableDnfRepositoryFolderStopsBeforeThePrompt) {
  release(kFedora40);
  fs::create_directories(system_.etc() / "yum.repos.d");
  fs::permissions(system_.etc() / "yum.repos.d", fs::perms::none);
  auto [pkg, path] = package(ri::PackageKind::rpm, installers());
  auto done = install(pkg, path);
  fs::permissions(system_.etc() / "yum.repos.d", fs::perms::owner_all);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Cannot inspect package sources: Permission denied (os error 13)");
  EXPECT_FALSE(system_.prompted());
}

TEST_F(Install, NamesFromOutsideStayArgumentsOfTheScript) {
  release(kUbuntu2404);
  // A cache folder whose name a shell would take apart if it were pasted into the script.
  const fs::path odd = home_.root() / "it's \"$(touch pwned)\" `touch pwned2` $HOME; x";
  auto [pkg, path] = package(ri::PackageKind::deb, odd / "installers");
  auto done = install(pkg, path);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(system_.prompts()[0][6], path.string());
  EXPECT_EQ(handed().size(), 1u);
  EXPECT_FALSE(fs::exists(home_.root() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_EQ(ri::install_script(ri::PackageKind::deb).find(home_.root().string()), std::string_view::npos);
}

// Mend: the package is checked in the person's cache, which they can change afterwards; the
// administrator's step checks its own copy again before it installs anything.
TEST_F(Install, APackageChangedAfterItsCheckIsNotInstalled) {
  release(kUbuntu2404);
  auto [pkg, path] = package(ri::PackageKind::deb, installers());
  system_.cue("pkexec.swap", "something else\n");
  auto done = install(pkg, path);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ri::kIntegrity);
  EXPECT_EQ(FakeSystem::read(path), "something else\n") << "the change did happen";
  EXPECT_TRUE(system_.log().empty()) << "no package manager ran";
  EXPECT_FALSE(fs::exists(system_.etc() / "apt/keyrings")) << "nor was the repository set up";
}

// Mend: what lies in the person's cache is copied only when it is a regular file there, into a
// folder only the administrator can enter, and is readable to others only once it is checked.
TEST_F(Install, OnlyARegularFileIsCopiedAndOnlyItsCheckedCopyIsShown) {
  release(kUbuntu2404);
  auto [pkg, path] = package(ri::PackageKind::deb, installers());
  ASSERT_TRUE(install(pkg, path));
  const auto checked = system_.digests();
  // The script's checks of the package, the key and the source (the fake package manager's own
  // look at what it was handed comes after them).
  ASSERT_GE(checked.size(), 3u) << testing::PrintToString(checked);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(checked[i].ends_with(" root:600 root:700")) << checked[i];
  ASSERT_EQ(handed().size(), 1u);
  EXPECT_TRUE(handed()[0].ends_with(" root:644 root:755")) << handed()[0];

  // A file only the administrator may read, holding exactly the package's bytes.
  const fs::path closed = home_.root() / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms::owner_all);
  const std::string bytes = FakeSystem::read(path);
  std::ofstream(closed / "secret") << bytes;
  fs::permissions(closed / "secret", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* what;
    fs::path target;
  } cases[] = {
      {"a link to a file that only the administrator reads", closed / "secret"},
      {"a link to a device that never ends", "/dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(system_.dir() / "system.log");
    fs::remove(system_.dir() / "digests.log");
    system_.cue("pkexec.link", c.target.string());
    auto done = install(pkg, path);
    system_.uncue("pkexec.link");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), ri::kIntegrity);
    EXPECT_TRUE(fs::is_symlink(path)) << "the link was swapped in";
    EXPECT_TRUE(system_.digests().empty()) << "nothing was copied to be checked";
    EXPECT_TRUE(system_.log().empty()) << "no package manager ran";
    fs::remove(path);
    std::ofstream(path) << bytes;
  }

  // Named directly, a device is refused just the same.
  platform::process::Command command = ri::install_command(ri::InstallFiles{
      ri::PackageKind::deb, installers() / "docker-repository.asc", installers() / "docker-repository.sources",
      "/dev/zero", true, pkg.sha256, pkg.sha256, pkg.sha256});
  auto run = platform::process::Child::start(std::move(command), platform::process::Group::own);
  ASSERT_TRUE(run) << run.error();
  auto status = platform::async::block_on(run->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, std::optional<int>(ri::kCopyChanged));
  EXPECT_TRUE(system_.log().empty());
}

// Mend: a pipe swapped in between the script's look at the package and its copy held the
// administrator's step open for as long as nobody wrote to it. What is there by the copy is
// opened without waiting and without following a link, and refused.
TEST_F(Install, APackageSwappedAfterTheScriptsLookIsNeitherWaitedOnNorFollowed) {
  release(kUbuntu2404);
  // In the folder the sandbox lets the fake stat change.
  auto [pkg, path] = package(ri::PackageKind::deb, system_.dir() / "cache");
  const std::string bytes = FakeSystem::read(path);
  const fs::path closed = home_.root() / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms::owner_all);
  std::ofstream(closed / "secret") << bytes;
  fs::permissions(closed / "secret", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* what;
    std::string with;  // what fake-stat puts there
  } cases[] = {
      {"a pipe nobody writes", "pipe"},
      {"a link to a device that never ends", "/dev/zero"},
      {"a link to the package's bytes that only the administrator reads", (closed / "secret").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(system_.dir() / "system.log");
    system_.cue("stat.swap", path.string() + "\n" + c.with + "\n");
    auto ran = platform::async::block_on(platform::process::probe(
        ri::install_command(ri::InstallFiles{ri::PackageKind::deb, path, path, path, true, pkg.sha256, pkg.sha256,
                                             pkg.sha256}),
        std::chrono::seconds(20)));
    ASSERT_TRUE(ran) << "the script did not end";
    EXPECT_EQ(ran->status.code, std::optional<int>(ri::kCopyChanged)) << ran->err.value_or("");
    EXPECT_FALSE(fs::exists(system_.dir() / "cues" / "stat.swap")) << "the swap came after the look";
    EXPECT_TRUE(system_.log().empty()) << "no package manager ran";
    fs::remove(path);
    std::ofstream(path) << bytes;
  }
}

TEST_F(Install, ChangedRepositoryFilesAreNotInstalledEither) {
  release(kUbuntu2404);
  auto [pkg, path] = package(ri::PackageKind::deb, installers());
  // The install script itself, handed a source whose digest is not that of the file.
  platform::process::Command command = ri::install_command(ri::InstallFiles{
      ri::PackageKind::deb, installers() / "key.asc", installers() / "key.sources", path, false, pkg.sha256,
      sha256("key\n"), sha256("what was written\n")});
  std::ofstream(installers() / "key.asc") << "key\n";
  std::ofstream(installers() / "key.sources") << "what an attacker wrote\n";
  auto run = platform::process::Child::start(std::move(command), platform::process::Group::own);
  ASSERT_TRUE(run) << run.error();
  auto status = platform::async::block_on(run->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, std::optional<int>(ri::kCopyChanged));
  EXPECT_FALSE(fs::exists(system_.etc() / "apt/sources.list.d/orvane-docker.sources"));
  EXPECT_TRUE(system_.log().empty());
}

TEST_F(Install, TheAdministratorPromptsOutcomes) {
  release(kUbuntu2404);
  auto [pkg, path] = package(ri::PackageKind::deb, installers());
  struct Case {
    const char* name;
    std::string cue, text;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      // Mend: a dismissed prompt says so, rather than blaming the connection.
      {"dismissed", "pkexec.exit", "126",
       "The administrator prompt was dismissed, so Mirevo could not install the local runtime and its dependencies. "
       "Try again and approve the prompt to continue."},
      {"not authorised", "pkexec.exit", "127",
       "Could not install the local runtime and its dependencies. Check your connection and try again."},
      {"the package manager failed", "apt-get-install.exit", "100",
       "Could not install the local runtime and its dependencies. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_.cue(c.cue, c.text);
    auto done = install(pkg, path);
    system_.uncue(c.cue);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.sentence);
  }
}

TEST_F(Install, DebianFamilySourcesNeedAPlainCodename) {
  for (const char* text : {"ID=ubuntu\n", "ID=ubuntu\nVERSION_CODENAME=Noble\n", "ID=debian\nVERSION_CODENAME=12.1\n",
                           "ID=debian\nVERSION_CODENAME=\"\"\n"}) {
    SCOPED_TRACE(text);
    release(text);
    auto [pkg, path] = package(ri::PackageKind::deb, installers());
    auto done = install(pkg, path);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), ri::kSourcesUnsupported);
  }
  EXPECT_FALSE(system_.prompted());
  EXPECT_EQ(install(ri::RuntimePackage{}, "Docker-4.97.0-amd64.deb").error(), ri::kNoCacheDirectory);
}

// ---- virtualization access ----

TEST_F(Install, AnOpenDeviceNeedsNothing) {
  auto done = access();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, ri::Access::ready);
  EXPECT_TRUE(system_.log().empty());
  EXPECT_FALSE(system_.prompted());
}

TEST_F(Install, AMissingDeviceCannotBeGranted) {
  fs::remove(system_.kvm());
  EXPECT_EQ(access().error(), ri::kVirtualizationUnavailable);
  EXPECT_TRUE(system_.log().empty());
}

// Mend: after the person was added to the group, later starts (before a new login) do not ask
// again; they learn that a new login is needed.
TEST_F(Install, AClosedDeviceAsksForTheGroupOnce) {
  fs::permissions(system_.kvm(), fs::perms::none);
  auto first = access();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, ri::Access::granted);
  ASSERT_EQ(system_.prompts().size(), 1u);
  EXPECT_EQ(system_.prompts()[0], (std::vector<std::string>{"/usr/sbin/usermod", "-aG", "kvm", "--", "alice"}));
  EXPECT_EQ(system_.log(), (std::vector<std::string>{"id -un", "id -nG -- alice", "usermod -aG kvm -- alice"}));

  for (int start = 0; start < 2; ++start) {
    auto later = access();
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, ri::Access::awaiting_login);
  }
  EXPECT_EQ(system_.prompts().size(), 1u) << "no new administrator prompt";

  // After the new login the device opens.
  fs::permissions(system_.kvm(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(access(), platform::Result<ri::Access>(ri::Access::ready));
}

TEST_F(Install, TheGroupChangeNeedsANormalAccount) {
  fs::permissions(system_.kvm(), fs::perms::none);
  struct Case {
    const char* name;
    std::string printed;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"white space only", " \n\t", std::string(ri::kNormalAccount)},
      {"the administrator", "root\n", std::string(ri::kNormalAccount)},
      {"a control character", "al\x1b[2Jice\n", std::string(ri::kNormalAccount)},
      {"not UTF-8", "al\xffice\n", std::string(ri::kUnreadableUser)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_.user(c.printed);
    EXPECT_EQ(access().error(), c.sentence);
  }
  EXPECT_FALSE(system_.prompted());
}

TEST_F(Install, ADismissedGroupPromptSaysSo) {
  fs::permissions(system_.kvm(), fs::perms::none);
  system_.cue("pkexec.exit", "126");
  EXPECT_EQ(access().error(),
            "The administrator prompt was dismissed, so Mirevo could not authorize local virtualization. Try again and "
            "approve the prompt to continue.");
  system_.uncue("pkexec.exit");
  system_.cue("usermod.exit", "6");
  EXPECT_EQ(access().error(), "Could not authorize local virtualization. Check your connection and try again.");
}

}  // namespace
