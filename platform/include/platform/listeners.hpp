#pragma once
// Who listens where: the kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6), which
// name the owning account of every listening socket of this network namespace.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform::listeners {

struct Listener {
  // The bound address as text: "127.0.0.1", "0.0.0.0", "::", "::1"; an IPv4-mapped IPv6
  // address is given as its IPv4 address.
  std::string address;
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  friend bool operator==(const Listener&, const Listener&) = default;
};

// The listening sockets of one table's text, its header line first; `v6` for the tcp6 table.
Result<std::vector<Listener>> read_table(std::string_view text, bool v6);

// Of those, the ones that take a connection to 127.0.0.1:`port`: bound to 127.0.0.1 or to the
// IPv4 wildcard and, only when there is none, bound to the IPv6 wildcard (which takes IPv4 too
// unless it is IPv6-only; the kernel binds no IPv4 socket to the port beside one that is not).
std::vector<Listener> taking_loopback(const std::vector<Listener>& listening, std::uint16_t port);

// The same, read from the system's tables now. A table that cannot be read is a failure; a
// system without IPv6 (no tcp6 table) has no IPv6 listeners.
Result<std::vector<Listener>> at_loopback(std::uint16_t port);

}  // namespace platform::listeners
