#pragma once
// A stand-in for a browser's DevTools page target on loopback, on a thread of its own: it accepts
// WebSocket connections on any path, keeps every text frame the client sent until the test takes
// it, and sends or drops on the test's word. For the protocol cases a real browser will not
// produce on demand (late and malformed replies, odd ids).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace test_support {

class DevtoolsPeer {
 public:
  DevtoolsPeer();
  ~DevtoolsPeer();
  DevtoolsPeer(const DevtoolsPeer&) = delete;
  DevtoolsPeer& operator=(const DevtoolsPeer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:P/devtools/page/fake".
  std::string address() const;

  // The next text frame the client sent on the current connection, within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  // One text frame to the client.
  void send(std::string text);
  // The connection ends without a close frame.
  void drop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
