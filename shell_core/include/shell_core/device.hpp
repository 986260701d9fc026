#pragma once
// What travels on the device socket and where it goes: the server's frames, ours, the
// endpoint answer with its validated addresses, and the reconnect delay.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace shell_core::device {

// Free-form maps ("args", "value"): keys in byte order, a repeated key keeps its last value.
using Value = nlohmann::json;

// Arrays and objects of a frame nest at most this deep, the frame's own object being level 1.
inline constexpr std::size_t kFrameDepth = 127;

// A frame from the server.
struct ServerFrame {
  struct Call {
    std::string id;
    std::string op;
    Value args = Value::object();  // always an object
  };
  struct Cancel {
    std::string id;
  };
  std::variant<Call, Cancel> frame;

  // One whole text message. The failure is the reader's description (never shown to a person).
  static platform::Result<ServerFrame> read(std::string_view text);

  const Call* call() const { return std::get_if<Call>(&frame); }
  const Cancel* cancel() const { return std::get_if<Cancel>(&frame); }
};

// What this computer offers, announced in "hello".
struct Capabilities {
  std::vector<std::string> sandbox_modes;
  bool screen = false;
  bool routine_grants = false;
};

// The refusal a tool answers a call with; its code travels as the result frame's "kind".
struct Refusal {
  std::string message;
  std::string code;
};

// A frame from this computer.
struct AppFrame {
  struct Hello {
    std::string version;
    Capabilities capabilities;
  };
  struct Ping {};
  struct CallResult {
    std::string id;
    bool ok = false;
    Value value = Value::object();
    std::optional<std::string> error;  // left out of the frame when absent
    std::optional<std::string> kind;   // left out of the frame when absent
  };
  std::variant<Hello, Ping, CallResult> frame;

  // The result frame of a call that succeeded with `value` (an object).
  static AppFrame answer(std::string id, Value value);
  // The result frame of a refused call: "ok" false, "value" {}, "error" and "kind" from it.
  static AppFrame answer(std::string id, const Refusal& refusal);
  // Either outcome.
  static AppFrame answer(std::string id, std::expected<Value, Refusal> outcome);

  // Compact JSON, keys in the frame's order.
  std::string write() const;
  // The same, appended to `out` (the sender reuses one buffer).
  void write_to(std::string& out) const;
};

// The body of the server's discovery answer.
struct EndpointsAnswer {
  std::string api_url;
  std::string ws_url;

  // The whole body; other keys are ignored, a repeated key refuses the answer.
  static platform::Result<EndpointsAnswer> read(std::string_view body);
};

// The server's API and socket bases, checked: https and wss except on loopback hosts.
class Endpoints {
 public:
  static platform::Result<Endpoints> from_answer(const EndpointsAnswer& answer);
  // The server address with path "/api/public/endpoints", no query and no fragment.
  static platform::url::Url discovery_url(const platform::url::Url& server);

  // The socket base with path "/api/v1/ws/device" and no query.
  platform::url::Url device_socket() const;
  // The API base with its path replaced by `path` and no query.
  platform::url::Url api_route(std::string_view path) const;

  const platform::url::Url& api() const { return api_; }
  const platform::url::Url& socket() const { return socket_; }

 private:
  Endpoints(platform::url::Url api, platform::url::Url socket)
      : api_(std::move(api)), socket_(std::move(socket)) {}
  platform::url::Url api_;
  platform::url::Url socket_;
};

// The pause before reconnect attempt `attempt`: 2^min(attempt, 6) seconds, at most 60.
std::chrono::seconds backoff(std::uint32_t attempt);

}  // namespace shell_core::device
