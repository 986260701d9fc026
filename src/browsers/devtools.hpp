#pragma once
// One DevTools protocol connection to a local browser over its debugging pipe: the browser reads
// commands on its descriptor 3 and writes replies and events on its descriptor 4, each message
// ended by a NUL byte. No socket exists, so no other process of this computer (nor a sandboxed
// command, which shares the network) can reach the browser.
//
// The agent's commands go one at a time to the page session the launch attached, and only
// through the method gate; the application's own browser-level commands (readiness, download
// denial, attaching) do not pass the gate and never come from an agent.
//
// The pipes belong to a task of the connection's own that reads every message and writes what
// commands hand it, so a command given up by its caller (a time limit, a cancelled call) leaves
// the transport whole and its late reply is simply skipped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace orvane_desktop::local_browser {

inline constexpr std::string_view kQuitMessage = R"({"id":0,"method":"Browser.close"})";
inline constexpr std::size_t kMaxMessage = 8 * 1024 * 1024;
inline constexpr std::string_view kTooLarge = "The local browser sent a message over 8 MiB.";

class CdpConnection {
 public:
  // Takes over our ends of the browser's pipes: `to_browser` feeds its descriptor 3,
  // `from_browser` drains its descriptor 4. The first command carries id 1.
  static std::shared_ptr<CdpConnection> over(platform::process::Pipe to_browser,
                                             platform::process::Pipe from_browser);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // The application's own command to the browser itself, outside the gate and any page session:
  // the reply's "result" object, or a sentence.
  platform::async::Task<platform::Result<nlohmann::json>> browser_command(std::string method,
                                                                          nlohmann::json params);
  // From now on the agent's commands go to this page session.
  void attach(std::string session);

  // Sends {"id","method","params","sessionId"} to the page session once it is this caller's turn
  // and answers the reply's "result" object, or a sentence. Giving up the wait (cancelling the
  // task) gives up the turn.
  platform::async::Task<platform::Result<nlohmann::json>> command(std::string method, nlohmann::json params);

  // Sends the quit message when it is this caller's turn; no reply is awaited, failures dropped.
  platform::async::Task<void> quit();

  struct Wire;

 private:
  struct Turn;
  explicit CdpConnection(std::shared_ptr<Wire> wire);
  // The exchange of one command while the caller holds the turn.
  platform::async::Task<platform::Result<nlohmann::json>> exchange(std::uint64_t id, std::string text);

  std::shared_ptr<Wire> wire_;
  std::shared_ptr<Turn> turn_;
};

}  // namespace orvane_desktop::local_browser
