#include "platform/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "platform/files.hpp"

namespace platform::listeners {

namespace {

constexpr std::string_view kListen = "0A";

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

template <class T>
bool number(std::string_view text, T& out, int base) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:0BB8": the address as the kernel prints it (32-bit words in the machine's order,
// four of them for IPv6), then the port.
bool local_address(std::string_view field, bool v6, Listener& out) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || !number(field.substr(colon + 1), out.port, 16)) return false;
  const std::string_view hex = field.substr(0, colon);
  const std::size_t count = v6 ? 4 : 1;
  if (hex.size() != count * 8) return false;
  std::uint32_t word[4] = {};
  for (std::size_t i = 0; i < count; ++i)
    if (!number(hex.substr(i * 8, 8), word[i], 16)) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr a{};
    std::memcpy(&a, word, sizeof a);
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      in_addr four{};
      std::memcpy(&four, a.s6_addr + 12, sizeof four);
      ::inet_ntop(AF_INET, &four, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  } else {
    in_addr a{};
    std::memcpy(&a, word, sizeof a);
    ::inet_ntop(AF_INET, &a, text, sizeof text);
  }
  out.address = text;
  return true;
}

Result<std::vector<Listener>> read_system_table(const char* path, bool v6) {
  auto text = files::read(path);
  if (!text) {
    if (v6 && text.error().kind == files::ReadError::not_found) return std::vector<Listener>{};
    return fail("Cannot read " + std::string(path) + ": " + text.error().description);
  }
  auto table = read_table(*text, v6);
  if (!table) return fail("Cannot read " + std::string(path) + ": " + table.error());
  return table;
}

}  // namespace

Result<std::vector<Listener>> read_table(std::string_view text, bool v6) {
  std::vector<Listener> out;
  bool header = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (std::exchange(header, false)) continue;
    const auto field = words(line);
    if (field.empty()) continue;
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    if (field.size() < 8) return fail("a line of the socket table is cut short");
    Listener listener;
    if (!local_address(field[1], v6, listener)) return fail("a local address of the socket table cannot be read");
    if (!number(field[7], listener.uid, 10)) return fail("an owner of the socket table cannot be read");
    if (field[3] == kListen) out.push_back(std::move(listener));
  }
  return out;
}

std::vector<Listener> taking_loopback(const std::vector<Listener>& listening, std::uint16_t port,
                                      std::string_view address) {
  const bool v6 = address.find(':') != std::string_view::npos;
  std::vector<Listener> own, wildcard6;
  for (const auto& l : listening) {
    if (l.port != port) continue;
    if (l.address == address || (!v6 && l.address == "0.0.0.0")) own.push_back(l);
    if (l.address == "::") wildcard6.push_back(l);
  }
  if (v6) own.insert(own.end(), wildcard6.begin(), wildcard6.end());
  return own.empty() ? wildcard6 : own;
}

Result<std::vector<Listener>> at_loopback(std::uint16_t port, std::string_view address) {
  ORVANE_TRY(auto all, read_system_table("/proc/net/tcp", false));
  ORVANE_TRY(auto six, read_system_table("/proc/net/tcp6", true));
  all.insert(all.end(), six.begin(), six.end());
  return taking_loopback(all, port, address);
}

std::optional<Listener> foreign(const std::vector<Listener>& taking, std::uint32_t self) {
  for (const auto& listener : taking)
    if (listener.uid != self && listener.uid != 0) return listener;
  return std::nullopt;
}

std::string account_name(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "user id " + std::to_string(uid);
}

}  // namespace platform::listeners
