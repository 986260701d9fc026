// The registry of local instances: its file, its checks, the legacy installation, port choice
// and which instance the saved server is.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "src/local_stack/local_instances.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace li = orvane_desktop::local_instances;
using li::Instance;

namespace {

Instance at(std::string id, std::uint16_t frontend, std::uint16_t api, std::string name = "Home") {
  return Instance{std::move(id), std::move(name), frontend, api, false};
}

const char* const kA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const char* const kB = "9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c";

void write_registry(const TempHome& home, const std::string& text) {
  std::filesystem::create_directories(home.config());
  std::ofstream(home.config() / "local-instances.json") << text;
}

TEST(LocalInstances, ValidationRules) {
  struct Case {
    std::vector<Instance> list;
    std::string error;  // empty: valid
  } cases[] = {
      {{}, ""},
      {{at(kA, 3000, 8000), at(kB, 3001, 8001)}, ""},
      {{at("legacy", 3000, 8000)}, ""},
      {{at("3F2504E0-4F89-41D3-9A0C-0305E82C3301", 3000, 8000)}, ""},
      {{at("nope", 3000, 8000)}, "Invalid local instance id."},
      {{at(kA, 3000, 8000), at(kA, 3001, 8001)}, "Invalid or duplicate local instance."},
      {{at(kA, 3000, 8000, "   ")}, "Invalid or duplicate local instance."},
      {{at(kA, 3000, 8000, "a\tb")}, "Invalid or duplicate local instance."},
      {{at(kA, 3000, 8000, "x\u0085y")}, "Invalid or duplicate local instance."},
      {{at(kA, 3000, 8000, std::string(81, 'n'))}, "Invalid or duplicate local instance."},
      {{at(kA, 1023, 8000)}, "Local instances have invalid or overlapping ports."},
      {{at(kA, 3000, 3000)}, "Local instances have invalid or overlapping ports."},
      {{at(kA, 3000, 8000), at(kB, 3001, 3000)}, "Local instances have invalid or overlapping ports."},
  };
  for (const auto& c : cases) {
    auto s = li::validate(c.list);
    EXPECT_EQ(s ? "" : s.error(), c.error) << (c.list.empty() ? "empty" : c.list.back().name);
  }
  std::string eighty;
  for (int i = 0; i < 40; ++i) eighty += "ẞx";
  EXPECT_TRUE(li::validate({at(kA, 3000, 8000, eighty)}));
}

TEST(LocalInstances, FileRoundTripAndReaderFaults) {
  TempHome home;
  std::vector<Instance> list{at(kA, 3000, 8000), at(kB, 3001, 8001, "Work")};
  list[1].installed = true;
  ASSERT_TRUE(li::save(home.paths, list));
  EXPECT_EQ(li::load(home.paths).value(), list);
  EXPECT_FALSE(std::filesystem::exists(home.config() / "local-instances.json.tmp"));
  auto text = li::write({list[0]});
  EXPECT_EQ(text, "[\n  {\n    \"id\": \"" + std::string(kA) +
                      "\",\n    \"name\": \"Home\",\n    \"frontend_port\": 3000,\n    \"api_port\": 8000,\n"
                      "    \"installed\": false\n  }\n]");

  write_registry(home, R"([{"id": "legacy", "name": "x", "frontend_port": 3000, "api_port": 8000}])");
  auto missing = li::load(home.paths);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Cannot read local instance registry: missing field `installed`"))
      << missing.error();
  write_registry(home, R"([7])");
  EXPECT_NE(li::load(home.paths).error().find("expected struct Instance"), std::string::npos);
  write_registry(home, R"([{"id": "legacy", "name": "x", "frontend_port": 3000, "api_port": 8000,
                           "installed": true, "colour": "red"}])");
  EXPECT_TRUE(li::load(home.paths));
}

TEST(LocalInstances, LegacyInstallationIsAddedInMemory) {
  TempHome home;
  write_registry(home, "[]");
  EXPECT_TRUE(li::load(home.paths).value().empty());
  auto data = *home.paths.data_dir();
  std::filesystem::create_directories(data / "local-stack");
  std::ofstream(data / "local-stack" / "docker-compose.yml") << "services: {}\n";
  auto loaded = li::load(home.paths).value();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], li::legacy());
  EXPECT_EQ(loaded[0].url().href(), "http://127.0.0.1:3000/") << "by the address its ports are published on";
  EXPECT_EQ(loaded[0].project(), "orvane-local");
  EXPECT_EQ(loaded[0].dir(home.paths).value(), data / "local-stack");
  EXPECT_EQ(at(kA, 3002, 8002).dir(home.paths).value(), data / "local-stacks" / kA);
}

TEST(LocalInstances, AllocationSkipsRegisteredAndTakenPorts) {
  // Candidate pairs that something else holds are passed over.
  auto hold = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<Instance> registered{at(kA, 3000, 8000), at(kB, 3001, 8001)};
  auto first = li::allocate(registered, "  Team  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_GE(first->frontend_port, 3002);
  EXPECT_EQ(first->api_port, first->frontend_port + 5000);
  EXPECT_EQ(first->name, "Team");
  EXPECT_FALSE(first->installed);
  EXPECT_TRUE(li::validate({*first}));
  int held = hold(first->api_port);
  ASSERT_GE(held, 0);
  auto second = li::allocate(registered, "Team");
  ::close(held);
  ASSERT_TRUE(second);
  EXPECT_GT(second->frontend_port, first->frontend_port);
  EXPECT_EQ(li::allocate(registered, " ").error(), "Invalid or duplicate local instance.");
}

TEST(LocalInstances, SelectedByTheServersOrigin) {
  std::vector<Instance> list{li::legacy(), at(kA, 3002, 8002)};
  auto pick = [&](const char* address) -> std::string {
    auto found = li::select(list, platform::url::parse(address));
    return found ? found->id : "none";
  };
  EXPECT_EQ(pick("http://127.0.0.1:3002/any/path"), kA);
  EXPECT_EQ(pick("https://127.0.0.1:3002/"), "none");
  EXPECT_EQ(pick("http://127.0.0.1:3000/"), "legacy");
  EXPECT_EQ(pick("http://localhost:3000/"), "legacy") << "as earlier builds stored it";
  EXPECT_EQ(pick("http://localhost:3002/"), kA);
  EXPECT_EQ(pick("http://[::1]:3000/"), "none");

  TempHome home;
  ASSERT_TRUE(li::save(home.paths, {at(kA, 3002, 8002)}));
  EXPECT_EQ(li::selected(home.paths).value(), std::nullopt);
  orvane_desktop::settings::Settings s;
  s.server_url = platform::url::parse("http://127.0.0.1:3002/");
  ASSERT_TRUE(orvane_desktop::settings::save(home.paths, s));
  EXPECT_EQ(li::selected(home.paths).value()->id, kA);
  EXPECT_EQ(li::find(home.paths, "3F2504E0-4F89-41D3-9A0C-0305E82C3301").error(),
            "This local instance no longer exists.");
}

}  // namespace
