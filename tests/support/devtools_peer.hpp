#pragma once
// A stand-in for a browser's end of the DevTools pipe, on threads of its own: it keeps every
// message the client sent until the test takes it, and sends or hangs up on the test's word. For
// the protocol cases a real browser will not produce on demand (late, split and malformed
// replies, odd ids, oversized messages).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace test_support {

class DevtoolsPeer {
 public:
  DevtoolsPeer();
  ~DevtoolsPeer();
  DevtoolsPeer(const DevtoolsPeer&) = delete;
  DevtoolsPeer& operator=(const DevtoolsPeer&) = delete;

  // The client's ends, once each: the one it writes commands into and the one it reads from.
  platform::process::Pipe commands();
  platform::process::Pipe answers();

  // The next message the client sent (its NUL taken off), within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  // One message to the client, its NUL added.
  void send(std::string text);
  // Bytes to the client as they stand (a message in pieces, or without its end).
  void send_bytes(std::string bytes);
  // The browser's ends close: the client reads the end of the stream.
  void drop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
