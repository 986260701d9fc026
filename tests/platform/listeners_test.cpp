// The kernel's socket tables as read for the owner of a loopback port's listener.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/listeners.hpp"

namespace listeners = platform::listeners;
using listeners::Listener;

namespace {

constexpr const char* kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

std::string row4(const char* local, const char* state, int uid) {
  return std::string("   0: ") + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 5133 1 000000009f93117a 100 0 0 10 0\n";
}
std::string row6(const char* local, const char* state, int uid) {
  return std::string("   1: ") + local + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 213229 1 000000006dd1d963 100 0\n";
}

}  // namespace

TEST(SocketTables, ListeningRowsWithTheirOwners) {
  const std::string v4 = kHeader4 + row4("0100007F:0BB8", "0A", 1000) + row4("00000000:1F40", "0A", 0) +
                         row4("0100007F:0BB8", "01", 65534) + row4("0200007F:0BB8", "0A", 65534);
  EXPECT_EQ(listeners::read_table(v4, false).value(),
            (std::vector<Listener>{{"127.0.0.1", 3000, 1000}, {"0.0.0.0", 8000, 0}, {"127.0.0.2", 3000, 65534}}))
      << "an established connection is no listener";
  const std::string v6 = kHeader6 + row6("00000000000000000000000001000000:0BB8", "0A", 65534) +
                         row6("0000000000000000FFFF00000100007F:0BB8", "0A", 1000) +
                         row6("00000000000000000000000000000000:0BB8", "0A", 33);
  EXPECT_EQ(listeners::read_table(v6, true).value(),
            (std::vector<Listener>{{"::1", 3000, 65534}, {"127.0.0.1", 3000, 1000}, {"::", 3000, 33}}));
  EXPECT_EQ(listeners::read_table(kHeader4, false).value(), std::vector<Listener>{});

  // A table that cannot be read tells nothing.
  for (const std::string& broken : {kHeader4 + std::string("   0: 0100007F:0BB8 00000000:0000 0A\n"),
                                    kHeader4 + row4("0100007G:0BB8", "0A", 0), kHeader4 + row4("0100007F", "0A", 0),
                                    kHeader4 + row4("00000000000000000000000001000000:0BB8", "0A", 0)}) {
    EXPECT_FALSE(listeners::read_table(broken, false)) << broken;
  }
  EXPECT_FALSE(listeners::read_table(kHeader6 + row6("0100007F:0BB8", "0A", 0), true));
}

TEST(SocketTables, WhatTakesAConnectionToTheLoopbackPort) {
  const std::vector<Listener> mine{{"127.0.0.1", 3000, 1000}};
  struct Case {
    const char* name;
    std::vector<Listener> listening;
    std::vector<Listener> taking;
  } cases[] = {
      {"the loopback address", {{"127.0.0.1", 3000, 1000}, {"127.0.0.1", 3001, 7}}, mine},
      {"another loopback address or [::1] takes nothing there",
       {{"127.0.0.1", 3000, 1000}, {"::1", 3000, 65534}, {"127.0.0.2", 3000, 65534}},
       mine},
      {"the IPv4 wildcard", {{"0.0.0.0", 3000, 65534}}, {{"0.0.0.0", 3000, 65534}}},
      {"beside an IPv4 listener the IPv6 wildcard is IPv6-only",
       {{"::", 3000, 65534}, {"127.0.0.1", 3000, 1000}},
       mine},
      {"alone, the IPv6 wildcard may take IPv4", {{"::", 3000, 65534}, {"::1", 3000, 1000}}, {{"::", 3000, 65534}}},
      {"nothing", {{"::1", 3000, 1000}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listeners::taking_loopback(c.listening, 3000), c.taking) << c.name;

  // Any other loopback address the link may be told.
  struct Elsewhere {
    const char* address;
    std::vector<Listener> listening;
    std::vector<Listener> taking;
  } elsewhere[] = {
      {"127.0.0.2", {{"127.0.0.1", 3000, 1000}, {"127.0.0.2", 3000, 65534}}, {{"127.0.0.2", 3000, 65534}}},
      {"127.0.0.2", {{"127.0.0.1", 3000, 1000}, {"0.0.0.0", 3000, 65534}}, {{"0.0.0.0", 3000, 65534}}},
      {"127.0.0.2", {{"127.0.0.1", 3000, 1000}, {"::", 3000, 65534}}, {{"::", 3000, 65534}}},
      {"::1", {{"127.0.0.1", 3000, 1000}, {"::1", 3000, 65534}}, {{"::1", 3000, 65534}}},
      {"::1", {{"0.0.0.0", 3000, 1000}, {"::", 3000, 65534}}, {{"::", 3000, 65534}}},
      {"::1", {{"127.0.0.1", 3000, 1000}, {"0.0.0.0", 3000, 1000}}, {}},
  };
  for (const auto& c : elsewhere)
    EXPECT_EQ(listeners::taking_loopback(c.listening, 3000, c.address), c.taking) << c.address;
}

TEST(SocketTables, AnotherAccountsListenerIsTold) {
  const Listener mine{"127.0.0.1", 3000, 1000}, engine{"0.0.0.0", 3000, 0}, other{"::", 3000, 65534};
  struct Case {
    std::vector<Listener> taking;
    std::optional<Listener> foreign;
  } cases[] = {
      {{mine}, std::nullopt},
      {{engine}, std::nullopt},
      {{mine, engine}, std::nullopt},
      {{other}, other},
      {{mine, other}, other},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listeners::foreign(c.taking, 1000), c.foreign);
  EXPECT_EQ(listeners::account_name(0), "root");
  EXPECT_EQ(listeners::account_name(4123456789u), "user id 4123456789");
}

TEST(SocketTables, TheSystemsTablesNameThisProcessesListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const auto port = ntohs(a.sin_port);
  EXPECT_EQ(listeners::at_loopback(port).value(), std::vector<Listener>{}) << "bound, not listening";
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(listeners::at_loopback(port).value(), (std::vector<Listener>{{"127.0.0.1", port, ::geteuid()}}));
  ::close(fd);
}
