#pragma once
// The command surface: the one table of the application's page commands (name, parameters,
// thread), the reader of their arguments, and the dispatch of one invocation.
//
// The page bridge hands every call of an application command to `handle` after the permission
// check.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/bridge.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "src/shell/command_call.hpp"

namespace orvane_desktop::commands {

// Where a command runs: at once on the main thread, or as a task on the runtime. A task `in_turn`
// saves the settings or a consent store: those run one at a time in the order they came, as they
// did on the main thread, so that a later change never lands under an earlier one.
enum class Mode { main, task, in_turn };

// Parameters supplied by the surface, never read from the payload.
enum class Injected { app, window, webview, startup_notice };

// Reads one argument value (never called for a missing key; called for null on a required one,
// so that the reader's own words describe the mismatch). Gives the value as the command uses it.
using Reader = platform::Result<Json> (*)(const platform::json::Node&);

struct Param {
  std::string_view key;  // the camelCase key in the payload
  Reader read;
  bool optional = false;  // a missing key or null means none
};

// What the page sent: a JSON value, or raw bytes.
struct Payload {
  Json json;
  bool bytes = false;
  static Payload of(Json value) { return Payload{std::move(value), false}; }
  static Payload raw() { return Payload{Json(), true}; }
};

struct Invocation {
  std::string command;
  Payload payload;
  Caller caller;
  Responder respond;
};

using Implementation = Reply (*)(Call&);
// Runs where the invocation arrives (the main thread), in the order the page's calls came, before
// a task is handed off; what it gives reaches the run as `Call::arrived`. For work that counts
// from the moment the page asked: a later call of the page then always finds it.
using Arrival = Arrived (*)(Services&, const Caller&);

struct Command {
  std::string_view name;
  Mode mode;
  std::vector<Injected> injected;  // in order, before the page arguments
  std::vector<Param> params;       // page arguments, in order
  Implementation run;
  Arrival arrival = nullptr;
};

// The 75 commands, in byte order of their names.
const std::vector<Command>& table();
// Exact, case-sensitive match of the whole name.
const Command* find(std::string_view name);

inline constexpr std::string_view kNotWebviewWindow = "current webview is not a WebviewWindow";
std::string invalid_args(std::string_view key, std::string_view name, std::string_view reason);
std::string not_found(std::string_view name);

// Reads the parameters in order (injected first) and stops at the first that fails, giving
// that parameter's rejection text.
platform::Result<Args> read_args(const Command& command, const Payload& payload,
                                 const Caller& caller);

// Reads the arguments and runs the command on the calling thread; gives its reply.
// With a responder a command may answer later (the reply is then `deferred`).
Reply run(Services& services, const Command& command, const Payload& payload,
          const Caller& caller, Responder respond = {}, Arrived arrived = {});

// True for the 75 names: the invocation is then answered, at once (main) or from a task.
// False for any other name: nothing is answered and the bridge rejects with `not_found`.
bool handle(Services& services, Invocation invocation);

// The page bridge's handler of application commands: each call goes to `handle`, and each reply
// to the page as the command wrote it.
framework::InvokeHandler invoke_handler(std::shared_ptr<Services> services);

}  // namespace orvane_desktop::commands
