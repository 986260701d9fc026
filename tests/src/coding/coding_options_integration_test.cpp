// The settings probe: one JSON-RPC request over in-memory streams (framing, matching, limits),
// the assembly and limits of the answer, and the whole probe against the fake adapter run from
// a fake private runtime for both agents.

#include <gtest/gtest.h>

#include <deque>

#include "platform/async.hpp"
#include "src/coding/coding_options.hpp"
#include "src/coding/coding_runtime.hpp"
#include "support/fake_coding_runtime.hpp"
#include "support/temp_home.hpp"

namespace co = orvane_desktop::coding_options;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::async::Task;

namespace {

const fs::path kSupport = fs::path(ORVANE_SOURCE_DIR) / "tests/support";

struct Sink final : co::Writer {
  std::string written;
  bool fail = false;
  Task<platform::Status> write_all(std::string_view bytes) override {
    if (fail) co_return platform::fail("broken pipe");
    written.append(bytes);
    co_return platform::ok();
  }
};

// Hands out the text in pieces of at most `piece` bytes.
struct Source final : co::Reader {
  std::string text;
  std::size_t at = 0, piece = 3000;
  Task<platform::Result<std::size_t>> read_some(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece, text.size() - at});
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    co_return n;
  }
};

platform::Result<Json> ask(const std::string& replies, std::uint64_t id = 1) {
  Sink sink;
  Source source;
  source.text = replies;
  co::BufferedReader reader(source);
  return platform::async::block_on(co::request(sink, reader, id, "m", Json::object()));
}

TEST(CodingOptionsRequest, WritesOneSortedCompactLine) {
  Json params;
  params["zeta"] = 1;
  params["alpha"] = {{"y", "é\n"}, {"b", true}};
  EXPECT_EQ(co::request_line(7, "session/new", params),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"session/new\",\"params\":{\"alpha\":{\"b\":true,\"y\":\"é\\n\"},\"zeta\":1}}\n");
}

TEST(CodingOptionsRequest, MatchesTheReplyAndReportsEveryFault) {
  struct Case {
    const char* what;
    std::string replies;
    std::string error;  // empty: success
    Json result = Json();
  };
  std::string skipped;
  for (int i = 0; i < 255; ++i) skipped += R"({"method":"note"})" "\n";
  std::string too_many = skipped + R"({"method":"note"})" "\n" R"({"id":1,"result":1})" "\n";
  const std::string exact = std::string(R"({"id":1,"result":")") + std::string(co::kLineBytes - 21, 'x') + "\"}\n";
  const std::string over = std::string(R"({"id":1,"result":")") + std::string(co::kLineBytes - 20, 'x') + "\"}\n";
  ASSERT_EQ(exact.size(), co::kLineBytes);
  std::vector<Case> cases = {
      {"a plain reply", "{\"id\":1,\"result\":{\"a\":1}}\n", "", Json{{"a", 1}}},
      {"a null result", "{\"id\":1,\"result\":null}\n", "", Json()},
      {"a last line without a feed", "{\"id\":1,\"result\":2}", "", 2},
      {"other ids and forms skipped", "{\"id\":\"1\",\"result\":0}\n{\"id\":1.5}\n{\"id\":2,\"result\":0}\n[1]\n{\"id\":1,\"result\":3}\n", "", 3},
      {"255 skipped lines", skipped + "{\"id\":1,\"result\":4}\n", "", 4},
      {"256 skipped lines", too_many, "The coding agent sent too many messages while checking its settings."},
      {"an error reply", "{\"id\":1,\"error\":null,\"result\":1}\n",
       "The coding agent could not provide settings. Check its sign-in in Settings and refresh."},
      {"no result", "{\"id\":1}\n", "The coding agent returned no settings."},
      {"a log line", "starting up\n{\"id\":1,\"result\":1}\n", "The coding agent returned unreadable settings."},
      {"an empty line", "\n", "The coding agent returned unreadable settings."},
      {"the end before the reply", "", "The coding agent did not return bounded settings."},
      {"a permission request", "{\"id\":1,\"method\":\"session/request_permission\"}\n",
       "The settings check unexpectedly requested tool access and was stopped."},
      {"a line of exactly the limit", exact, "", std::string(co::kLineBytes - 21, 'x')},
      {"a line over the limit", over, "The coding agent did not return bounded settings."},
  };
  for (const auto& c : cases) {
    auto got = ask(c.replies);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, c.result) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
  Sink broken;
  broken.fail = true;
  Source empty;
  co::BufferedReader reader(empty);
  EXPECT_EQ(platform::async::block_on(co::request(broken, reader, 1, "m", Json::object())).error(),
            "The coding agent stopped before returning its settings.");
}

TEST(CodingOptionsRequest, WhatFollowsAReplyStaysForTheNextRequest) {
  Sink sink;
  Source source;
  source.text = "{\"id\":1,\"result\":1}\n{\"method\":\"note\"}\n{\"id\":2,\"result\":2}\n";
  source.piece = 8192;
  co::BufferedReader reader(source);
  EXPECT_EQ(*platform::async::block_on(co::request(sink, reader, 1, "a", Json::object())), 1);
  EXPECT_EQ(*platform::async::block_on(co::request(sink, reader, 2, "b", Json::object())), 2);
}

Json codex_model(const std::string& id, bool is_default, std::vector<std::string> efforts, const std::string& fallback) {
  Json list = Json::array();
  for (const auto& e : efforts) list.push_back({{"reasoningEffort", e}});
  return {{"model", id}, {"displayName", id + " name"}, {"defaultReasoningEffort", fallback}, {"isDefault", is_default},
          {"supportedReasoningEfforts", list}};
}

TEST(CodingOptionsAssembly, CodexAndClaudeCodeAnswers) {
  Json models{{"data", {codex_model("a", false, {"low"}, "low"), codex_model("b", true, {"medium", "high"}, "high")}}};
  auto chosen = co::codex_options(models, Json{{"config", Json::object()}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->to_json().dump(),
            R"({"models":[{"value":"a","name":"a name","efforts":[{"value":"low","name":"low"}]},{"value":"b","name":"b name","efforts":[{"value":"medium","name":"medium"},{"value":"high","name":"high"}]}],"current_model":"b","current_effort":"high"})");
  auto configured = co::codex_options(models, Json{{"config", {{"model", "unlisted"}}}});
  EXPECT_EQ(configured->current_model, "unlisted");
  EXPECT_EQ(configured->current_effort, std::nullopt);
  Json no_default{{"data", {codex_model("a", false, {}, "low")}}};
  EXPECT_EQ(co::codex_options(no_default, Json())->current_model, std::nullopt);
  EXPECT_EQ(co::codex_options(Json(), Json()).error(), "Codex returned invalid model settings.");

  Json session{{"configOptions",
                {{{"category", "model"}, {"currentValue", "fast"},
                  {"options", {{{"value", "fast"}, {"name", "Fast"}}, {{"group", "g"}, {"options", {{{"value", "deep"}, {"name", "Deep"}}}}}}}},
                 {{"category", "thought_level"}, {"currentValue", "low"}, {"options", {{{"value", "low"}, {"name", "Low"}}}}}}}};
  auto claude = co::claude_options(session);
  ASSERT_TRUE(claude) << claude.error();
  ASSERT_EQ(claude->models.size(), 2u);
  EXPECT_EQ(claude->models[1].value, "deep");
  EXPECT_EQ(claude->models[1].efforts.size(), 1u);
  EXPECT_EQ(claude->current_effort, "low");
  const std::string unusable = "The coding agent did not provide usable model choices. Check its sign-in in Settings and refresh.";
  EXPECT_EQ(co::claude_options(Json()).error(), unusable);
  Json broken{{"configOptions", {{{"category", "model"}, {"options", 3}}}}};
  EXPECT_EQ(co::claude_options(broken).error(), "The coding agent returned invalid model settings.");
}

TEST(CodingOptionsAssembly, TheLimitsOfAnAnswer) {
  auto model = [](std::string value, std::string name, std::size_t efforts = 0) {
    co::Model m{std::move(value), std::move(name), {}};
    for (std::size_t i = 0; i < efforts; ++i) m.efforts.push_back({"e" + std::to_string(i), "E"});
    return m;
  };
  co::Options ok;
  for (int i = 0; i < 128; ++i) ok.models.push_back(model("m" + std::to_string(i), "Model " + std::to_string(i), 16));
  EXPECT_TRUE(co::validate(ok));
  auto over = ok;
  over.models.push_back(model("x", "x"));
  EXPECT_FALSE(co::validate(over));
  auto efforts = ok;
  efforts.models[0] = model("m", "M", 17);
  EXPECT_FALSE(co::validate(efforts));
  EXPECT_FALSE(co::validate(co::Options{{model("a b", "A")}, {}, {}}));
  EXPECT_TRUE(co::validate(co::Options{{model("a", "A b")}, {}, {}}));
  EXPECT_FALSE(co::validate(co::Options{{model("a", "A\tb")}, {}, {}}));
  EXPECT_FALSE(co::validate(co::Options{{model("a", "A")}, std::string(""), {}}));
  EXPECT_FALSE(co::validate(co::Options{}));
}

TEST(CodingOptionsProbe, AsksEachAgentAndLeavesNothingBehind) {
  TempHome home;
  test_support::fake_coding_runtime(home.root() / "data" / framework::kAppIdentifier, kSupport);
  auto claude = platform::async::block_on(co::local_agent_options(home.paths, co::AgentId::ClaudeCode));
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->to_json().dump(),
            R"({"models":[{"value":"fast","name":"Fast model","efforts":[{"value":"low","name":"Low"},{"value":"medium","name":"Medium"}]},{"value":"deep","name":"Deep model","efforts":[{"value":"low","name":"Low"},{"value":"medium","name":"Medium"}]}],"current_model":"fast","current_effort":"medium"})");
  auto codex = platform::async::block_on(co::local_agent_options(home.paths, co::AgentId::Codex));
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex->current_model, "gpt-deep");
  EXPECT_EQ(codex->current_effort, "high");
  const fs::path cache = home.root() / "cache" / framework::kAppIdentifier;
  std::size_t left = 0;
  if (fs::exists(cache))
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(cache)) ++left;
  EXPECT_EQ(left, 0u);
}

}  // namespace
