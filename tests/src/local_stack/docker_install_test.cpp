// Preparing the computer for the container runtime: the package's download from a loopback HTTPS
// server under a test certificate authority (redirects, limits, lengths, digests), and the whole
// preparation with its marker and its one-at-a-time permit, against the fake administrator prompt
// (the install script itself runs under sh in a bwrap sandbox with fake package managers) and the
// fake docker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "src/local_stack/docker_install.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "support/fake_docker.hpp"
#include "support/fake_system.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/test_ca.hpp"

namespace fs = std::filesystem;
namespace di = orvane_desktop::docker_install;
namespace ri = orvane_desktop::runtime_installer;
using nlohmann::json;
using test_support::FakeSystem;
using namespace std::chrono_literals;

namespace {

// Before any thread starts: a closed device refuses the test as it refuses a person.
const bool file_override_given_up = test_support::give_up_file_override();

const std::string kKey = "-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n-----END PGP PUBLIC KEY BLOCK-----\n";

std::string sha256(std::string_view bytes) { return platform::codec::sha256_hex(bytes); }

// The package the loopback server hands out, and the server itself, shared by the whole file.
struct Served {
  test_support::TestCa ca;
  std::string bytes;
  fs::path file = ca.dir / "package";
  std::unique_ptr<test_support::Server> server;

  Served() {
    for (std::size_t i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919) % 251));
    std::ofstream(file, std::ios::binary) << bytes;
    ca.trust();
    ::setenv("FIXTURE_PACKAGE", file.c_str(), 1);
    server = std::make_unique<test_support::Server>(std::vector<std::string>{"--tls", ca.certificate(), ca.key()});
  }
  std::string base() const { return "https://localhost:" + std::to_string(server->port()); }
  std::string digest() const { return sha256(bytes); }
};

Served& served() {
  static Served s;
  return s;
}

// What a preparation sent to the page, in order.
struct Events {
  std::mutex lock;
  std::vector<json> payloads;
  di::Context context(const framework::Paths& paths) {
    di::Context c;
    c.paths = paths;
    c.emit = [this](const json& payload) -> platform::Status {
      std::lock_guard hold(lock);
      payloads.push_back(payload);
      return {};
    };
    return c;
  }
  std::vector<json> progress() {
    std::lock_guard hold(lock);
    std::vector<json> out;
    for (const auto& p : payloads)
      if (p.contains("received")) out.push_back(p);
    return out;
  }
  int messages() {
    std::lock_guard hold(lock);
    int n = 0;
    for (const auto& p : payloads)
      if (p == json{{"message", std::string(di::kInstalling)}}) ++n;
    return n;
  }
};

// ---- the download ----

class Download : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served().ca.ok); }
  void TearDown() override { di::configure(di::Settings{}); }

  platform::Status fetch(const std::string& path, const std::string& digest = "") {
    ri::RuntimePackage package{served().base() + path, "Docker-4.97.0-amd64.deb", digest, ri::PackageKind::deb};
    return platform::async::block_on(di::download(events_.context(home_.paths), package, partial()));
  }
  fs::path partial() const { return home_.root() / "Docker-4.97.0-amd64.part"; }

  TempHome home_;
  Events events_;
};

TEST_F(Download, FollowsOnlyTheVendorsHostOverHttps) {
  const std::string base = served().base();
  const std::string port = std::to_string(served().server->port());
  struct Case {
    const char* name;
    std::string path;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"four redirects on the host", "/hop/4", true},
      {"a fifth redirect", "/hop/5", false},
      {"to another host", "/redirect?code=302&to=https://127.0.0.1:" + port + "/package", false},
      {"to plain http on the host", "/redirect?code=301&to=http://localhost:" + port + "/package", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = fetch(c.path);
    if (c.followed) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(sha256(FakeSystem::read(partial())), served().digest());
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Cannot download the local runtime: ")) << done.error();
    EXPECT_NE(done.error().find(di::kForeignRedirect), std::string::npos) << done.error();
  }

  const auto next = [](const std::string& address) { return *platform::url::parse(address); };
  EXPECT_TRUE(di::allowed_redirect(next("https://downloads.example/a"), 4, "downloads.example"));
  EXPECT_FALSE(di::allowed_redirect(next("https://downloads.example/a"), 5, "downloads.example"));
  EXPECT_FALSE(di::allowed_redirect(next("https://downloads.example.evil/a"), 1, "downloads.example"));
  EXPECT_FALSE(di::allowed_redirect(next("https://cdn.downloads.example/a"), 1, "downloads.example"));
  EXPECT_FALSE(di::allowed_redirect(next("http://downloads.example/a"), 1, "downloads.example"));

  auto missing = fetch("/nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot download the local runtime: the server localhost:" + port +
                                 " answered with status 404.");
}

TEST_F(Download, JudgesTheBodyByWhatCameAndTheLimit) {
  const std::size_t size = served().bytes.size();
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t limit;
    std::string sentence;  // empty: the download succeeds
  };
  const std::vector<Case> cases = {
      {"an announced length", "/package", di::kDownloadLimit, ""},
      {"no announced length, ended by closing", "/package?unsized", di::kDownloadLimit, ""},
      {"exactly the limit", "/package", size, ""},
      {"one byte over the limit", "/package", size - 1, std::string(di::kTooLarge)},
      {"over the limit without a length", "/package?unsized", size - 1, std::string(di::kTooLarge)},
      {"1000 bytes announced, 10 sent", "/cut", di::kDownloadLimit, std::string(di::kIncomplete)},
      {"an empty body without a length", "/empty", di::kDownloadLimit, std::string(di::kIncomplete)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    di::Settings settings;
    settings.download_limit = c.limit;
    di::configure(settings);
    auto done = fetch(c.path);
    if (c.sentence.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(sha256(FakeSystem::read(partial())), served().digest()) << "the whole body, its end included";
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.sentence);
    }
  }
  EXPECT_TRUE(di::completed(999, std::nullopt));
  EXPECT_EQ(di::completed(999, 1000).error(), di::kIncomplete);
  EXPECT_EQ(di::completed(1001, 1000).error(), di::kIncomplete);
  EXPECT_EQ(di::completed(0, std::nullopt).error(), di::kIncomplete);
}

TEST_F(Download, ReportsProgressAtMostOncePerPeriod) {
  // A body that ends within the first period: no report at all, and none after the last piece.
  di::Settings settings;
  settings.report_every = 2s;
  di::configure(settings);
  ASSERT_TRUE(fetch("/package?paced"));
  EXPECT_TRUE(events_.progress().empty());

  // Five pieces 100 ms apart, reported every 150 ms at most.
  settings.report_every = 150ms;
  di::configure(settings);
  for (const std::string query : {"paced", "paced&unsized"}) {
    SCOPED_TRACE(query);
    events_.payloads.clear();
    ASSERT_TRUE(fetch("/package?" + query));
    const auto reports = events_.progress();
    ASSERT_GE(reports.size(), 1u);
    ASSERT_LE(reports.size(), 4u);
    std::uint64_t last = 0;
    for (const auto& r : reports) {
      EXPECT_GT(r["received"].get<std::uint64_t>(), last);
      last = r["received"].get<std::uint64_t>();
      EXPECT_LE(last, served().bytes.size());
      if (query == "paced") EXPECT_EQ(r["total"], served().bytes.size());
      else EXPECT_TRUE(r["total"].is_null()) << r.dump();
    }
  }
}

TEST_F(Download, ChecksumReadsTheWholeFile) {
  std::ofstream(home_.root() / "f", std::ios::binary) << served().bytes;
  EXPECT_EQ(platform::async::block_on(di::checksum(home_.root() / "f")), platform::Result<std::string>(served().digest()));
  EXPECT_EQ(platform::async::block_on(di::checksum(home_.root() / "none")).error(),
            "No such file or directory (os error 2)");
  // What is there when it is read: a link is not followed, and a pipe is not waited on.
  fs::create_symlink(home_.root() / "f", home_.root() / "link");
  EXPECT_EQ(platform::async::block_on(di::checksum(home_.root() / "link")).error(),
            "Too many levels of symbolic links (os error 40)");
  ASSERT_EQ(::mkfifo((home_.root() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(platform::async::block_on(di::checksum(home_.root() / "pipe")).error(),
            "The downloaded package is not a regular file.");
}

// ---- the whole preparation ----

class Preparation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(file_override_given_up);
    ASSERT_TRUE(served().ca.ok);
    docker_.export_env();
    fs::create_symlink(fs::path(ORVANE_TEST_SUPPORT) / "fake-systemctl", docker_.bin() / "systemctl");
    ::unsetenv("FAKE_SYSTEMCTL_EXIT");
    offer("/package", served().digest());
    di::Settings settings;
    settings.desktop_runtime = home_.root() / "opt" / "docker-desktop";
    settings.check_storage = [this](const fs::path& dir) -> platform::Status {
      storage_checked_ = dir;
      return {};
    };
    di::configure(settings);
  }
  void TearDown() override {
    di::configure(di::Settings{});
    ri::configure(ri::Config{});
    docker_.restore_env();
    ::unsetenv("FAKE_SYSTEMCTL_EXIT");
  }

  // The build offers the deb package at `path` of the loopback server with that digest.
  void offer(const std::string& path, const std::string& digest) {
    const std::string base = served().base();
    build_setting("deb=" + base + path + "#" + digest + ";repository=" + base + ";page=" + base + "/desktop");
  }
  // The build's download setting as it stands.
  void build_setting(const std::string& setting) {
    ri::Config config;
    config.vendor = ri::parse_vendor(setting, kKey, kKey);
    config.system.os_release = system_.os_release();
    config.system.kvm = system_.kvm();
    config.system.apt_sources = system_.etc() / "apt/sources.list.d";
    config.system.yum_repos = system_.etc() / "yum.repos.d";
    config.system.pkexec = FakeSystem::pkexec();
    config.system.id = FakeSystem::id();
    ri::configure(config);
  }

  platform::Status prepare() { return platform::async::block_on(di::download_docker(events_.context(home_.paths))); }
  fs::path marker() const { return home_.root() / "data" / framework::kAppIdentifier / "runtime-setup-pending"; }
  fs::path installers() const { return home_.root() / "cache" / framework::kAppIdentifier / "installers"; }
  fs::path package_file() const { return installers() / "Docker-4.97.0-amd64.deb"; }
  void installed() { fs::create_directories(home_.root() / "opt" / "docker-desktop"); }

  TempHome home_;
  FakeSystem system_{home_.root()};
  test_support::FakeDocker docker_{home_.root() / "docker"};
  Events events_;
  std::optional<fs::path> storage_checked_;
};

TEST_F(Preparation, InstallsVerifiesAndStartsThenTheMarkerGoes) {
  auto done = prepare();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(marker())) << "the engine runs";
  EXPECT_EQ(storage_checked_, marker().parent_path());
  EXPECT_EQ(sha256(FakeSystem::read(package_file())), served().digest()) << "kept for a later preparation";
  EXPECT_FALSE(fs::exists(installers() / "Docker-4.97.0-amd64.part"));
  EXPECT_EQ(events_.messages(), 1);
  ASSERT_EQ(system_.prompts().size(), 1u) << "one administrator prompt, no group change";
  EXPECT_EQ(system_.prompts()[0][6], package_file().string());
  EXPECT_TRUE(docker_.wait_for_call("info", 1s));

  // A package already there with its digest is not downloaded again (the address now answers
  // 404); the page still hears that the installation starts.
  offer("/gone", served().digest());
  events_.payloads.clear();
  auto again = prepare();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(events_.messages(), 1);
  EXPECT_EQ(system_.prompts().size(), 2u);
}

TEST_F(Preparation, APackageThatFailsItsDigestIsNotInstalled) {
  // An older file under the package's name, whose digest no longer matches: downloaded again, and
  // the new download does not match either.
  fs::create_directories(installers());
  std::ofstream(package_file()) << "an older package\n";
  offer("/package", sha256("what the vendor published"));
  EXPECT_EQ(prepare().error(), ri::kIntegrity);
  EXPECT_FALSE(fs::exists(installers() / "Docker-4.97.0-amd64.part")) << "the partial file is removed";
  EXPECT_EQ(FakeSystem::read(package_file()), "an older package\n") << "an installed package file is never removed";
  EXPECT_FALSE(system_.prompted());
  EXPECT_FALSE(fs::exists(marker())) << "a failed preparation removes the marker";
}

// Mend: the cached package was judged through a link (which the install script then refused),
// a pipe or a device there held its check for ever, and the download was written through a link
// under its partial name. Only a regular file of its own counts as the cached package; anything
// else is downloaded over, into a file of its own.
TEST_F(Preparation, OnlyARegularFileCountsAsTheCachedPackage) {
  fs::create_directories(installers());
  const fs::path same = home_.root() / "same-bytes", own = home_.root() / "persons-file";
  std::ofstream(same, std::ios::binary) << served().bytes;
  std::ofstream(own) << "the person's own file\n";
  struct Case {
    const char* what;
    std::function<void()> place;
  } cases[] = {
      {"a link to the package's bytes", [&] { fs::create_symlink(same, package_file()); }},
      {"a link to a device that never ends", [&] { fs::create_symlink("/dev/zero", package_file()); }},
      {"a pipe nobody writes", [&] { ASSERT_EQ(::mkfifo(package_file().c_str(), 0600), 0); }},
  };
  std::size_t prompts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(package_file());
    c.place();
    fs::create_symlink(own, installers() / "Docker-4.97.0-amd64.part");
    auto done = prepare();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(fs::symlink_status(package_file()).type(), fs::file_type::regular) << "downloaded over";
    EXPECT_EQ(sha256(FakeSystem::read(package_file())), served().digest());
    EXPECT_EQ(system_.prompts().size(), ++prompts);
    EXPECT_EQ(FakeSystem::read(own), "the person's own file\n") << "the download went through a link";
    EXPECT_EQ(FakeSystem::read(same), served().bytes);
  }
}

TEST_F(Preparation, AFailedOrDismissedInstallationRemovesTheMarker) {
  system_.cue("pkexec.exit", "126");
  EXPECT_EQ(prepare().error(),
            "The administrator prompt was dismissed, so Mirevo could not install the local runtime and its "
            "dependencies. Try again and approve the prompt to continue.");
  EXPECT_FALSE(fs::exists(marker()));
  system_.uncue("pkexec.exit");
  system_.cue("apt-get-install.exit", "100");
  EXPECT_EQ(prepare().error(), "Could not install the local runtime and its dependencies. Check your connection and try again.");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Preparation, AnEngineThatDoesNotStartKeepsTheMarker) {
  docker_.engine_down();
  ::setenv("FAKE_SYSTEMCTL_EXIT", "1", 1);
  EXPECT_EQ(prepare().error(), "The local runtime could not open. Retry preparing this computer.");
  EXPECT_TRUE(fs::is_regular_file(marker()));
  EXPECT_EQ(FakeSystem::read(marker()), "setup");

  // The pages run it again; the runtime is installed now and its engine starts.
  installed();
  ::unsetenv("FAKE_SYSTEMCTL_EXIT");
  auto done = prepare();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(system_.prompts().size(), 1u);
}

// Mend: once the person was added to the virtualization group, the marker's later runs (each
// start of the application until a new login) ask no more; they say that a new login is needed.
TEST_F(Preparation, TheGroupIsAskedForOnceAndTheMarkerWaitsForANewLogin) {
  fs::permissions(system_.kvm(), fs::perms::none);
  EXPECT_EQ(prepare().error(), di::kRestart);
  EXPECT_TRUE(fs::is_regular_file(marker()));
  ASSERT_EQ(system_.prompts().size(), 2u) << "the installation, then the group";
  EXPECT_EQ(system_.prompts()[1], (std::vector<std::string>{"/usr/sbin/usermod", "-aG", "kvm", "--", "alice"}));

  installed();
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(prepare().error(), di::kSignInAgain);
    EXPECT_TRUE(fs::is_regular_file(marker()));
  }
  EXPECT_EQ(system_.prompts().size(), 2u) << "no new administrator prompt";

  // After the new login the device opens: the engine starts and the marker goes.
  fs::permissions(system_.kvm(), fs::perms::owner_read | fs::perms::owner_write);
  auto done = prepare();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(system_.prompts().size(), 2u);
}

TEST_F(Preparation, AnInstalledRuntimeIsNeitherChosenNorDownloaded) {
  installed();
  std::ofstream(system_.os_release()) << "ID=linuxmint\n";
  offer("/gone", served().digest());
  auto done = prepare();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(storage_checked_) << "no storage check";
  EXPECT_TRUE(events_.payloads.empty()) << "nothing downloaded";
  EXPECT_FALSE(system_.prompted());
  EXPECT_FALSE(fs::exists(installers()));

  // A marker left from an earlier run goes once the engine runs.
  fs::create_directories(marker().parent_path());
  std::ofstream(marker()) << "setup";
  ASSERT_TRUE(prepare());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Preparation, AMissingVirtualizationDevice) {
  fs::remove(system_.kvm());
  EXPECT_EQ(prepare().error(), ri::kNoVirtualization);
  EXPECT_FALSE(fs::exists(marker())) << "stopped before the marker";
  EXPECT_FALSE(storage_checked_);
  installed();
  EXPECT_EQ(prepare().error(), ri::kVirtualizationUnavailable);
  EXPECT_FALSE(system_.prompted());
}

TEST_F(Preparation, WhatTheBuildDoesNotOfferIsNotDownloaded) {
  struct Case {
    const char* name;
    std::string os_release;
    std::string setting;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"the empty setting of a default build", "ID=debian\nVERSION_CODENAME=bookworm\n", "",
       std::string(ri::kNotOffered)},
      {"an unknown system", "ID=arch\n", "deb=" + served().base() + "/package#" + served().digest() +
                                              ";repository=" + served().base(),
       std::string(ri::kUnsupported)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(system_.os_release()) << c.os_release;
    build_setting(c.setting);
    EXPECT_EQ(prepare().error(), c.sentence);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(events_.payloads.empty());
  }
}

TEST_F(Preparation, OneAtATime) {
  system_.cue("pkexec.hold");
  std::optional<platform::Status> first;
  std::thread running([&] { first = prepare(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!system_.prompted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(system_.prompted()) << "the first preparation reached its administrator prompt";

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(prepare().error(), di::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "refused at once, not queued";

  system_.uncue("pkexec.hold");
  running.join();
  ASSERT_TRUE(first && *first) << (first ? first->error() : "no answer");
  auto next = prepare();
  EXPECT_TRUE(next) << "after the first one replied, a new one is accepted: " << next.error();
}

TEST_F(Preparation, TheDownloadPageOpensInTheBrowser) {
  std::vector<std::string> opened;
  auto open = [&](const std::string& page) -> platform::Status {
    opened.push_back(page);
    return {};
  };
  ASSERT_TRUE(di::open_docker_download(open));
  EXPECT_EQ(opened, std::vector<std::string>{served().base() + "/desktop"});
  EXPECT_EQ(di::open_docker_download([](const std::string&) -> platform::Status { return platform::fail("No opener."); })
                .error(),
            "No opener.");
  build_setting("");
  EXPECT_EQ(di::open_docker_download(open).error(), di::kNoDownloadPage);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Preparation, OpenDockerStartsTheEngine) {
  EXPECT_TRUE(di::open_docker());
  docker_.engine_down();
  ::setenv("FAKE_SYSTEMCTL_EXIT", "1", 1);
  EXPECT_EQ(di::open_docker().error(), "The local runtime could not open. Retry preparing this computer.");
}

}  // namespace
