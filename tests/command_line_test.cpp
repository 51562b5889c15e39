// SPDX-License-Identifier: MIT
// The command line, as a user meets it: the usage text on a wrong argument
// count, and the way the port arguments are read.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Server;

std::vector<std::string> usageLines() {
  return {"Syntax: ./Client port server_host server_port", "Priklad: ./Client 1234 localhost 2727"};
}

class UsageTest : public testing::TestWithParam<int> {};

TEST_P(UsageTest, WrongArgumentCountPrintsUsageAndExits1WithoutConnecting) {
  const Server server;
  const std::vector<std::string> full = {std::to_string(harness::freePort()), "127.0.0.1",
                                         std::to_string(server.port()), "extra", "more"};
  const std::vector<std::string> arguments(full.begin(), full.begin() + GetParam());

  const auto finished = harness::runToExit(arguments);

  EXPECT_EQ(harness::endingOf(finished.status), "exit 1");
  EXPECT_EQ(finished.lines, usageLines());
  EXPECT_EQ(finished.errorOutput, "");
  EXPECT_FALSE(server.hasPendingConnection());
}

INSTANTIATE_TEST_SUITE_P(ArgumentCounts, UsageTest, testing::Values(0, 1, 2, 4, 5),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Arguments";
                         });

// Port arguments go through atoi: leading blanks and a sign are taken,
// anything after the digits is dropped, text without digits is 0, and only
// the low 16 bits reach the socket address.
struct PortArgumentCase {
  const char* name;
  // Turn a free port into the argument and into the message's port field.
  std::string (*clientArgument)(int freePort);
  std::string (*portField)(int freePort);
  // Turn the server's real port into the server_port argument and into the
  // number that seeds the fill byte.
  std::string (*serverArgument)(int serverPort);
  int (*seed)(int serverPort);
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const PortArgumentCase& c, std::ostream* os) { *os << c.name; }
};

std::string plain(int port) {
  return std::to_string(port);
}
int same(int port) {
  return port;
}

constexpr PortArgumentCase portArgumentCases[] = {
    {"Decimal", plain, plain, plain, same},
    {"TextWithoutDigitsIsZero", [](int) { return std::string("abc"); },
     [](int) { return std::string("0"); }, plain, same},
    {"TrailingTextDropped", [](int port) { return std::to_string(port) + "xyz"; }, plain,
     [](int port) { return std::to_string(port) + "xyz"; }, same},
    {"LeadingBlanksAndPlusTaken", [](int port) { return " +" + std::to_string(port); }, plain,
     [](int port) { return "  " + std::to_string(port); }, same},
    // A negative client port listens on its low 16 bits and is sent as it is.
    {"NegativeClientPort", [](int port) { return std::to_string(port - 65536); },
     [](int port) { return std::to_string(port - 65536); }, plain, same},
    // Above 65535 the connection goes to the low 16 bits, but the generator is
    // seeded with the whole number.
    {"ServerPortAbove65535", plain, plain, [](int port) { return std::to_string(port + 65536); },
     [](int port) { return port + 65536; }},
};

class PortArgumentTest : public testing::TestWithParam<PortArgumentCase> {};

TEST_P(PortArgumentTest, MessageCarriesTheConvertedPorts) {
  const auto& testCase = GetParam();
  // A fresh server for each try, so that a message sent by a try that lost
  // its port to another process cannot be taken for this one's.
  std::optional<Server> server;
  const auto listening = harness::startListening([&](int port) {
    server.emplace();
    return std::vector<std::string>{testCase.clientArgument(port), "127.0.0.1",
                                    testCase.serverArgument(server->port())};
  });
  const int clientPort = listening.port;

  auto connection = server->accept();
  ASSERT_TRUE(connection);
  const auto received = connection->readToEnd();
  ASSERT_TRUE(received);
  const std::string fill(16000,
                         static_cast<char>(harness::expectedFill(testCase.seed(server->port()))));
  EXPECT_EQ(*received, testCase.portField(clientPort) + "#" + fill);
}

INSTANTIATE_TEST_SUITE_P(Conversions, PortArgumentTest, testing::ValuesIn(portArgumentCases),
                         [](const testing::TestParamInfo<PortArgumentCase>& info) {
                           return info.param.name;
                         });

}  // namespace
