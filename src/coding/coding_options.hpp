#pragma once
// The settings probe of a local coding agent: which models and reasoning efforts it offers and
// which are current, asked of the agent itself in a short JSON-RPC dialogue (one JSON object per
// line over the child's standard streams) in a private temporary folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/coding/agent_session_records.hpp"

namespace orvane_desktop::coding_runtime {
struct Runtime;
}

namespace orvane_desktop::coding_options {

using agent_session::AgentId;

inline constexpr std::size_t kLineBytes = 1048576;
inline constexpr std::size_t kLinesPerRequest = 256;

// ---- the line exchange ----

class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::async::Task<platform::Status> write_all(std::string_view bytes) = 0;
};
class Reader {
 public:
  virtual ~Reader() = default;
  // Some bytes; 0 at the end of the stream.
  virtual platform::async::Task<platform::Result<std::size_t>> read_some(std::span<char> buffer) = 0;
};

// A reader with an 8 KiB buffer, kept for a whole dialogue: what it read past one reply is the
// start of the next request's reading.
class BufferedReader {
 public:
  explicit BufferedReader(Reader& in) : in_(in), buffer_(8192) {}
  // Appends one line (its line feed kept) to `into`, taking at most `max` bytes; gives the count
  // (0 at the end of the stream).
  platform::async::Task<platform::Result<std::size_t>> read_line(std::string& into, std::size_t max);

 private:
  Reader& in_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, have_ = 0;
};

// The request line: {"id","jsonrpc":"2.0","method","params"}, keys in byte order, compact, "\n".
std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// One request and its reply's result (null included), or the sentence.
platform::async::Task<platform::Result<nlohmann::json>> request(Writer& out, BufferedReader& in, std::uint64_t id,
                                                                std::string method, nlohmann::json params);

// ---- the answer ----

struct Choice {
  std::string value;
  std::string name;
};
struct Model {
  std::string value;
  std::string name;
  std::vector<Choice> efforts;
};
struct Options {
  std::vector<Model> models;
  std::optional<std::string> current_model;
  std::optional<std::string> current_effort;
  platform::json::Ordered to_json() const;
};

platform::Result<Options> codex_options(const nlohmann::json& models, const nlohmann::json& config);
platform::Result<Options> claude_options(const nlohmann::json& session);
struct Choices {
  std::optional<std::string> current;
  std::vector<Choice> choices;
};
platform::Result<Choices> choices(const nlohmann::json& session, std::string_view category);
platform::Result<Options> validate(Options options);

// ---- the probe ----

// The dialogue with the agent's program started in `dir`, under its 45-second limit.
platform::async::Task<platform::Result<Options>> probe(std::filesystem::path dir, coding_runtime::Runtime runtime,
                                                       AgentId agent);
// The page command's body: the runtime prepared, the folder made and removed around the probe.
platform::async::Task<platform::Result<Options>> local_agent_options(framework::Paths paths, AgentId agent);

}  // namespace orvane_desktop::coding_options
