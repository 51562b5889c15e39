// SPDX-License-Identifier: MIT
// The send loop on a network that goes silent for a while or for good,
// played in a network namespace of the test's own: its loopback retransmits
// on a WAN's schedule (0.3, 0.9, 2.1, 4.5, 9.3, 18.9, 38.1 s after the path
// went silent), and a firewall rule drops every packet of the connection,
// both ways.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "namespaces.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::milliseconds;
using harness::Server;
using namespace std::chrono_literals;

// Send buffers as a small system has them, and a server's window as a new
// connection on a real network has it, which cuts the message into small
// pieces: on a dead path the writing itself waits.
constexpr const char* smallSendBuffers = "4096 4096 4096";
constexpr int smallWindow = 2048;
// The last retransmission whose answer can come within the total limit is
// the one at 38.1 s: after an outage up to then the message gets through,
// and a dead path is given up shortly after it.
constexpr std::chrono::seconds lastRetransmission{38};
constexpr std::chrono::seconds deadPathReportedBy{45};
// After the outage, the retransmission that gets through comes up to the
// next retransmission time later, its timer late by up to an eighth.
constexpr std::chrono::seconds recoveryTime{30};
// The most wake-ups a second of the sending thread in a stall.
constexpr int wakeUpsPerSecond = 20;

class OutageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = harness::enterOwnNetwork();
    if (why.empty()) {
      why = harness::giveLoopbackAWansRetransmissions();
    }
    if (!why.empty()) {
      GTEST_SKIP() << "no network of the test's own, so no outage to play: " << why;
    }
  }

  // From now on nothing of the connections to port passes, either way.
  static void startOutage(int port) {
    const std::string portText = std::to_string(port);
    ASSERT_EQ(harness::runNft("table ip outage {\n"
                              "  chain output {\n"
                              "    type filter hook output priority filter; policy accept;\n"
                              "    oif \"lo\" tcp dport " +
                              portText +
                              " drop\n"
                              "    oif \"lo\" tcp sport " +
                              portText +
                              " drop\n"
                              "  }\n"
                              "}\n"),
              "");
  }

  static void endOutage() { ASSERT_EQ(harness::runNft("delete table ip outage\n"), ""); }

  // Starts Client against server and lets it write its message only once
  // the path has gone silent, so that TCP's retransmissions count from its
  // first send: a small pipe holds Client in its echo, which comes before
  // the write, until the test reads it.
  std::unique_ptr<ChildProcess> startIntoAnOutage(const Server& server) {
    auto client = std::make_unique<ChildProcess>(
        std::vector<std::string>{"0", "127.0.0.1", std::to_string(server.port())},
        harness::StartOptions{.stdoutPipeCapacity = 4096});
    auto connection = server.accept();
    if (!connection) {
      ADD_FAILURE() << "no connection; Client said: " << client->errorOutput();
      return client;
    }
    startOutage(server.port());
    EXPECT_TRUE(client->waitForLineStartingWith("Posilam")) << client->errorOutput();
    connection_.emplace(std::move(*connection));
    return client;
  }

  // The connection of the pass that met the outage.
  std::optional<harness::Connection> connection_;
};

struct OutageCase {
  std::string name;
  std::chrono::seconds length;
  friend void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
};

class RiddenOutTest : public OutageTest, public testing::WithParamInterface<OutageCase> {};

// TCP carries the message over once the path is back; Client waits for it,
// well past its stall limit when the outage lasts that long.
TEST_P(RiddenOutTest, MessageArrivesWholeWithoutAReportAndTheLoopGoesOn) {
  const Server server = Server::withWait(2);
  auto client = startIntoAnOutage(server);
  ASSERT_TRUE(connection_);
  auto& connection = connection_;
  const std::string message = harness::expectedMessage(0, server.port());
  const auto lasting = std::chrono::duration_cast<milliseconds>(GetParam().length);
  EXPECT_FALSE(connection->readExactly(1, lasting)) << "the outage let data through";
  EXPECT_EQ(client->errorOutput(), "") << "gave up during the outage";
  endOutage();

  const auto rest = connection->readToEnd(recoveryTime);
  ASSERT_TRUE(rest) << "no normal end of stream; Client said: " << client->errorOutput();
  EXPECT_EQ(*rest, message);
  ASSERT_TRUE(client->waitForLineStartingWith("Cekam")) << client->errorOutput();
  auto next = server.accept();
  ASSERT_TRUE(next) << client->errorOutput();
  // Its echo waits for the test to read it.
  ASSERT_TRUE(client->waitForLineStartingWith("Posilam")) << client->errorOutput();
  EXPECT_EQ(next->readToEnd(), message);
  EXPECT_EQ(client->errorOutput(), "");
  EXPECT_TRUE(client->isRunning());
}

INSTANTIATE_TEST_SUITE_P(Outages, RiddenOutTest,
                         testing::Values(OutageCase{"FourSeconds", 4s},
                                         OutageCase{"TenSeconds", 10s},
                                         OutageCase{"TwentySeconds", 20s}),
                         [](const testing::TestParamInfo<OutageCase>& info) {
                           return info.param.name;
                         });

// Once Client has reported the message undelivered, none of it may still
// arrive: when the path comes back, the connection is gone.
TEST_F(OutageTest, DeadPathIsReportedAfterTheLastRetransmissionAndNeverDeliveredAfterwards) {
  ASSERT_EQ(harness::setNetworkSetting("ipv4/tcp_wmem", smallSendBuffers), "");
  const Server server(harness::defaultBacklog, smallWindow);
  const auto silent = Clock::now();
  auto started = startIntoAnOutage(server);
  ASSERT_TRUE(connection_);
  auto& connection = connection_;
  auto& client = *started;
  const auto wakeUpsBefore = harness::mainThreadWakeUps(client.pid());
  const auto cpuBefore = harness::mainThreadCpuTime(client.pid());

  // The wake-ups and the processor time are taken before the report, as
  // the process ends then.
  EXPECT_FALSE(client.waitForErrorText("Nejde zapsat", 1, lastRetransmission)) << "gave up early";
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - silent);
  EXPECT_LE(harness::mainThreadWakeUps(client.pid()) - wakeUpsBefore,
            wakeUpsPerSecond * waited.count());
  EXPECT_LT(harness::mainThreadCpuTime(client.pid()) - cpuBefore, 200ms);
  ASSERT_TRUE(client.waitForErrorText(
      "Nejde zapsat", 1,
      std::chrono::duration_cast<milliseconds>(deadPathReportedBy - (Clock::now() - silent))))
      << "not reported by " << deadPathReportedBy.count() << " s";
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status)) << "Client did not exit";
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(client.errorOutput(), harness::failureLine("Nejde zapsat do socketu :(", ETIMEDOUT));
  endOutage();

  // Client's reset was lost in the outage; a byte from the server meets the
  // connection's end on Client's side and brings it back.
  ASSERT_TRUE(connection->sendAll("?"));
  EXPECT_TRUE(connection->waitForReset()) << "the connection still stands";
  const auto rest = connection->readToEnd();
  EXPECT_FALSE(rest) << "the server got " << rest->size()
                     << " bytes and a normal end after the report";
}

}  // namespace
