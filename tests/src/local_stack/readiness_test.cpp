// A started local instance: waiting until it answers, its session-cookie namespace, and whose
// listeners take the connections to its ports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/local_stack/local_stack.hpp"
#include "support/http_fixture.hpp"

namespace ls = orvane_desktop::local_stack;
namespace li = orvane_desktop::local_instances;
using namespace std::chrono_literals;

namespace {

const char* const kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Both the API and the frontend of the instance are the one fixture server.
li::Instance on(const test_support::Server& server) {
  auto port = static_cast<std::uint16_t>(server.port());
  return li::Instance{kId, "Home", port, port, true};
}

struct Environment {
  explicit Environment(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Environment() { ::unsetenv(name_); }
  const char* name_;
};

TEST(LocalReadiness, WaitsUntilBothAnswer) {
  auto ready = std::filesystem::temp_directory_path() / ("ready-" + std::to_string(::getpid()));
  std::filesystem::remove(ready);
  Environment flag("FIXTURE_READY_FILE", ready.string());
  test_support::Server server;
  ASSERT_GT(server.port(), 0);
  std::thread later([&] {
    std::this_thread::sleep_for(600ms);
    std::ofstream(ready) << "";
  });
  auto begun = std::chrono::steady_clock::now();
  auto waited = ls::wait_for_instance(on(server), 20s, 100ms);
  later.join();
  std::filesystem::remove(ready);
  EXPECT_TRUE(waited) << waited.error();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 500ms) << "the health answered 503 at first";

  // Nothing listening: the limit ends the wait.
  li::Instance gone{kId, "Home", 1, 1, true};
  EXPECT_EQ(ls::wait_for_instance(gone, 1s, 100ms).error(),
            "Mirevo is not ready yet. Choose Retry to continue; your workspace and its keys are kept.");
}

TEST(LocalReadiness, TheNamespaceMustBeTheInstancesOwn) {
  const std::string unsupported =
      "These Mirevo images do not support isolated local instances yet. Update to images containing desktop "
      "multi-instance support, then retry setup.";
  struct Case {
    std::string extra;
    std::string answer;  // empty: accepted
  } cases[] = {
      {std::string(R"(, "session_cookie_namespace": ")") + kId + "\", \"more\": 1", ""},
      {"", unsupported},
      {R"(, "session_cookie_namespace": null)", unsupported},
      {R"(, "session_cookie_namespace": "3F2504E0-4F89-41D3-9A0C-0305E82C3301")", unsupported},
      {std::string(R"(, "session_cookie_namespace": " )") + kId + "\"", unsupported},
      {R"(, "session_cookie_namespace": 7)", "The local frontend did not provide instance session settings."},
      {std::string(R"(, "session_cookie_namespace": "a", "session_cookie_namespace": ")") + kId + "\"",
       "The local frontend did not provide instance session settings."},
  };
  for (const auto& c : cases) {
    Environment extra("FIXTURE_ENDPOINTS_EXTRA", c.extra);
    test_support::Server server;
    auto checked = ls::verify_instance_sessions(on(server));
    EXPECT_EQ(checked ? "" : checked.error(), c.answer) << c.extra;
  }
  li::Instance gone{kId, "Home", 1, 1, true};
  EXPECT_TRUE(ls::verify_instance_sessions(gone).error().starts_with("Cannot verify this local instance: "));
}

// A listening socket at `address`:`port`, held by a child process of account `uid` (the test's own
// account: by this process) until dropped.
class Listening {
 public:
  Listening(const char* address, std::uint16_t port, uid_t uid = ::geteuid(), bool v6only = false) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    if (uid == ::geteuid()) {
      fd_ = open_socket(address, port, v6only);
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(1);
      if (open_socket(address, port, v6only) < 0) _exit(2);
      (void)!::write(ready[1], "1", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Listening() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  bool ok() const { return fd_ >= 0 || listening_; }

 private:
  static int open_socket(const char* address, std::uint16_t port, bool v6only) {
    const bool six = std::string_view(address).find(':') != std::string_view::npos;
    int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage a{};
    socklen_t length = 0;
    if (six) {
      int only = v6only ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &in->sin_addr);
      length = sizeof *in;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int fd_ = -1;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// A port free on IPv4 and IPv6 alike.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin6_port);
}

TEST(LocalReadiness, OnlyThePersonsOrTheEnginesListenersAreTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another account, as this test needs";
  constexpr uid_t kOther = 65534;  // nobody
  const std::string nobody = "Another account on this computer (nobody) listens at 127.0.0.1:";
  const std::string cannot_tell = "Mirevo cannot tell which account listens at 127.0.0.1:";
  struct Where {
    const char* address;
    bool frontend;  // else the API port
    uid_t uid;
    bool v6only = false;
  };
  struct Case {
    const char* name;
    std::vector<Where> listening;
    std::string refusal;  // empty: taken; else how the sentence begins, the port following it
    bool about_api = false;
  } cases[] = {
      {"the person's own on both ports", {{"127.0.0.1", true, 0}, {"127.0.0.1", false, 0}}, ""},
      {"another account on [::1] takes no connection to 127.0.0.1",
       {{"127.0.0.1", true, 0}, {"::1", true, kOther}, {"127.0.0.1", false, 0}},
       ""},
      {"another account's IPv6-only wildcard beside the person's",
       {{"127.0.0.1", true, 0}, {"::", true, kOther, true}, {"127.0.0.1", false, 0}},
       ""},
      {"another account on 127.0.0.1", {{"127.0.0.1", true, kOther}, {"127.0.0.1", false, 0}}, nobody},
      {"another account's wildcard on the API port", {{"127.0.0.1", true, 0}, {"0.0.0.0", false, kOther}}, nobody, true},
      {"another account's IPv6 wildcard, which takes IPv4 too", {{"::", true, kOther}, {"127.0.0.1", false, 0}}, nobody},
      {"nothing on the console's port", {{"127.0.0.1", false, 0}}, cannot_tell},
  };
  for (const auto& c : cases) {
    li::Instance instance{kId, "Home", free_port(), 0, true};
    do instance.api_port = free_port();
    while (instance.api_port == instance.frontend_port);
    std::vector<std::unique_ptr<Listening>> held;
    for (const auto& w : c.listening) {
      held.push_back(std::make_unique<Listening>(w.address, w.frontend ? instance.frontend_port : instance.api_port,
                                                 w.uid, w.v6only));
      ASSERT_TRUE(held.back()->ok()) << c.name << ": " << w.address;
    }
    auto checked = ls::verify_listeners(instance);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().starts_with(
        c.refusal + std::to_string(c.about_api ? instance.api_port : instance.frontend_port)))
        << c.name << ": " << checked.error();
  }
}

}  // namespace
