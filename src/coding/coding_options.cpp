// The settings probe: a JSON-RPC dialogue with the agent's own program in a private folder.

#include "src/coding/coding_options.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/coding/agent_session.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::coding_options {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace json = platform::json;
using async::Task;
using Json = nlohmann::json;
using platform::fail;
using platform::Result;

// ---- the line exchange ----

Task<Result<std::size_t>> BufferedReader::read_line(std::string& into, std::size_t max) {
  std::size_t taken = 0;
  while (taken < max) {
    if (at_ == have_) {
      auto read = co_await in_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
      if (!read) co_return fail(read.error());
      if (*read == 0) break;
      have_ = *read;
      at_ = 0;
    }
    const char* start = buffer_.data() + at_;
    const std::size_t look = std::min(have_ - at_, max - taken);
    if (const void* feed = std::memchr(start, '\n', look)) {
      const std::size_t n = static_cast<const char*>(feed) - start + 1;
      into.append(start, n);
      at_ += n;
      taken += n;
      break;
    }
    into.append(start, look);
    at_ += look;
    taken += look;
  }
  co_return taken;
}

std::string request_line(std::uint64_t id, std::string_view method, const Json& params) {
  Json line{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Task<Result<Json>> request(Writer& out, BufferedReader& in, std::uint64_t id, std::string method, Json params) {
  const std::string line = request_line(id, method, params);
  auto writing = out.write_all(line);
  auto written = co_await std::move(writing);
  if (!written) co_return fail("The coding agent stopped before returning its settings.");
  std::string buffer;
  for (std::size_t i = 0; i < kLinesPerRequest; ++i) {
    buffer.clear();
    auto reading = in.read_line(buffer, kLineBytes + 1);
    auto read = co_await std::move(reading);
    if (!read) co_return fail("Could not read the coding agent's settings.");
    if (*read == 0 || *read > kLineBytes) co_return fail("The coding agent did not return bounded settings.");
    auto value = json::parse_value(buffer);
    if (!value) co_return fail("The coding agent returned unreadable settings.");
    if (!value->is_object()) continue;
    auto m = value->find("method");
    if (m != value->end() && m->is_string() && *m == "session/request_permission")
      co_return fail("The settings check unexpectedly requested tool access and was stopped.");
    auto got = value->find("id");
    if (got == value->end() || !got->is_number_integer()) continue;
    if (got->is_number_unsigned() ? got->get<std::uint64_t>() != id
                                  : (got->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(got->get<std::int64_t>()) != id))
      continue;
    if (value->contains("error"))
      co_return fail("The coding agent could not provide settings. Check its sign-in in Settings and refresh.");
    if (auto result = value->find("result"); result != value->end()) co_return *result;
    co_return fail("The coding agent returned no settings.");
  }
  co_return fail("The coding agent sent too many messages while checking its settings.");
}

// ---- the answer ----

platform::json::Ordered Options::to_json() const {
  using O = platform::json::Ordered;
  O list = O::array();
  for (const auto& m : models) {
    O efforts = O::array();
    for (const auto& e : m.efforts) {
      O c = O::object();
      c["value"] = e.value;
      c["name"] = e.name;
      efforts.push_back(std::move(c));
    }
    O model = O::object();
    model["value"] = m.value;
    model["name"] = m.name;
    model["efforts"] = std::move(efforts);
    list.push_back(std::move(model));
  }
  O o = O::object();
  o["models"] = std::move(list);
  o["current_model"] = current_model ? O(*current_model) : O();
  o["current_effort"] = current_effort ? O(*current_effort) : O();
  return o;
}

namespace {

Result<std::string> text_of(const json::Record& rec, std::string_view field) {
  ORVANE_TRY(auto node, rec.require(field));
  return node.string();
}

Result<Choice> read_choice(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"value", "name"}, json::Unknown::skip, json::Positional::yes));
  Choice c;
  ORVANE_TRY(c.value, text_of(rec, "value"));
  ORVANE_TRY(c.name, text_of(rec, "name"));
  return c;
}

// A choice, else a group of choices.
Result<std::vector<Choice>> read_entry(const json::Node& node) {
  if (auto choice = read_choice(node)) return std::vector<Choice>{*choice};
  ORVANE_TRY(auto rec, node.record({"options"}, json::Unknown::skip, json::Positional::yes));
  ORVANE_TRY(auto options, rec.require("options"));
  ORVANE_TRY(auto items, options.array());
  std::vector<Choice> out;
  for (const auto& item : items) {
    ORVANE_TRY(auto c, read_choice(item));
    out.push_back(std::move(c));
  }
  return out;
}

struct CodexModel {
  std::string model, display, default_effort;
  bool is_default = false;
  std::vector<std::string> efforts;
};

Result<std::vector<CodexModel>> read_codex_models(const Json& value) {
  json::Node root(value);
  ORVANE_TRY(auto rec, root.record({"data"}, json::Unknown::skip, json::Positional::yes));
  ORVANE_TRY(auto data, rec.require("data"));
  ORVANE_TRY(auto items, data.array());
  std::vector<CodexModel> out;
  for (const auto& item : items) {
    ORVANE_TRY(auto m, item.record({"model", "displayName", "defaultReasoningEffort", "isDefault",
                                    "supportedReasoningEfforts"},
                                   json::Unknown::skip, json::Positional::yes));
    CodexModel model;
    ORVANE_TRY(model.model, text_of(m, "model"));
    ORVANE_TRY(model.display, text_of(m, "displayName"));
    ORVANE_TRY(model.default_effort, text_of(m, "defaultReasoningEffort"));
    ORVANE_TRY(auto flag, m.require("isDefault"));
    ORVANE_TRY(model.is_default, flag.boolean());
    ORVANE_TRY(auto efforts, m.require("supportedReasoningEfforts"));
    ORVANE_TRY(auto list, efforts.array());
    for (const auto& e : list) {
      ORVANE_TRY(auto er, e.record({"reasoningEffort"}, json::Unknown::skip, json::Positional::yes));
      ORVANE_TRY(auto effort, text_of(er, "reasoningEffort"));
      model.efforts.push_back(std::move(effort));
    }
    out.push_back(std::move(model));
  }
  return out;
}

bool identifier(const std::string& s) {
  if (s.empty() || s.size() > 256 || !platform::text::valid_utf8(s)) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = platform::text::next_scalar(s, i);
    if (platform::text::is_whitespace(c) || platform::text::is_control(c)) return false;
  }
  return true;
}

bool display(const std::string& s) {
  return !s.empty() && s.size() <= 256 && platform::text::valid_utf8(s) && !platform::text::has_control(s);
}

constexpr const char* kUnusable =
    "The coding agent did not provide usable model choices. Check its sign-in in Settings and refresh.";

}  // namespace

Result<Options> validate(Options options) {
  if (options.models.empty() || options.models.size() > 128) return fail(kUnusable);
  for (const auto& m : options.models) {
    if (!identifier(m.value) || !display(m.name) || m.efforts.size() > 16) return fail(kUnusable);
    for (const auto& e : m.efforts)
      if (!identifier(e.value) || !display(e.name)) return fail(kUnusable);
  }
  if (options.current_model && !identifier(*options.current_model)) return fail(kUnusable);
  if (options.current_effort && !identifier(*options.current_effort)) return fail(kUnusable);
  return options;
}

Result<Options> codex_options(const Json& models, const Json& config) {
  auto read = read_codex_models(models);
  if (!read) return fail("Codex returned invalid model settings.");
  const Json* cfg = nullptr;
  if (config.is_object()) {
    auto it = config.find("config");
    if (it != config.end() && it->is_object()) cfg = &*it;
  }
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (!cfg) return std::nullopt;
    auto it = cfg->find(key);
    if (it == cfg->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Options out;
  out.current_model = text_member("model");
  if (!out.current_model) {
    for (const auto& m : *read)
      if (m.is_default) {
        out.current_model = m.model;
        break;
      }
  }
  out.current_effort = text_member("model_reasoning_effort");
  if (!out.current_effort && out.current_model) {
    for (const auto& m : *read)
      if (m.model == *out.current_model) {
        out.current_effort = m.default_effort;
        break;
      }
  }
  for (const auto& m : *read) {
    Model model{m.model, m.display, {}};
    for (const auto& e : m.efforts) model.efforts.push_back(Choice{e, e});
    out.models.push_back(std::move(model));
  }
  return validate(std::move(out));
}

Result<Choices> choices(const Json& session, std::string_view category) {
  if (!session.is_object()) return Choices{};
  auto options = session.find("configOptions");
  if (options == session.end() || !options->is_array()) return Choices{};
  for (std::size_t i = 0; i < options->size(); ++i) {
    const Json& element = (*options)[i];
    if (!element.is_object()) continue;
    auto cat = element.find("category");
    if (cat == element.end() || !cat->is_string() || *cat != category) continue;
    auto read = [&]() -> Result<Choices> {
      json::Node node(element);
      ORVANE_TRY(auto rec, node.record({"currentValue", "options"}, json::Unknown::skip, json::Positional::yes));
      Choices out;
      ORVANE_TRY(auto current, text_of(rec, "currentValue"));
      out.current = std::move(current);
      ORVANE_TRY(auto list, rec.require("options"));
      ORVANE_TRY(auto entries, list.array());
      for (const auto& entry : entries) {
        ORVANE_TRY(auto items, read_entry(entry));
        for (auto& c : items) out.choices.push_back(std::move(c));
      }
      return out;
    }();
    if (!read) return fail("The coding agent returned invalid model settings.");
    return read;
  }
  return Choices{};
}

Result<Options> claude_options(const Json& session) {
  ORVANE_TRY(auto models, choices(session, "model"));
  ORVANE_TRY(auto efforts, choices(session, "thought_level"));
  Options out;
  for (const auto& m : models.choices) out.models.push_back(Model{m.value, m.name, efforts.choices});
  out.current_model = models.current;
  out.current_effort = efforts.current;
  return validate(std::move(out));
}

// ---- the probe ----

namespace {

class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(platform::process::Pipe& pipe) : pipe_(pipe) {}
  Task<platform::Status> write_all(std::string_view bytes) override {
    auto writing = pipe_.write_all(bytes);
    co_return co_await std::move(writing);
  }

 private:
  platform::process::Pipe& pipe_;
};

class PipeReader final : public Reader {
 public:
  explicit PipeReader(platform::process::Pipe& pipe) : pipe_(pipe) {}
  Task<Result<std::size_t>> read_some(std::span<char> buffer) override {
    auto reading = pipe_.read_some(buffer);
    co_return co_await std::move(reading);
  }

 private:
  platform::process::Pipe& pipe_;
};

Task<Result<Options>> dialogue(Writer& out, BufferedReader& in, const std::string& dir, AgentId agent) {
  if (agent == AgentId::ClaudeCode) {
    Json init{{"protocolVersion", 1},
              {"clientCapabilities", Json::object()},
              {"clientInfo", {{"name", "orvane-settings"}, {"version", "1"}}}};
    auto first = request(out, in, 1, "initialize", std::move(init));
    auto initialized = co_await std::move(first);
    if (!initialized) co_return fail(initialized.error());
    Json options{{"persistSession", false},
                 {"tools", Json::array()},
                 {"mcpServers", Json::object()},
                 {"settingSources", Json::array()},
                 {"plugins", Json::array()}};
    Json params{{"cwd", dir}, {"mcpServers", Json::array()}, {"_meta", {{"claudeCode", {{"options", options}}}}}};
    auto second = request(out, in, 2, "session/new", std::move(params));
    auto session = co_await std::move(second);
    if (!session) co_return fail(session.error());
    co_return claude_options(*session);
  }
  Json init{{"clientInfo", {{"name", "orvane-settings"}, {"version", "1"}}}, {"capabilities", {{"experimentalApi", true}}}};
  auto first = request(out, in, 1, "initialize", std::move(init));
  auto initialized = co_await std::move(first);
  if (!initialized) co_return fail(initialized.error());
  auto second = request(out, in, 2, "model/list", Json{{"limit", 100}, {"includeHidden", false}});
  auto models = co_await std::move(second);
  if (!models) co_return fail(models.error());
  auto third = request(out, in, 3, "config/read", Json{{"includeLayers", false}});
  auto config = co_await std::move(third);
  if (!config) co_return fail(config.error());
  co_return codex_options(*models, *config);
}

Task<void> dialogue_into(Writer& out, BufferedReader& in, const std::string& dir, AgentId agent,
                         std::optional<Result<Options>>& into) {
  auto talking = dialogue(out, in, dir, agent);
  into = co_await std::move(talking);
}

Task<void> wait_into(local_work::CommandTree& tree, bool& ended) {
  auto waiting = tree.wait();
  auto status = co_await std::move(waiting);
  ended = status.has_value();
}

}  // namespace

Task<Result<Options>> probe(fs::path dir, coding_runtime::Runtime runtime, AgentId agent) {
  if (!platform::text::valid_utf8(dir.native())) co_return fail("The settings directory is not a valid text path.");
  platform::process::Command command;
  if (agent == AgentId::ClaudeCode) {
    auto base = runtime.command();
    if (!base) co_return fail(base.error());
    command = std::move(*base);
    command.args.push_back(runtime.adapter(agent).native());
  } else {
    auto cli = runtime.cli(agent);
    if (!cli) co_return fail(cli.error());
    command.program = cli->program.native();
    command.args = cli->args;
    command.args.push_back("app-server");
  }
  command.cwd = dir.native();
  command.remove_env("CLAUDE_CODE_EXECUTABLE");
  command.remove_env("CODEX_PATH");
  command.in = platform::process::Stdio::pipe;
  command.out = platform::process::Stdio::pipe;
  command.err = platform::process::Stdio::null;
  agent_session::ignore_broken_pipes();
  auto tree = local_work::spawn_tree(std::move(command));
  if (!tree) co_return fail(tree.error().message);
  auto in = tree->take_stdin();
  if (!in) co_return fail("The coding agent provided no input pipe.");
  auto out = tree->take_stdout();
  if (!out) co_return fail("The coding agent provided no output pipe.");
  std::optional<Result<Options>> outcome;
  {
    PipeWriter writer(*in);
    PipeReader reader(*out);
    BufferedReader buffered(reader);
    auto talking = async::with_timeout(std::chrono::seconds(45), dialogue_into(writer, buffered, dir.native(), agent, outcome));
    const bool in_time = co_await std::move(talking);
    if (!in_time) outcome = fail("The coding agent took too long to return its settings.");
  }
  (void)tree->kill();
  bool ended = false;
  auto waiting = async::with_timeout(std::chrono::seconds(5), wait_into(*tree, ended));
  const bool closed = co_await std::move(waiting);
  if (!*outcome) co_return std::move(*outcome);
  if (!closed || !ended) co_return fail("The coding settings process could not be closed.");
  co_return std::move(*outcome);
}

Task<Result<Options>> local_agent_options(framework::Paths paths, AgentId agent) {
  auto preparing = coding_runtime::prepare(paths);
  auto runtime = co_await std::move(preparing);
  if (!runtime) co_return fail(runtime.error());
  auto cache = paths.cache_dir();
  if (!cache) co_return fail(cache.error());
  auto uuid = platform::codec::uuid_v4();
  if (!uuid) co_return fail(uuid.error());
  const fs::path dir = *cache / ("coding-options-" + uuid->to_string());
  auto making = async::blocking([dir]() -> platform::Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return fail(platform::files::os_error(errno));
    return platform::ok();
  });
  auto made = co_await std::move(making);
  if (!made) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    co_return fail(made.error());
  }
  auto probing = probe(dir, *runtime, agent);
  auto options = co_await std::move(probing);
  auto removing = async::blocking([dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return !ec;
  });
  const bool removed = co_await std::move(removing);
  if (!options) co_return options;
  if (!removed) co_return fail("Could not remove the temporary coding settings directory.");
  co_return options;
}

}  // namespace orvane_desktop::coding_options
