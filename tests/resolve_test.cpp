// SPDX-License-Identifier: MIT
// Server names that resolve to several addresses, IPv6 ones among them, from
// a hosts file of the test's own in a network of its own: Client sends to
// the first IPv4 address the resolver gives, and no query ever leaves the
// machine.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "namespaces.h"

namespace {

using harness::Server;

// The IPv6 addresses of the test's loopback, so that a name's IPv6 address
// is reachable and sorts before its IPv4 ones.
constexpr std::array<const char*, 2> ipv6Addresses = {"fd00::2/128", "fd00::3/128"};

struct HostsCase {
  const char* name;
  const char* hosts;
  friend void PrintTo(const HostsCase& c, std::ostream* os) { *os << c.name; }
};

// The first IPv4 address the resolver gives for name, as text; empty when
// it gives none.
std::string firstIpv4Address(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) {
    return {};
  }
  sockaddr_in first{};
  std::memcpy(&first, found->ai_addr, sizeof first);
  freeaddrinfo(found);
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &first.sin_addr, text.data(), text.size());
  return text.data();
}

class ResolveTest : public testing::TestWithParam<HostsCase> {};

TEST_P(ResolveTest, MessageGoesToTheFirstIpv4Address) {
  if (const std::string why = harness::enterOwnNetwork(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  for (const char* address : ipv6Addresses) {
    if (const std::string why = harness::addLoopbackAddress(address); !why.empty()) {
      GTEST_SKIP() << "no IPv6 in the test's network: " << why;
    }
  }
  if (const std::string why = harness::useOwnHostsFile(GetParam().hosts); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string address = firstIpv4Address("server.test");
  // An IPv6 address taken for an IPv4 one becomes 0.0.0.0, which reaches
  // 127.0.0.1: the server must be elsewhere to tell the two apart.
  ASSERT_NE(address, "") << "the hosts file gives no IPv4 address";
  ASSERT_NE(address, "127.0.0.1");
  const Server server(harness::defaultBacklog, 0, 0, address.c_str());
  harness::ChildProcess client({"0", "server.test", std::to_string(server.port())});
  const auto connection = server.accept(harness::seconds{5});
  ASSERT_TRUE(connection) << "no pass reached " << address
                          << "; Client said: " << (client.waitForExit(), client.errorOutput());
  EXPECT_EQ(connection->readToEnd(), harness::expectedMessage(0, server.port()));
  EXPECT_EQ(client.errorOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ResolveTest,
    testing::Values(HostsCase{"DualStackIpv6First", "fd00::2 server.test\n127.0.0.2 server.test\n"},
                    HostsCase{"SeveralIpv4", "127.0.0.2 server.test\n127.0.0.3 server.test\n"},
                    HostsCase{"SeveralOfBothFamilies",
                              "fd00::2 server.test\nfd00::3 server.test\n"
                              "127.0.0.3 server.test\n"
                              "127.0.0.2 server.test\n"}),
    [](const testing::TestParamInfo<HostsCase>& info) { return info.param.name; });

}  // namespace
