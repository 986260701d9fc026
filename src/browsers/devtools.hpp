#pragma once
// One DevTools protocol connection to a local browser's page target: commands one at a time and
// their replies, and the one-way quit request. Agents get nothing else of the browser: no events,
// no other target.
//
// The socket belongs to a task of the connection's own that reads every frame and writes what
// commands hand it, so a command given up by its caller (a time limit, a cancelled call) leaves
// the socket whole and its late reply is simply skipped.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace platform::websocket {
class Socket;
}

namespace orvane_desktop::local_browser {

inline constexpr std::string_view kQuitMessage = R"({"id":0,"method":"Browser.close"})";

class CdpConnection {
 public:
  // Takes over an open socket to the page target; the first command carries id 1.
  static std::shared_ptr<CdpConnection> over(platform::websocket::Socket socket);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends {"id","method","params"} once it is this caller's turn and answers the reply's
  // "result" object, or a sentence. Giving up the wait (cancelling the task) gives up the turn.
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
