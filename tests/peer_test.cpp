// SPDX-License-Identifier: MIT
// Our own peer, as Client and other senders meet it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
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

std::string wellFormedFor(int port) {
  return std::to_string(port) + "#" + fillRun(16000);
}

// A running peer on a free loopback port. The port makes Client wait 2 s
// between passes when it is Client's server, so that a reply that could not
// get through on one pass gets through on the next.
class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto arguments = [](int port) {
      return std::vector<std::string>{std::to_string(port), "127.0.0.1"};
    };
    auto listening = harness::startOnFreePort(
        arguments, "Client-peer: listening on 127.0.0.1:", {.executable = PEER_EXECUTABLE},
        [] { return harness::freePortWithWait(2); });
    port_ = listening.port;
    peer_ = std::move(listening.client);
  }

  std::optional<std::string> peerLineContaining(const std::string& text) {
    return peer_->waitForLine(
        [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Sends a well-formed message and expects the reply. The peer takes one
  // sender at a time, so by then it is done with everything sent before.
  void expectReplyToAWellFormedMessage() {
    const Server sender;
    ASSERT_TRUE(harness::sendAsPeer(port_, wellFormedFor(sender.port())));
    auto reply = sender.accept();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->readToEnd(), "Ahoj, peer dostal tvou zpravu: " +
                                      std::to_string(std::to_string(sender.port()).size() + 16001) +
                                      " bytu");
    EXPECT_TRUE(peer_->isRunning());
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
  // The first reply may come before Client listens; the next pass's does not.
  EXPECT_EQ(listening.client->waitForLineStartingWith("Precteno: "),
            "Precteno: Ahoj, peer dostal tvou zpravu: " + length + " bytu");
  EXPECT_TRUE(peerLineContaining("replied to 127.0.0.1:" + clientPort));
}

// Bytes that are not a client message, most of them announcing the port of a
// server of the test's, and what the peer says of them.
struct MalformedCase {
  const char* name;
  std::string (*bytesFor)(const std::string& port);
  const char* said;
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

constexpr MalformedCase malformedCases[] = {
    {"Empty", [](const std::string&) { return std::string(); }, "not a client message (empty)"},
    {"NoSeparator", [](const std::string& port) { return port + fillRun(16000); },
     "not a client message (no '#' after the port)"},
    // Appended rather than prepended: GCC 12 at -O3 sees an overlap that is
    // not there when a one-byte literal is put in front of a temporary string.
    {"NoPort", [](const std::string&) { return std::string("#").append(fillRun(16000)); },
     "not a client message (the port is not a decimal number)"},
    {"PortNotDecimal", [](const std::string&) { return "12a4#" + fillRun(16000); },
     "not a client message (the port is not a decimal number)"},
    {"PortWithPlus", [](const std::string& port) { return "+" + port + "#" + fillRun(16000); },
     "not a client message (the port is not a decimal number)"},
    {"PortTooLong", [](const std::string&) { return "12345678901#" + fillRun(16000); },
     "not a client message (the port is not a decimal number)"},
    {"NoFill", [](const std::string& port) { return port + "#"; },
     "not a client message (the fill run is 0 bytes, not 16000)"},
    {"FillTooShort", [](const std::string& port) { return port + "#" + fillRun(15999); },
     "not a client message (the fill run is 15999 bytes, not 16000)"},
    {"FillTooLong", [](const std::string& port) { return port + "#" + fillRun(16001); },
     "not a client message (the fill run is 16001 bytes, not 16000)"},
    {"MixedFill",
     [](const std::string& port) { return port + "#" + fillRun(8000, 'a') + fillRun(8000, 'b'); },
     "not a client message (the fill bytes are not all the same)"},
    {"LineEndAfter", [](const std::string& port) { return port + "#" + fillRun(15999) + "\n"; },
     "not a client message (the fill bytes are not all the same)"},
    // Exactly the size limit is still read whole; only past it does the peer
    // stop reading, whatever the bytes are.
    {"ExactlyBufferSize", [](const std::string&) { return "12345#" + fillRun(32768 - 6); },
     "not a client message (the fill run is 32762 bytes, not 16000), 32768 bytes"},
    {"MoreThanBufferSize", [](const std::string& port) { return port + "#" + fillRun(32768); },
     "more than 32768 bytes, dropped"},
};

class PeerRejectionTest : public PeerTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(PeerRejectionTest, IsReportedNotAnsweredAndPeerGoesOn) {
  const Server announced;
  ASSERT_TRUE(harness::sendAsPeer(port_, GetParam().bytesFor(std::to_string(announced.port()))));
  EXPECT_TRUE(peerLineContaining(std::string("127.0.0.1: ") + GetParam().said));
  expectReplyToAWellFormedMessage();
  EXPECT_FALSE(announced.hasPendingConnection()) << "the peer connected back";
}

INSTANTIATE_TEST_SUITE_P(Messages, PeerRejectionTest, testing::ValuesIn(malformedCases),
                         [](const testing::TestParamInfo<MalformedCase>& info) {
                           return info.param.name;
                         });

TEST_F(PeerTest, StalledSenderIsDroppedAndPeerGoesOn) {
  const Server announced;
  auto stalled = harness::connectTo(port_);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->sendAll(std::to_string(announced.port()) + "#" + fillRun(100)));
  EXPECT_TRUE(peerLineContaining("127.0.0.1: no end of message within 3 s, dropped"));
  EXPECT_TRUE(stalled->seesEndOfStream()) << "the stalled connection is closed";
  expectReplyToAWellFormedMessage();
  EXPECT_FALSE(announced.hasPendingConnection()) << "the peer connected back";
}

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
                                         std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"2727", "not.an.address"},
                                         std::vector<std::string>{"2727", "127.0.0.1", "extra"}));

class PeerHelpTest : public testing::TestWithParam<std::string> {};

TEST_P(PeerHelpTest, PrintsUsageOnStandardOutputAndExitsWith0) {
  const auto finished =
      harness::runToExit({GetParam()}, harness::StartOptions{.executable = PEER_EXECUTABLE});
  ASSERT_TRUE(WIFEXITED(finished.status));
  EXPECT_EQ(WEXITSTATUS(finished.status), 0);
  ASSERT_EQ(finished.lines.size(), 2U);
  EXPECT_TRUE(finished.lines[0].starts_with("usage: Client-peer [port [address]]"));
  EXPECT_TRUE(finished.lines[1].starts_with("Takes client messages from Client"));
  EXPECT_EQ(finished.errorOutput, "");
}

TEST_P(PeerHelpTest, UsageThatCannotBeWrittenIsReportedWithStatus1) {
  const auto finished = harness::runToExit(
      {GetParam()},
      harness::StartOptions{.stdoutPath = "/dev/full", .executable = PEER_EXECUTABLE});
  ASSERT_TRUE(WIFEXITED(finished.status));
  EXPECT_EQ(WEXITSTATUS(finished.status), 1);
  EXPECT_EQ(finished.errorOutput,
            "Client-peer: cannot write the usage: " + harness::errorText(ENOSPC) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Requests, PeerHelpTest, testing::Values("--help", "-h"),
                         [](const auto& info) { return info.param == "-h" ? "Short" : "Long"; });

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
