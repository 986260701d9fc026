// A started local instance: waiting until it answers, and its session-cookie namespace.

#include <gtest/gtest.h>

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
  EXPECT_TRUE(ls::verify_instance_sessions(li::legacy())) << "no request for the legacy instance";
  li::Instance gone{kId, "Home", 1, 1, true};
  EXPECT_TRUE(ls::verify_instance_sessions(gone).error().starts_with("Cannot verify this local instance: "));
}

}  // namespace
