// SPDX-License-Identifier: MIT
// The send loop on a network that loses the message's data for a while or
// for good, played in a network namespace of the test's own: a firewall rule
// on its loopback drops every segment that carries data to the server, while
// the handshake, the acknowledgements and resets pass.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "harness.h"
#include "namespaces.h"
#include "stalled_delivery.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::Server;
using namespace std::chrono_literals;

// As long as TCP needs to retransmit after it: Client must ride it out.
constexpr std::chrono::seconds shortOutage{4};
// Send buffers as a small system has them, and a server's window as a new
// connection on a real network has it, which cuts the message into small
// pieces: together they hold less than the message, so that on a dead path
// the writing itself waits.
constexpr const char* smallSendBuffers = "4096 4096 4096";
constexpr int smallWindow = 2048;

class OutageTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = harness::enterOwnNetwork();
    if (!why.empty()) {
      GTEST_SKIP() << "no network of the test's own, so no outage to play: " << why;
    }
  }

  // From now on no data reaches port. A segment without data is at most 64
  // bytes long here (20 of IP, at most 40 of TCP and its options, a SYN's);
  // each of the message's is far longer.
  static void startOutage(int port) {
    ASSERT_EQ(harness::runNft("table ip outage {\n"
                              "  chain output {\n"
                              "    type filter hook output priority filter; policy accept;\n"
                              "    oif \"lo\" tcp dport " +
                              std::to_string(port) +
                              " ip length > 64 drop\n"
                              "  }\n"
                              "}\n"),
              "");
  }

  static void endOutage() { ASSERT_EQ(harness::runNft("delete table ip outage\n"), ""); }
};

TEST_F(OutageTest, OutageOfFourSecondsIsRiddenOutAndTheLoopGoesOn) {
  const Server server = Server::withWait(2);
  startOutage(server.port());
  auto client = harness::startOnPortZero(server.port()).client;
  const std::string message = harness::expectedMessage(0, server.port());
  auto connection = server.accept();
  ASSERT_TRUE(connection) << client->errorOutput();
  EXPECT_FALSE(connection->readExactly(1, shortOutage)) << "the outage let data through";
  endOutage();

  const auto received = connection->readToEnd();
  ASSERT_TRUE(received) << "no normal end of stream; Client said: " << client->errorOutput();
  EXPECT_EQ(*received, message);
  ASSERT_TRUE(client->waitForLineStartingWith("Cekam")) << client->errorOutput();
  auto next = server.accept();
  ASSERT_TRUE(next) << client->errorOutput();
  EXPECT_EQ(next->readToEnd(), message);
  EXPECT_EQ(client->errorOutput(), "");
  EXPECT_TRUE(client->isRunning());
}

// Once Client has reported the message undelivered, none of it may still
// arrive: when the path comes back, the connection is already reset.
TEST_F(OutageTest, DeadPathIsReportedAndTheServerNeverGetsTheMessageAfterwards) {
  ASSERT_EQ(harness::setNetworkSetting("ipv4/tcp_wmem", smallSendBuffers), "");
  const Server server(harness::defaultBacklog, smallWindow);
  startOutage(server.port());
  ChildProcess client({"0", "127.0.0.1", std::to_string(server.port())});
  auto connection = server.accept();
  ASSERT_TRUE(connection) << client.errorOutput();
  harness::expectStallReportedAtItsLimit(client, Clock::now());
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status)) << "Client did not exit";
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(client.errorOutput(), harness::failureLine("Nejde zapsat do socketu :(", ETIMEDOUT));
  endOutage();

  EXPECT_TRUE(connection->waitForReset()) << "the connection was not reset";
  const auto received = connection->readToEnd();
  EXPECT_FALSE(received) << "the server got " << received->size()
                         << " bytes and a normal end after the report";
}

}  // namespace
