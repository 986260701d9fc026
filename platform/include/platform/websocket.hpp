#pragma once
// A WebSocket client over TCP or TLS (the HTTP client's trust: peer certificate and host name
// verified against the system's trust store). Text messages out, every kind of message in, the
// close code read from the peer's close frame. Beast stays in platform/src/websocket.cpp.
//
// A dead peer is noticed without a failed write: the TCP connection probes an idle peer
// (keepalive after 30 s, every 10 s, 3 probes) and gives up on data left unacknowledged for
// 60 s, so a read ends with an error instead of waiting forever.
//
// One socket belongs to one task: at most one read and one write may be outstanding at a time,
// both awaited from that task's worker (the tasks that `both`/`first_of` start inside it share
// it). A socket is served best by the task that connected it: its reads and writes then complete
// on that task's own thread. Cancelling an awaited read or write closes the connection: the
// socket is then spent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"

namespace platform::websocket {

struct Request {
  url::Url url;  // ws or wss
  // Handshake headers of the caller's own, beside the standard ones (host, upgrade, connection,
  // version and key). Names must be tokens and values free of CR, LF and NUL.
  std::vector<std::pair<std::string, std::string>> headers;
  // The largest message read; a longer one fails the read. 0: the client's own default.
  std::size_t max_message = 0;
};

struct Message {
  enum class Kind { text, binary, close, ended };
  Kind kind = Kind::text;
  std::string data;                     // text and binary messages
  std::optional<std::uint16_t> code;    // close: the peer's close code, none when it sent none
};

class Socket {
 public:
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();

  // Resolves, connects, wraps wss in TLS and performs the handshake. The failure is one sentence
  // that names the host and never a header value.
  static async::Task<Result<Socket>> connect(Request request);

  // The next message: text or binary, the peer's close (after the closing handshake), or the
  // stream's end without a close frame. Other failures are the client's description.
  async::Task<Result<Message>> read();
  // Sends one text message and waits until it is written.
  async::Task<Status> write_text(std::string text);

  // The connection's descriptor, for inspection only.
  int descriptor() const;

  struct Impl;

 private:
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::websocket
