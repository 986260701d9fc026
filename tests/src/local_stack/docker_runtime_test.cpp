// Finding the docker program, the engine address, readiness, starting the engine, the anonymous
// engine configuration and the storage and memory checks, against a fake docker and systemctl
// (there is no container engine here) and the real df.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_preflight.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace dr = orvane_desktop::docker_runtime;
namespace pf = orvane_desktop::local_preflight;
namespace ls = orvane_desktop::local_stack;

namespace {

const std::vector<std::string> kFixed = {"/usr/local/bin", "/opt/homebrew/bin",
                                         "/Applications/Docker.app/Contents/Resources/bin", "/usr/bin",
                                         "/opt/docker-desktop/bin"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temporary home whose "bin" holds the fake docker (first in PATH) and, when asked, systemctl.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_CONFIG", "FAKE_DOCKER_CONTEXT",
                             "FAKE_DOCKER_READY", "FAKE_DOCKER_SLEEP", "FAKE_DOCKER_PID", "FAKE_DOCKER_MEMTOTAL",
                             "FAKE_DOCKER_FAIL", "FAKE_SYSTEMCTL_EXIT"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    bin_ = home_.root() / "bin";
    fs::create_directories(bin_);
    fs::create_symlink(fs::path(ORVANE_TEST_SUPPORT) / "fake-docker", bin_ / "docker");
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("FAKE_DOCKER_LOG", log().c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_LOG", systemctl_log().c_str(), 1);
    ::setenv("FAKE_DOCKER_READY", ready_file().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void with_systemctl() { fs::create_symlink(fs::path(ORVANE_TEST_SUPPORT) / "fake-systemctl", bin_ / "systemctl"); }
  fs::path docker() const { return bin_ / "docker"; }
  fs::path log() const { return home_.root() / "docker.log"; }
  fs::path systemctl_log() const { return home_.root() / "systemctl.log"; }
  fs::path ready_file() const { return home_.root() / "engine-up"; }
  void engine_up() { std::ofstream(ready_file()) << ""; }

  TempHome home_;
  fs::path bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DockerSearch, TheSearchList) {
  EXPECT_EQ(dr::paths(std::nullopt, std::nullopt), kFixed);
  auto with = kFixed;
  with.insert(with.begin(), {"/a", "/usr/bin", "/h/.docker/bin"});
  EXPECT_EQ(dr::paths("/a:/usr/bin", "/h"), with) << "duplicates stay";
  // Empty and relative entries, and a relative home, would be looked up in the working folder.
  EXPECT_EQ(dr::paths("::/a:.:bin:/usr/bin:", "/h"), with);
  EXPECT_EQ(dr::paths("", "h"), kFixed);
}

TEST_F(Engine, NoDockerIsTakenFromTheWorkingFolder) {
  const fs::path here = home_.root() / "instance";
  fs::create_directories(here / "bin");
  fs::create_symlink(fs::path(ORVANE_TEST_SUPPORT) / "fake-docker", here / "docker");
  fs::create_symlink(fs::path(ORVANE_TEST_SUPPORT) / "fake-docker", here / "bin" / "docker");
  const auto before = fs::current_path();
  fs::current_path(here);
  for (const char* path : {":", ".", "bin", "./bin:/nowhere"}) {
    ::setenv("PATH", path, 1);
    auto found = dr::docker();
    EXPECT_TRUE(!found || found->is_absolute()) << path << " found " << found->string();
  }
  ::setenv("HOME", ".", 1);
  fs::create_directories(here / ".docker");
  fs::create_symlink(here / "bin", here / ".docker" / "bin");
  ::setenv("PATH", "", 1);
  auto found = dr::docker();
  EXPECT_TRUE(!found || found->is_absolute()) << found->string();
  ::setenv("HOME", home_.root().c_str(), 1);
  fs::current_path(before);
}

TEST(DockerSearch, LocalAddressesOnly) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"unix:///var/run/docker.sock", true},  {"unix:///home/u/.docker/desktop/docker.sock", true},
      {"npipe:////./pipe/docker_engine", true}, {"tcp://127.0.0.1:2375", false},
      {"ssh://user@host", false},              {"unix://relative.sock", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = dr::local_endpoint(c.address);
    EXPECT_EQ(r.has_value(), c.local) << c.address;
    if (r) EXPECT_EQ(*r, c.address);
    else EXPECT_EQ(r.error(), dr::kRemote);
  }
}

TEST(PreflightRules, StorageFromTheLastLineOfDf) {
  const std::string head = "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";
  struct Case {
    std::string output;
    std::string error;  // empty: passes
  } cases[] = {
      {head + "/dev/sda1 100000000 1000 4194304 1% /\n", ""},
      {head + "/dev/sda1 100000000 1000 +4194304 1% /\r\n", ""},
      {head + "/dev/sda1   100000000\t1000   8000000 1% /", ""},
      {head + "/dev/sda1 100000000 1000 4194303 99% /\n",
       "Mirevo needs at least 4 GB of free storage for local setup. Free up resources or connect to a company "
       "server, then retry."},
      {head + "/dev/sda1 100000000 1000\n", "Could not determine available storage. Retry setup."},
      {head, "Could not determine available storage. Retry setup."},
      {"", "Could not determine available storage. Retry setup."},
      {head + "/dev/sda1 1 1 -5 1% /\n", "Could not determine available storage. Retry setup."},
      {head + "/dev/sda1 1 1 18014398509481984 1% /\n", "Could not determine available storage. Retry setup."},
      {head + "/dev/sda1 1 1 18014398509481983 1% /\n", ""},
  };
  for (const auto& c : cases) {
    auto r = pf::storage_figure(c.output);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.output;
  }
}

TEST(PreflightRules, MemoryAsAJsonUnsignedInteger) {
  const std::string low =
      "Mirevo needs at least 3 GB of runtime memory for local setup. Free up resources or connect to a company "
      "server, then retry.";
  const std::string unreadable = "Could not determine local runtime memory. Retry setup.";
  struct Case {
    const char* output;
    std::string error;
  } cases[] = {
      {"3221225472\n", ""}, {"  8589934592 ", ""}, {"3221225471", low}, {"-1", unreadable},
      {"3.5e9", unreadable}, {"\"8589934592\"", unreadable}, {"", unreadable}, {"null", unreadable},
  };
  for (const auto& c : cases) {
    auto r = pf::memory_figure(c.output);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.output;
  }
}

TEST_F(Engine, TheFirstRegularFileNamedDockerIsTheProgram) {
  const fs::path dir_entry = home_.root() / "a";
  fs::create_directories(dir_entry / "docker");  // a folder of that name is passed over
  ::setenv("PATH", (dir_entry.string() + ":" + bin_.string()).c_str(), 1);
  EXPECT_EQ(dr::docker(), bin_ / "docker") << "a link to a regular file counts";

  ::setenv("PATH", dir_entry.c_str(), 1);
  auto none = dr::docker();
  bool fixed_has_one = false;
  for (const auto& d : kFixed) fixed_has_one = fixed_has_one || fs::is_regular_file(fs::path(d) / "docker");
  if (!fixed_has_one) EXPECT_FALSE(none);
  else EXPECT_TRUE(none && none->parent_path() != dir_entry);
}

TEST_F(Engine, ADockerCommandSearchesTheListAndTheProgramsFolder) {
  ::setenv("PATH", "/x:/y", 1);
  auto cmd = dr::command("/opt/tools/docker");
  ASSERT_TRUE(cmd) << cmd.error();
  EXPECT_EQ(cmd->program, "/opt/tools/docker");
  std::string expected = "/x:/y:" + (home_.root() / ".docker/bin").string();
  for (const auto& d : kFixed) expected += ":" + d;
  expected += ":/opt/tools";
  ASSERT_EQ(cmd->env.size(), 1u);
  EXPECT_EQ(cmd->env[0].first, "PATH");
  EXPECT_EQ(cmd->env[0].second, expected);

  ::setenv("HOME", "/home/a:b", 1);
  auto refused = dr::command("/opt/tools/docker");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Cannot prepare the local runtime PATH: ")) << refused.error();
  ::setenv("HOME", home_.root().c_str(), 1);
}

TEST_F(Engine, TheEngineAddress) {
  // DOCKER_HOST alone is used as it is, and nothing runs.
  ::setenv("DOCKER_HOST", "unix:///run/user/0/docker.sock", 1);
  EXPECT_EQ(dr::local_connection(docker()), "unix:///run/user/0/docker.sock");
  EXPECT_FALSE(fs::exists(log()));
  ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
  EXPECT_EQ(dr::local_connection(docker()).error(), dr::kRemote);

  // With a context named, DOCKER_HOST is ignored and the context is inspected.
  ::setenv("DOCKER_CONTEXT", "desktop-linux", 1);
  struct Case {
    const char* printed;
    std::string result;  // the address, or the sentence
  } cases[] = {
      {"\"unix:///home/u/.docker/desktop/docker.sock\"", "unix:///home/u/.docker/desktop/docker.sock"},
      {"  \"npipe:////./pipe/dockerDesktopLinuxEngine\"  ", "npipe:////./pipe/dockerDesktopLinuxEngine"},
      {"\"ssh://me@far\"", std::string(dr::kRemote)},
      {"null", "The local runtime did not provide its connection settings."},
      {"unix:///not-json", "The local runtime did not provide its connection settings."},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_DOCKER_CONTEXT", c.printed, 1);
    auto r = dr::local_connection(docker());
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.printed;
  }
  auto calls = lines_of(log());
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[0].starts_with("context inspect --format {{json .Endpoints.docker.Host}}|tcp://127.0.0.1:2375|"
                                   "desktop-linux|"))
      << calls[0];
}

TEST_F(Engine, AFailedInspectionIsAClassifiedContainerFailure) {
  ::setenv("DOCKER_CONTEXT", "desktop-linux", 1);
  ::setenv("FAKE_DOCKER_FAIL", "1:error during connect: i/o timeout", 1);
  auto r = dr::local_connection(docker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Could not check the local runtime connection. Check your connection or your organization's proxy "
            "settings, then retry.");
  auto last = ls::diagnostic();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->action, "check the local runtime connection");
  EXPECT_EQ(last->category, "network");
  EXPECT_EQ(last->exit_code, 1);
}

TEST_F(Engine, ChecksThatCannotStartOrTakeTooLongAreNotRecorded) {
  ::setenv("DOCKER_CONTEXT", "x", 1);
  ::setenv("FAKE_DOCKER_FAIL", "3:no space left on device", 1);
  (void)dr::local_connection(docker());
  const auto recorded = ls::diagnostic();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->category, "storage");

  platform::process::Command missing;
  missing.program = (home_.root() / "no-such-program").string();
  auto r = dr::run_check(std::move(missing), std::chrono::seconds(5), "check something");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot check something: ")) << r.error();

  platform::process::Command slow;
  slow.program = "/bin/sleep";
  slow.arg("30");
  const auto began = std::chrono::steady_clock::now();
  auto late = dr::run_check(std::move(slow), std::chrono::seconds(1), "check something");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "It took too long to check something. Check your connection and choose Retry. Your "
                          "workspace data is kept.");
  auto after = ls::diagnostic();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->category, "storage");
  EXPECT_EQ(after->exit_code, 3);
}

TEST_F(Engine, ReadinessAsksTheChosenAddressAlone) {
  ::setenv("DOCKER_HOST", "unix:///run/docker.sock", 1);
  EXPECT_EQ(dr::ready(docker()), false);
  engine_up();
  EXPECT_EQ(dr::ready(docker()), true);
  auto calls = lines_of(log());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].starts_with("info --format {{.ServerVersion}}|unix:///run/docker.sock|unset|")) << calls[1];

  ::setenv("DOCKER_HOST", "tcp://10.0.0.1:2375", 1);
  EXPECT_EQ(dr::ready(docker()).error(), dr::kRemote);
}

TEST_F(Engine, AHungEngineIsNotReadyAndItsCheckIsKilled) {
  engine_up();
  ::setenv("DOCKER_HOST", "unix:///run/docker.sock", 1);
  ::setenv("FAKE_DOCKER_SLEEP", "12", 1);
  ::setenv("FAKE_DOCKER_PID", (home_.root() / "pid").c_str(), 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(dr::ready(docker()), false);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::milliseconds(11900));
  const int pid = std::stoi(slurp(home_.root() / "pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the check's process is gone";
}

TEST_F(Engine, EnsureRunning) {
  ::setenv("DOCKER_HOST", "unix:///run/docker.sock", 1);
  // No systemctl in PATH: the service cannot be asked.
  EXPECT_EQ(dr::ensure_running().error(),
            "Cannot start the local runtime. Check whether systemd user services are available.");
  with_systemctl();
  ::setenv("FAKE_SYSTEMCTL_EXIT", "1", 1);
  EXPECT_EQ(dr::ensure_running().error(), "The local runtime could not open. Retry preparing this computer.");
  ::setenv("FAKE_SYSTEMCTL_EXIT", "0", 1);
  EXPECT_TRUE(dr::ensure_running());
  EXPECT_EQ(lines_of(systemctl_log()),
            (std::vector<std::string>{"--user start docker-desktop", "--user start docker-desktop"}));
  // A running engine: no service start.
  EXPECT_TRUE(dr::ensure_running());
  EXPECT_EQ(lines_of(systemctl_log()).size(), 2u);
}

TEST_F(Engine, ThePublicConfigurationListsThePluginFoldersPresent) {
  fs::create_directories(home_.root() / ".docker/cli-plugins");
  const fs::path config_dir = home_.root() / "dockercfg";
  ::setenv("DOCKER_CONFIG", config_dir.c_str(), 1);
  fs::create_directories(config_dir / "cli-plugins");
  const fs::path instance = home_.root() / "instance";

  platform::json::Value expected_dirs = platform::json::Value::array();
  for (const char* d : {"/Applications/Docker.app/Contents/Resources/cli-plugins", "/usr/local/lib/docker/cli-plugins",
                        "/usr/local/libexec/docker/cli-plugins", "/opt/homebrew/lib/docker/cli-plugins",
                        "/usr/lib/docker/cli-plugins", "/usr/libexec/docker/cli-plugins",
                        "/opt/docker-desktop/cli-plugins"})
    if (fs::is_directory(d)) expected_dirs.push_back(d);
  expected_dirs.push_back((home_.root() / ".docker/cli-plugins").string());
  expected_dirs.push_back((config_dir / "cli-plugins").string());

  for (int run = 0; run < 2; ++run) {
    auto dir = dr::public_config(instance);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, instance / "docker-public");
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string text = slurp(*dir / "config.json");
    EXPECT_EQ(text, "{\"auths\":{\"https://index.docker.io/v1/\":{},\"registry.mirevo.app\":{}},"
                    "\"cliPluginsExtraDirs\":" +
                        expected_dirs.dump() + "}");
    EXPECT_EQ(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()), 1) << "no temporary file";
  }
}

TEST_F(Engine, StorageIsCheckedBeforeMemory) {
  // df refuses a folder that is not there: the engine is never asked.
  auto missing = pf::engine(docker(), home_.root() / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not check available storage. ")) << missing.error();
  EXPECT_FALSE(fs::exists(log()));

  // The real df on a real folder: this machine has room or it has not.
  auto disk = pf::disk(home_.root());
  if (!disk) {
    EXPECT_EQ(disk.error(), "Mirevo needs at least 4 GB of free storage for local setup. Free up resources or "
                            "connect to a company server, then retry.");
    GTEST_SKIP() << "less than 4 GiB free here";
  }
  ::setenv("FAKE_DOCKER_MEMTOTAL", "3221225472", 1);
  EXPECT_TRUE(pf::engine(docker(), home_.root()));
  ::setenv("FAKE_DOCKER_MEMTOTAL", "3221225471", 1);
  EXPECT_EQ(pf::engine(docker(), home_.root()).error(),
            "Mirevo needs at least 3 GB of runtime memory for local setup. Free up resources or connect to a "
            "company server, then retry.");
  EXPECT_TRUE(lines_of(log()).back().starts_with("info --format {{json .MemTotal}}|")) << lines_of(log()).back();
}

namespace {

// The value a command leaves for a variable: its last setting, none when removed, and "(inherited)"
// when the command does not touch it.
std::string env_of(const platform::process::Command& c, const std::string& name) {
  std::string out = "(inherited)";
  for (const auto& [key, value] : c.env)
    if (key == name) out = value ? *value : "(removed)";
  return out;
}

TEST_F(Engine, ComposeCommandsAddressTheInstanceOnTheLocalEngineOnly) {
  namespace li = orvane_desktop::local_instances;
  namespace ls = orvane_desktop::local_stack;
  ::setenv("DOCKER_CONTEXT", "desktop-linux", 1);
  ::setenv("DOCKER_AUTH_CONFIG", "{\"auths\":{}}", 1);
  ::setenv("FAKE_DOCKER_CONTEXT", "\"unix:///run/user/0/docker.sock\"", 1);
  li::Instance instance{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Home", 3004, 8004, true};
  auto dir = home_.root() / "stack";
  fs::create_directories(dir);
  auto built = ls::compose_from(docker(), dir, instance, "docker-compose.update.yml");
  ::unsetenv("DOCKER_AUTH_CONFIG");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->args, (std::vector<std::string>{"--config", (dir / "docker-public").string(), "compose",
                                                   "--project-name", "orvane-3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                                                   "--file", "docker-compose.update.yml", "--file",
                                                   "docker-compose.desktop.yml"}));
  EXPECT_EQ(built->cwd, std::optional<std::string>(dir.string()));
  EXPECT_EQ(env_of(*built, "DOCKER_AUTH_CONFIG"), "(removed)");
  EXPECT_EQ(env_of(*built, "DOCKER_CONTEXT"), "(removed)");
  EXPECT_EQ(env_of(*built, "DOCKER_HOST"), "unix:///run/user/0/docker.sock");
  EXPECT_TRUE(fs::exists(dir / "docker-public" / "config.json"));

  // Run as built: the fake sees the engine address and no context.
  built->args.push_back("ps");
  auto ran = platform::async::block_on(ls::run_async(std::move(*built), std::chrono::seconds(10), std::nullopt, "check Mirevo"));
  ASSERT_TRUE(ran) << ran.error();
  auto calls = lines_of(log());
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().find("docker-compose.desktop.yml ps|unix:///run/user/0/docker.sock|unset|") !=
              std::string::npos)
      << calls.back();

  // An engine on another computer: nothing is built.
  ::setenv("FAKE_DOCKER_CONTEXT", "\"tcp://10.0.0.5:2376\"", 1);
  auto remote = ls::compose_from(docker(), dir, li::legacy(), "docker-compose.yml");
  EXPECT_FALSE(remote);
}

}  // namespace

namespace {

TEST_F(Engine, StartAndStopAnInstance) {
  namespace li = orvane_desktop::local_instances;
  namespace ls = orvane_desktop::local_stack;
  engine_up();
  li::Instance instance{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Home", 3004, 8004, true};
  auto dir = instance.dir(home_.paths).value();
  // An installed instance whose ".env" is gone is not given new secrets beside its old database:
  // neither start nor update gets as far as a Compose command, and the sentence says what to do.
  const std::string missing = "The instance's settings file " + (dir / ".env").string() +
                              " is missing; restore it from a backup or set the instance up again.";
  for (auto action : {ls::Action::start, ls::Action::update}) {
    auto refused = ls::control_instance(home_.paths, instance, action);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), missing);
    EXPECT_FALSE(fs::exists(dir / ".env"));
  }
  for (const auto& call : lines_of(log())) EXPECT_EQ(call.find(" compose "), std::string::npos) << call;
  // Stop needs none of its settings: its containers are stopped all the same.
  auto stopped_without = ls::control_instance(home_.paths, instance, ls::Action::stop);
  ASSERT_TRUE(stopped_without) << stopped_without.error();
  EXPECT_FALSE(fs::exists(dir / ".env"));
  auto stop_calls = lines_of(log());
  ASSERT_FALSE(stop_calls.empty());
  EXPECT_NE(stop_calls.back().find("--file docker-compose.yml --file docker-compose.desktop.yml stop|"),
            std::string::npos)
      << stop_calls.back();

  // Set up as set-up writes it, then installed: the files it keeps are in place first.
  li::Instance being_set_up = instance;
  being_set_up.installed = false;
  ASSERT_TRUE(ls::write_files(home_.paths, being_set_up));
  const std::string env = slurp(dir / ".env");
  ASSERT_TRUE(ls::control_instance(home_.paths, instance, ls::Action::start));
  EXPECT_EQ(slurp(dir / ".env"), env);
  auto calls = lines_of(log());
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find("--file docker-compose.yml --file docker-compose.desktop.yml up --detach|"),
            std::string::npos)
      << calls.back();

  // Stop never asks for the engine to be started; with the engine down its docker calls fail
  // with the runner's classified sentence.
  fs::remove(ready_file());
  with_systemctl();
  ::setenv("FAKE_DOCKER_FAIL", "1:Cannot connect to the Docker daemon", 1);
  auto stopped = ls::control_instance(home_.paths, instance, ls::Action::stop);
  ::unsetenv("FAKE_DOCKER_FAIL");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Could not ")) << stopped.error();
  EXPECT_FALSE(fs::exists(systemctl_log())) << "no engine start for a stop";

  // One operation at a time.
  auto held = ls::take_operations();
  ASSERT_TRUE(held);
  EXPECT_EQ(ls::control_instance(home_.paths, instance, ls::Action::start).error(),
            "Another local instance operation is still running.");
  held->unlock();

  EXPECT_EQ(ls::control(home_.paths, ls::Action::start).error(), "Choose a managed local instance first.");
}

TEST_F(Engine, AComposeCommandThatOutlivesItsOperationKeepsTheNextOneOffTheInstance) {
  namespace li = orvane_desktop::local_instances;
  namespace ls = orvane_desktop::local_stack;
  engine_up();
  li::Instance instance{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Home", 3004, 8004, true};
  li::Instance being_set_up = instance;
  being_set_up.installed = false;
  ASSERT_TRUE(ls::write_files(home_.paths, being_set_up));
  // Its "up" leaves a program of its own behind, in a session of its own with what the call was
  // given: as a call cut by a kill of the application would still be running.
  const fs::path left = home_.root() / "left.pid";
  fs::remove(docker());
  {
    std::ofstream wrapper(docker());
    wrapper << "#!/bin/sh\n"
               "case \" $* \" in *' up '*) setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"
            << left.string() << ";; esac\n"
            << "exec " << (fs::path(ORVANE_TEST_SUPPORT) / "fake-docker").string() << " \"$@\"\n";
  }
  fs::permissions(docker(), fs::perms::owner_all);
  ASSERT_TRUE(ls::control_instance(home_.paths, instance, ls::Action::start));
  struct Survivor {
    pid_t pid = 0;
    ~Survivor() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } survivor;
  std::ifstream(left) >> survivor.pid;
  ASSERT_GT(survivor.pid, 0);

  auto compose_calls = [&] {
    std::size_t n = 0;
    for (const auto& call : lines_of(log())) n += call.find(" compose ") != std::string::npos;
    return n;
  };
  const auto calls = compose_calls();
  for (auto action : {ls::Action::start, ls::Action::stop, ls::Action::update}) {
    auto refused = ls::control_instance(home_.paths, instance, action);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Another local instance operation is still running.");
  }
  EXPECT_EQ(compose_calls(), calls) << "no Compose command ran beside the one still running";

  ::kill(survivor.pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  platform::Status next;
  // Free once the program that held it has ended.
  while (!(next = ls::control_instance(home_.paths, instance, ls::Action::stop)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(next) << next.error();
}

TEST_F(Engine, StatusInOneWord) {
  namespace ls = orvane_desktop::local_stack;
  EXPECT_EQ(ls::status(true), ls::Status::running);
  EXPECT_EQ(ls::status(false), ls::Status::docker_stopped);
  engine_up();
  EXPECT_EQ(ls::status(false), ls::Status::ready);
  ::setenv("PATH", "/nonexistent", 1);
  ::setenv("HOME", "/nonexistent", 1);
  if (!fs::exists("/usr/local/bin/docker") && !fs::exists("/usr/bin/docker")) {
    EXPECT_EQ(ls::status(true), ls::Status::no_docker);
  }
  ::setenv("HOME", home_.root().c_str(), 1);
}

}  // namespace
