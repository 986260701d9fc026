#pragma once
// What a page command's implementation sees of the command surface: the caller, the arguments
// read and checked, the services of the application, and its one reply. The surface itself (the
// table of commands and the dispatch) is src/commands.hpp, above every subsystem; this part
// sits in the shell so that the subsystems' command implementations need nothing above them.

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
class ConnectAttempt;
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

// Arguments are free-form maps; answers keep the key order their writers give them.
using Json = platform::json::Value;
using Answer = platform::json::Ordered;

// Who called: the calling webview and the window that holds it.
struct Caller {
  std::string window;
  std::string webview;
  // Whether the webview is its window's own webview; a child webview added to a window
  // cannot supply the calling window.
  bool window_webview = true;
};

// Exactly one reply per invocation: success with a JSON value, or failure with a JSON value
// (the surface's failures are always a JSON string holding a sentence). Records go in as their
// writers make them (ordered), and reach the page in that order.
struct Reply {
  bool ok = true;
  Answer value;
  // The command answers later through the call's responder (a desktop service it waits for).
  bool deferred = false;
  static Reply success(Answer value = nullptr) { return Reply{true, std::move(value)}; }
  static Reply failure(std::string sentence) { return Reply{false, Answer(std::move(sentence))}; }
  static Reply later() { return Reply{true, Answer(), true}; }
};
using Responder = std::function<void(Reply)>;
// What a command's arrival step left for its run (see `Command::arrival`): the window's Connect,
// counted from where its page asked; none for the other commands.
using Arrived = std::shared_ptr<const console::ConnectAttempt>;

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
  // Asks the person to grant something (a warning with the granting label and "Cancel", the refusal
  // the default); unset: the native dialog.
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
  Arrived arrived = {};
};

// The screenshot-to-chat step, started in the background; on this platform it only has the
// companion say that screenshots are not wired up here. From any thread.
void screenshot_to_chat(Services& services);

}  // namespace orvane_desktop::commands
