#pragma once
// A loopback stand-in for the server's side of the device link, on a thread of its own: the
// HTTP routes (discovery, pairing preview and redeem, app registration, refresh, logout) and the
// device socket. It keeps one account with a pairing code and the current token pair, rotating
// the pair on every refresh as the real server does. Each route can be replaced per test; every
// request is recorded; every accepted socket is handed to the test as a Peer that reads the
// frames the app sent and sends, closes or drops on the test's word.
//
// With a certificate and key it speaks TLS (https and wss) on the same port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class DeviceServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // without the query
    std::string host;
    std::string authorization;
    std::string user_agent;
    std::string protocol;  // Sec-WebSocket-Protocol of a socket handshake
    std::string body;
  };
  // How an answer goes out: whole; not at all (the connection closes after the request); its
  // head and half its body, then the connection closes; its head at once and its body `delay`
  // later.
  enum class Sending { whole, nothing, cut, body_later };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // the answer (for body_later: its body) is sent this much later
    Sending sending = Sending::whole;
    bool held = false;  // goes out (after its delay) only once the test calls answer_held()
  };
  using Route = std::function<Answer(const Request&)>;

  struct Tokens {
    std::string access;
    std::string refresh;
  };

  // One accepted device socket. Frames are kept in arrival order until the test takes them.
  class Peer {
   public:
    virtual ~Peer() = default;
    // The next text frame the app sent, within `limit`.
    virtual std::optional<std::string> next(std::chrono::milliseconds limit) = 0;
    // The next frame whose text does not start as a ping does (pings come every period).
    std::optional<std::string> next_not_ping(std::chrono::milliseconds limit);
    virtual void send(std::string text) = 0;
    // A close frame with this code (the closing handshake follows).
    virtual void close(std::uint16_t code) = 0;
    // The TCP connection ends without a close frame.
    virtual void drop() = 0;
    // Waits until the app's side of the connection is gone.
    virtual bool gone(std::chrono::milliseconds limit) = 0;
    virtual std::string protocol() const = 0;

    // Sends `count` frames made by `frame(i)` and waits for as many replies (frames that are
    // neither hello nor ping), one at a time or all at once; gives the time it took. Runs on the
    // server's thread, so the figure holds no hand-over to the test's thread.
    virtual std::optional<std::chrono::nanoseconds> drive(int count, bool one_at_a_time,
                                                           std::function<std::string(int)> frame,
                                                           std::chrono::milliseconds limit) = 0;
  };

  struct Options {
    std::string address = "127.0.0.1";
    std::string certificate;  // PEM files; both empty: plain http and ws
    std::string key;
  };

  DeviceServer();
  explicit DeviceServer(Options options);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:P" (https with TLS).
  std::string origin() const;
  // The host name the addresses use (Options::address, or "localhost" when asked).
  void use_host_name(std::string name);

  // ---- the account ----
  void set_code(std::string code, std::string email = "ada@example.com");
  // A fresh session for the account (what the redeem hands out), made current.
  Tokens issue();
  Tokens current() const;
  // An access token with these claims (sub, sid, type "access").
  static std::string access_token(const std::string& user, const std::string& device, int serial = 0);
  static constexpr const char* kUser = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

  // ---- routes ----
  // Replaces the route for the method and path; null restores the built-in one.
  void route(const std::string& method, const std::string& path, Route handler);
  // What the built-in route answers (for a replacement that passes most requests on).
  Answer standard(const Request& request);
  // Socket handshakes answer this status instead of upgrading (0: upgrade again).
  void refuse_sockets(int status);
  // Lets the held answers go; answers held later go at once.
  void answer_held();

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(const std::string& path) const;
  bool wait_for(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const;

  // ---- sockets ----
  // The next socket accepted after the ones already handed out.
  std::shared_ptr<Peer> wait_peer(std::chrono::milliseconds limit);
  std::size_t sockets_accepted() const;
  // Closes the listening socket (connections already open stay), so that another program may
  // take the port; `listen_again` takes the same address and port back.
  void stop_listening();
  bool listen_again();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
