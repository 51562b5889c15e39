// Our own peer, as Client and other senders meet it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::ChildProcess;
using harness::Server;

std::string fillRun(std::size_t count, char byte = 'x') {
  return std::string(count, byte);
}

// A running peer on a free loopback port.
class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto listening = harness::startOnFreePort(
        [](int port) {
          return std::vector<std::string>{std::to_string(port), "127.0.0.1"};
        },
        "Client-peer: listening on 127.0.0.1:", {.executable = PEER_EXECUTABLE});
    port_ = listening.port;
    peer_ = std::move(listening.client);
  }

  std::optional<std::string> peerLineContaining(const std::string& text) {
    return peer_->waitForLine(
        [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  int port_ = 0;
  std::unique_ptr<ChildProcess> peer_;
};

TEST_F(PeerTest, WholeExchangeWithClient) {
  auto listening = harness::startListening([this](int port) {
    return std::vector<std::string>{std::to_string(port), "localhost", std::to_string(port_)};
  });
  const std::string clientPort = std::to_string(listening.port);
  const std::string length = std::to_string(clientPort.size() + 16001);

  const auto line = peerLineContaining("message from 127.0.0.1: port " + clientPort + ", fill ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(", " + length + " bytes")) << *line;
  EXPECT_EQ(listening.client->waitForLineStartingWith("Precteno: "),
            "Precteno: Ahoj, peer dostal tvou zpravu: " + length + " bytu");
  EXPECT_TRUE(peerLineContaining("replied to 127.0.0.1:" + clientPort));
}

struct MalformedCase {
  std::string name;
  std::string bytes;
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class PeerRejectionTest : public PeerTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(PeerRejectionTest, MalformedMessageIsReportedAndPeerGoesOn) {
  ASSERT_TRUE(harness::sendAsPeer(port_, GetParam().bytes));
  EXPECT_TRUE(peer_->waitForLine([](const std::string& line) {
    return line.find("not a client message") != std::string::npos ||
           line.find("bytes, dropped") != std::string::npos;
  }));

  // A well-formed message afterwards still gets its reply.
  const Server sender;
  ASSERT_TRUE(harness::sendAsPeer(port_, std::to_string(sender.port()) + "#" + fillRun(16000)));
  auto reply = sender.accept();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->readToEnd(), "Ahoj, peer dostal tvou zpravu: " +
                                    std::to_string(std::to_string(sender.port()).size() + 16001) +
                                    " bytu");
  EXPECT_TRUE(peer_->isRunning());
}

INSTANTIATE_TEST_SUITE_P(Messages, PeerRejectionTest,
                         testing::Values(MalformedCase{"Empty", ""},
                                         MalformedCase{"NoSeparator", "1234" + fillRun(16000)},
                                         MalformedCase{"PortNotDecimal", "12ab#" + fillRun(16000)},
                                         MalformedCase{"FillTooShort", "1234#" + fillRun(100)},
                                         MalformedCase{"FillTooLong", "1234#" + fillRun(16001)},
                                         MalformedCase{"MixedFill", "1234#" + fillRun(15999) + "y"},
                                         MalformedCase{"MoreThanBufferSize", fillRun(40000)}),
                         [](const testing::TestParamInfo<MalformedCase>& info) {
                           return info.param.name;
                         });

TEST_F(PeerTest, PortOutsideRangeIsNotCalledBack) {
  ASSERT_TRUE(harness::sendAsPeer(port_, "0#" + fillRun(16000)));
  EXPECT_TRUE(peerLineContaining("port 0 is outside 1 to 65535, no reply"));
  ASSERT_TRUE(harness::sendAsPeer(port_, "70000#" + fillRun(16000)));
  EXPECT_TRUE(peerLineContaining("port 70000 is outside 1 to 65535, no reply"));
}

TEST_F(PeerTest, SenderThatResetsIsReportedAndPeerGoesOn) {
  auto resetting = harness::connectTo(port_);
  ASSERT_TRUE(resetting);
  ASSERT_TRUE(resetting->sendAll("1234#"));
  resetting->reset();
  EXPECT_TRUE(peerLineContaining("read failed"));
  ASSERT_TRUE(harness::sendAsPeer(port_, "x"));
  EXPECT_TRUE(peerLineContaining("not a client message"));
}

TEST_F(PeerTest, FailedConnectBackIsReportedAndPeerGoesOn) {
  const int closedPort = harness::freePort();
  ASSERT_TRUE(harness::sendAsPeer(port_, std::to_string(closedPort) + "#" + fillRun(16000)));
  EXPECT_TRUE(peerLineContaining("cannot connect back to 127.0.0.1:" + std::to_string(closedPort)));
  EXPECT_TRUE(peer_->isRunning());
}

class PeerUsageTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PeerUsageTest, BadArgumentsExitWith2) {
  const auto finished =
      harness::runToExit(GetParam(), harness::StartOptions{.executable = PEER_EXECUTABLE});
  ASSERT_TRUE(WIFEXITED(finished.status));
  EXPECT_EQ(WEXITSTATUS(finished.status), 2);
  EXPECT_NE(finished.errorOutput.find("usage: Client-peer [port [address]]"), std::string::npos);
  EXPECT_TRUE(finished.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, PeerUsageTest,
                         testing::Values(std::vector<std::string>{"0"},
                                         std::vector<std::string>{"65536"},
                                         std::vector<std::string>{"27x"},
                                         std::vector<std::string>{"-1"},
                                         std::vector<std::string>{"2727", "not.an.address"},
                                         std::vector<std::string>{"2727", "127.0.0.1", "extra"}));

TEST(PeerListenTest, BusyPortExitsWith1) {
  const Server busy;
  // The peer reuses addresses, so only a listening socket makes its port busy.
  const auto finished = harness::runToExit({std::to_string(busy.port())},
                                           harness::StartOptions{.executable = PEER_EXECUTABLE});
  ASSERT_TRUE(WIFEXITED(finished.status));
  EXPECT_EQ(WEXITSTATUS(finished.status), 1);
  EXPECT_NE(finished.errorOutput.find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
