// Approved local services: what an address must be, the confirmation, and the stored list.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/device/local_services.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace ls = orvane_desktop::local_services;
using ls::Kind;
using ls::Service;

namespace {

Service model(std::string endpoint, std::string id = "ollama") {
  return Service{std::move(id), "Ollama", Kind::Model, std::move(endpoint), "my-model"};
}

TEST(LocalServices, AddressesMustBeLoopbackHttp) {
  const std::string scheme = "Use an HTTP address without credentials, query or fragment.";
  const std::string loopback = "Local services must listen on 127.0.0.1, localhost or [::1].";
  struct Case {
    const char* endpoint;
    std::string answer;  // the stored endpoint, or the rejection
  } cases[] = {
      {"http://LOCALHOST:11434/v1/", "http://127.0.0.1:11434/v1"},
      {"HTTP://[0:0::1]:8000", "http://[::1]:8000"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.1:9000", "http://127.0.0.1:9000"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"127.0.0.1:8080", "Enter a loopback HTTP address."},
      {"localhost:8080", scheme},
      {"ftp://127.0.0.1", scheme},
      {"http://user@127.0.0.1", scheme},
      {"http://127.0.0.1:8080/?", scheme},
      {"http://127.0.0.1/#", scheme},
      {"http://127.0.0.2", loopback},
      {"http://0.0.0.0:8000", loopback},
      {"http://[::ffff:127.0.0.1]", loopback},
      {"http://192.168.1.5", loopback},
  };
  for (const auto& c : cases) {
    auto r = ls::checked(model(c.endpoint));
    EXPECT_EQ(r ? r->endpoint : r.error(), c.answer) << c.endpoint;
  }
}

TEST(LocalServices, IdNameAndModelRules) {
  const std::string id_rule = "Use up to 48 letters, digits or underscores for the service ID.";
  const std::string name_rule = "Give this service a name (up to 120 characters).";
  const std::string model_rule = "Name the model installed in this service.";
  auto with = [](auto change) {
    Service s = model("http://127.0.0.1:11434");
    change(s);
    auto r = ls::checked(s);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(with([](Service& s) { s.id = ""; }), id_rule);
  EXPECT_EQ(with([](Service& s) { s.id = std::string(49, 'a'); }), id_rule);
  EXPECT_EQ(with([](Service& s) { s.id = "my-service"; }), id_rule);
  EXPECT_EQ(with([](Service& s) { s.id = "_"; }), "ok");
  EXPECT_EQ(with([](Service& s) { s.name = "   "; }), name_rule);
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "ý";
  EXPECT_EQ(with([&](Service& s) { s.name = wide; }), "ok");
  EXPECT_EQ(with([&](Service& s) { s.name = wide + "ý"; }), name_rule);
  EXPECT_EQ(with([](Service& s) { s.kind = Kind::Mcp; }), "An MCP service has no model name.");
  EXPECT_EQ(with([](Service& s) { s.kind = Kind::Mcp, s.model.reset(); }), "ok");
  EXPECT_EQ(with([](Service& s) { s.model.reset(); }), model_rule);
  EXPECT_EQ(with([](Service& s) { s.model = " "; }), model_rule);
  EXPECT_EQ(with([](Service& s) { s.model = std::string(201, 'm'); }), model_rule);
}

platform::Result<std::vector<Service>> save(TempHome& home, const Service& s, bool connect,
                                            std::string* asked = nullptr) {
  std::optional<platform::Result<std::vector<Service>>> out;
  ls::save(
      home.paths, s,
      [&](const std::string& title, const std::string& message, std::function<void(bool)> answer) {
        if (asked) *asked = title + "|" + message;
        answer(connect);
      },
      [&](platform::Result<std::vector<Service>> r) { out = std::move(r); });
  return out ? *out : platform::fail("no answer");
}

TEST(LocalServices, SavingAsksThenReplacesAtTheEnd) {
  TempHome home;
  std::string asked;
  ASSERT_TRUE(save(home, model("http://localhost:11434/v1/", "a"), true, &asked));
  EXPECT_EQ(asked,
            "Connect a local service?|Allow your agents to use Ollama at http://127.0.0.1:11434/v1 on this computer?"
            "\n\nRequests can send conversation content to this service. An MCP server can act with your local "
            "account's permissions.");
  ASSERT_TRUE(save(home, model("http://127.0.0.1:2000", "b"), true));
  auto again = save(home, model("http://127.0.0.1:3000", "a"), true);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].id, "b");
  EXPECT_EQ((*again)[1].endpoint, "http://127.0.0.1:3000");

  auto before = orvane_desktop::settings::current(home.paths);
  EXPECT_EQ(save(home, model("http://127.0.0.1:4000", "c"), false).error(), "Connection cancelled.");
  EXPECT_EQ(orvane_desktop::settings::current(home.paths), before);
  asked.clear();
  EXPECT_EQ(save(home, model("http://10.0.0.1", "c"), true, &asked).error(),
            "Local services must listen on 127.0.0.1, localhost or [::1].");
  EXPECT_TRUE(asked.empty()) << "no question for a refused address";
}

TEST(LocalServices, RemovingDropsEveryEntryWithTheId) {
  TempHome home;
  orvane_desktop::settings::Settings s;
  s.local_services = {model("http://127.0.0.1:1", "a"), model("http://127.0.0.1:2", "b"), model("http://127.0.0.1:3", "a")};
  ASSERT_TRUE(orvane_desktop::settings::save(home.paths, s));
  auto left = ls::remove(home.paths, "a");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, "b");
  std::filesystem::remove(home.settings_file());
  auto none = ls::remove(home.paths, "zzz");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(std::filesystem::exists(home.settings_file())) << "the store writes the file in every case";
}

}  // namespace
