#pragma once
// One HTTP/1.1 exchange over TCP or TLS (peer certificate and host name verified against the
// system's trust store), within a time limit and with a cap on the answer's body. No redirects
// are followed: the caller decides, so that a request with credentials never leaves its origin.
// Cancelling the task that awaits an exchange (or a streamed answer's read) closes its connection
// at once; a cancellation never ends the time limit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"

namespace platform::http {

struct Request {
  std::string method = "GET";
  url::Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{20000};  // the whole exchange: resolving to the last byte
  std::size_t max_body = 16 * 1024 * 1024;
  // The body carries a secret (a token, a pairing code): redirects are followed as for
  // credentials in the headers, within the origin only.
  bool secret_body = false;
  // Asked before each request goes out, the first and every redirect followed, with its address:
  // a refusal is the exchange's failure (no_answer, `refused`) with the refusal's sentence, and
  // nothing is sent.
  std::function<async::Task<Status>(const url::Url&)> admit;
};

struct Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (names compare without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

// How an exchange failed, for callers that answer each case apart.
enum class Failure {
  no_answer,  // nothing came back: not sent, not found, refused, TLS, time limit before the head
  body,       // the head came, the body broke off or ran past the time limit
  too_large,  // the body would pass max_body
};
struct Error {
  Failure failure = Failure::no_answer;
  std::string message;
  unsigned status = 0;  // the answer's status, once its head came (0 for no_answer)
  bool timed_out = false;  // the time limit ran out (the server was there, only slow)
  bool refused = false;    // the request's `admit` refused its address: nothing was sent
};

// Method and header names must be tokens, header values free of CR, LF and NUL.
Status validate(const Request& request);

// One exchange, its failure told apart by stage; a request that fails `validate` is no_answer.
async::Task<std::expected<Response, Error>> exchange(Request request);

// Only http and https addresses. Failures are one sentence that names the host, never a header
// value or the body.
async::Task<Result<Response>> fetch(Request request);
// The same from a thread that may block (the blocking pool, a plain thread; never a worker).
Result<Response> fetch_blocking(Request request);

// fetch, following up to `limit` redirects (303, and 301/302 after a POST, become a GET without a
// body). A request that carries credentials (Authorization or Cookie, or a secret body) is never
// followed to another origin, and no request from https to http: the redirect itself is then the
// answer.
async::Task<Result<Response>> fetch_following(Request request, int limit = 10);
// The same with the failure told apart by stage, as `exchange` tells it.
async::Task<std::expected<Response, Error>> exchange_following(Request request, int limit = 10);

// An answer whose body is read piece by piece as it arrives, for downloads too large to hold.
class Streamed {
 public:
  Streamed(Streamed&&) noexcept;
  Streamed& operator=(Streamed&&) noexcept;
  ~Streamed();

  unsigned status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  // The next bytes of the body into `buffer`: their count, 0 at its end, or a sentence that names
  // the host (a body cut short of its announced length fails). Within the request's time limit.
  async::Task<Result<std::size_t>> read_some(std::span<char> buffer);
  // After a failed read: whether the server closed the connection before the body's end (rather
  // than the time running out or the connection breaking).
  bool cut_short() const;

  struct Impl;

 private:
  friend async::Task<Result<Streamed>> open(Request, std::chrono::milliseconds);
  explicit Streamed(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends the request and reads the answer's head, leaving the body to be read. Finding the server,
// connecting and the secure handshake must end within `connect_timeout`; `request.timeout` bounds
// the whole exchange, the body's last byte included. `request.max_body` does not apply (the caller
// counts). No redirect is followed.
async::Task<Result<Streamed>> open(Request request, std::chrono::milliseconds connect_timeout);

}  // namespace platform::http
