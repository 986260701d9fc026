#pragma once
// Who listens where: the kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6), which
// name the owning account of every listening socket of this network namespace.

#include <cstdint>
#include <optional>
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

// Of those, the ones that take a connection to `address`:`port`, `address` being a loopback
// address as `Listener::address` gives it ("127.0.0.1", "127.0.0.2", "::1"). For IPv4: bound to
// it or to the IPv4 wildcard and, only when there is none, bound to the IPv6 wildcard (which
// takes IPv4 too unless it is IPv6-only; the kernel binds no IPv4 socket to the port beside one
// that is not). For "::1": bound to it or to the IPv6 wildcard.
std::vector<Listener> taking_loopback(const std::vector<Listener>& listening, std::uint16_t port,
                                      std::string_view address = "127.0.0.1");

// The same, read from the system's tables now. A table that cannot be read is a failure; a
// system without IPv6 (no tcp6 table) has no IPv6 listeners.
Result<std::vector<Listener>> at_loopback(std::uint16_t port, std::string_view address = "127.0.0.1");

// The first of `taking` that belongs to another account: neither `self` nor root (root's is the
// container engine's proxy, which publishes a local instance's ports).
std::optional<Listener> foreign(const std::vector<Listener>& taking, std::uint32_t self);

// The account's name, or "user id N" where the system names none.
std::string account_name(std::uint32_t uid);

}  // namespace platform::listeners
