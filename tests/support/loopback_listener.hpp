#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the loopback servers of
// the tests and benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// `backlog` is listen()'s; fd stays -1 when the socket could not be made.
inline LoopbackListener listen_on_loopback(int backlog = 16) {
  LoopbackListener out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.port = ntohs(a.sin_port);
  return out;
}

}  // namespace test_support
