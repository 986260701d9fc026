#pragma once
// The command surface: the one table of the application's page commands (name, parameters,
// thread), the reader of their arguments, and the dispatch of one invocation.
//
// The page bridge hands every call of an application command to `handle` after the permission
// check. Rows whose feature has not landed answer one sentence saying so; each feature replaces
// its rows' `run` when it lands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace framework {
class App;
}
namespace shell_core {
class SignInProof;
}
namespace orvane_desktop::console {
class StartupNotice;
}
namespace orvane_desktop::device {
struct Device;
}
namespace orvane_desktop::context {
struct CapturedFiles;
}
namespace orvane_desktop::dropped {
struct Dropped;
}

namespace orvane_desktop::commands {

using Json = platform::json::Value;

// Where a command runs: at once on the main thread, or as a task on the runtime.
enum class Mode { main, task };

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

// Who called: the calling webview and the window that holds it.
struct Caller {
  std::string window;
  std::string webview;
  // Whether the webview is its window's own webview; a child webview added to a window
  // cannot supply the calling window.
  bool window_webview = true;
};

// Exactly one reply per invocation: success with a JSON value, or failure with a JSON value
// (the surface's failures are always a JSON string holding a sentence).
struct Reply {
  bool ok = true;
  Json value;
  // The command answers later through the call's responder (a desktop service it waits for).
  bool deferred = false;
  static Reply success(Json value = nullptr) { return Reply{true, std::move(value)}; }
  static Reply failure(std::string sentence) { return Reply{false, Json(std::move(sentence))}; }
  static Reply later() { return Reply{true, Json(), true}; }
};
using Responder = std::function<void(Reply)>;

struct Invocation {
  std::string command;
  Payload payload;
  Caller caller;
  Responder respond;
};

// The application and the state objects that the implemented commands use. Start-up fills it
// from the registered state and keeps it until the process ends.
struct Services {
  framework::App* app = nullptr;
  framework::Paths paths;  // where the settings file and the data folder are
  std::shared_ptr<console::StartupNotice> startup_notice;
  std::shared_ptr<device::Device> device;
  std::shared_ptr<context::CapturedFiles> captured_files;
  std::shared_ptr<dropped::Dropped> dropped;
  std::shared_ptr<shell_core::SignInProof> sign_in_proof;
  // Runs a task command's work on the asynchronous runtime; when unset the work runs at once on
  // the calling thread (tests).
  std::function<void(std::function<void()>)> spawn;
  // Runs blocking work on the runtime's blocking pool; when unset, on a thread of its own.
  std::function<void(std::function<void()>)> blocking;
  // Asks the person to confirm (a warning with the OK label and "Cancel"); unset: the native dialog.
  std::function<void(const std::string& title, const std::string& message, const std::string& ok_label,
                     std::function<void(bool)> answer)>
      confirm;
  // The native folder chooser; unset: the framework's.
  std::function<void(const std::string& title, std::function<void(std::optional<std::string>)> done)> choose_folder;
  // Sends "desktop:say" with a text to the companion window; unset while there is none.
  std::function<platform::Status(std::string_view)> say;
};

// The page arguments of one invocation, read and checked; none reads as null.
class Args {
 public:
  const Json& operator[](std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  bool boolean(std::string_view key) const;
  void set(std::string key, Json value);

 private:
  std::vector<std::pair<std::string, Json>> values_;
};

struct Call {
  Services& services;
  const Caller& caller;
  const Args& args;
  // Where a command that answers `Reply::later()` sends its one reply; unset when the caller
  // waits for the reply itself (then the command answers at once).
  Responder respond = {};
};

using Implementation = Reply (*)(Call&);

struct Command {
  std::string_view name;
  Mode mode;
  std::vector<Injected> injected;  // in order, before the page arguments
  std::vector<Param> params;       // page arguments, in order
  Implementation run = nullptr;    // null while the feature has not landed
  std::string_view missing;        // then this sentence is the answer
};

// The 74 commands, in byte order of their names.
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
          const Caller& caller, Responder respond = {});

// True for the 74 names: the invocation is then answered, at once (main) or from a task.
// False for any other name: nothing is answered and the bridge rejects with `not_found`.
bool handle(Services& services, Invocation invocation);

// The screenshot-to-chat step, started in the background; on this platform it only has the
// companion say that screenshots are not wired up here. From any thread.
void screenshot_to_chat(Services& services);

}  // namespace orvane_desktop::commands
