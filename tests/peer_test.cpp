// SPDX-License-Identifier: MIT
// Our own peer, as Client and other senders meet it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "namespaces.h"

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

  // The peer's next line on a connection back: that it replied, or that it
  // could not connect.
  std::optional<std::string> nextCallBackLine() {
    return peer_->waitForLine([](const std::string& line) {
      return line.find("replied to") != std::string::npos ||
             line.find("cannot connect back") != std::string::npos;
    });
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
  // The first pass gets its reply: the peer calls back until Client listens.
  EXPECT_EQ(listening.client->waitForLineStartingWith("Precteno: "),
            "Precteno: Ahoj, peer dostal tvou zpravu: " + length + " bytu");
  EXPECT_EQ(nextCallBackLine(), "Client-peer: replied to 127.0.0.1:" + clientPort);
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

// A port on 127.0.0.1 that refuses connections, as a sender's does before
// its listener listens, until listen is called. It is bound all along, so no
// other process can take it meanwhile and the system gives it to no
// connection as its source port.
class RefusingPort {
 public:
  RefusingPort() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
    auto* address = reinterpret_cast<sockaddr*>(&local);
    if (fd_ < 0 || bind(fd_, address, sizeof local) < 0 || getsockname(fd_, address, &length) < 0) {
      const std::string why = harness::errorText(errno);
      close(fd_);
      throw std::runtime_error("a port of the test's own: " + why);
    }
    port_ = ntohs(local.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  int port() const { return port_; }
  // From now on the port takes connections.
  bool listen() const { return ::listen(fd_, harness::defaultBacklog) == 0; }
  // The first connection within the default timeout; -1 when none came.
  int accept() const {
    pollfd entry{fd_, POLLIN, 0};
    const bool came = poll(&entry, 1, static_cast<int>(harness::defaultTimeout.count())) == 1;
    return came ? accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
};

TEST_F(PeerTest, FailedConnectBackIsReportedAndPeerGoesOn) {
  const RefusingPort closed;
  ASSERT_TRUE(harness::sendAsPeer(port_, std::to_string(closed.port()) + "#" + fillRun(16000)));
  // Refused all along, it is given up after its retries.
  EXPECT_TRUE(
      peerLineContaining("cannot connect back to 127.0.0.1:" + std::to_string(closed.port()) +
                         ": " + harness::errorText(ECONNREFUSED)));
  expectReplyToAWellFormedMessage();
}

// On a busy machine Client's first message can reach the peer before its
// listener listens: the peer calls back again until it does.
TEST_F(PeerTest, CallsBackASenderThatListensHalfASecondLate) {
  const RefusingPort sender;
  const std::string senderPort = std::to_string(sender.port());
  ASSERT_TRUE(harness::sendAsPeer(port_, wellFormedFor(sender.port())));
  // Half a second after the peer has begun calling back, so that it has been
  // refused before the sender listens.
  ASSERT_TRUE(peerLineContaining("message from 127.0.0.1: port " + senderPort + ","));
  // The lateness under test, not a wait for the peer.
  std::this_thread::sleep_for(std::chrono::milliseconds{500});
  ASSERT_TRUE(sender.listen()) << harness::errorText(errno);
  const harness::Connection reply(sender.accept());
  ASSERT_GE(reply.fd(), 0) << "no call back";
  EXPECT_EQ(reply.readToEnd(), "Ahoj, peer dostal tvou zpravu: " +
                                   std::to_string(senderPort.size() + 16001) + " bytu");
  EXPECT_EQ(nextCallBackLine(), "Client-peer: replied to 127.0.0.1:" + senderPort);
}

// The peer in a network of the test's own, where firewall rules decide how a
// connection back fails.
class PeerInOwnNetworkTest : public PeerTest {
 protected:
  void SetUp() override {
    if (const std::string why = harness::enterOwnNetwork(); !why.empty()) {
      GTEST_SKIP() << "no network of the test's own: " << why;
    }
    PeerTest::SetUp();
  }
};

// How many connections to port the peer began since the rules were set: the
// distinct source ports of their first segments, which nft notes in a set.
class ConnectionAttempts {
 public:
  ConnectionAttempts(int port, const std::string& verdict) {
    why_ = harness::runNft(
        "table ip callback {\n"
        "  set sources { type inet_service; flags dynamic; }\n"
        "  chain output {\n"
        "    type filter hook output priority filter; policy accept;\n"
        "    oif \"lo\" tcp dport " +
        std::to_string(port) + " tcp flags syn add @sources { tcp sport } " + verdict +
        "\n  }\n}\n");
  }
  const std::string& failure() const { return why_; }

  // -1 when nft cannot say.
  static int count() {
    std::string text;
    if (!harness::queryNft("list set ip callback sources", text).empty()) {
      return -1;
    }
    const std::size_t start = text.find("elements = {");
    if (start == std::string::npos) {
      return 0;
    }
    int ports = 0;
    bool inNumber = false;
    for (std::size_t at = start; at < text.size() && text[at] != '}'; ++at) {
      const bool digit = text[at] >= '0' && text[at] <= '9';
      ports += digit && !inNumber ? 1 : 0;
      inNumber = digit;
    }
    return ports;
  }

 private:
  std::string why_;
};

// A connection back that fails, and whether the peer tries it again.
struct CallBackFailure {
  const char* name;
  const char* verdict;  // nft's, for the first segment of each try
  int error;
  bool triedAgain;
  friend void PrintTo(const CallBackFailure& c, std::ostream* os) { *os << c.name; }
};

class PeerCallBackFailureTest : public PeerInOwnNetworkTest,
                                public testing::WithParamInterface<CallBackFailure> {};

TEST_P(PeerCallBackFailureTest, OnlyARefusalIsTriedAgain) {
  const RefusingPort sender;
  const ConnectionAttempts attempts(sender.port(), GetParam().verdict);
  ASSERT_EQ(attempts.failure(), "");
  ASSERT_TRUE(harness::sendAsPeer(port_, wellFormedFor(sender.port())));
  EXPECT_TRUE(
      peerLineContaining("cannot connect back to 127.0.0.1:" + std::to_string(sender.port()) +
                         ": " + harness::errorText(GetParam().error)));
  const int tries = ConnectionAttempts::count();
  if (GetParam().triedAgain) {
    EXPECT_GT(tries, 1);
  } else {
    EXPECT_EQ(tries, 1);
  }
  expectReplyToAWellFormedMessage();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PeerCallBackFailureTest,
    testing::Values(CallBackFailure{"Refused", "reject with tcp reset", ECONNREFUSED, true},
                    CallBackFailure{"HostUnreachable", "reject with icmp type host-unreachable",
                                    EHOSTUNREACH, false}),
    [](const testing::TestParamInfo<CallBackFailure>& info) { return info.param.name; });

// A host name as the peer's address, from a hosts file of the test's own in a
// network of its own: the peer listens on the name's first IPv4 address, and
// no query leaves the machine.
struct PeerNameCase {
  const char* name;
  const char* hosts;
  const char* address;  // where the peer must listen
  friend void PrintTo(const PeerNameCase& c, std::ostream* os) { *os << c.name; }
};

class PeerHostNameTest : public testing::TestWithParam<PeerNameCase> {};

TEST_P(PeerHostNameTest, ListensOnTheFirstIpv4AddressOfLocalhost) {
  if (const std::string why = harness::enterOwnNetwork(); !why.empty()) {
    GTEST_SKIP() << "no network of the test's own: " << why;
  }
  if (const std::string why = harness::useOwnHostsFile(GetParam().hosts); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string address = GetParam().address;
  const auto arguments = [](int port) {
    return std::vector<std::string>{std::to_string(port), "localhost"};
  };
  auto listening = harness::startOnFreePort(arguments, "Client-peer: listening on " + address + ":",
                                            {.executable = PEER_EXECUTABLE});
  EXPECT_EQ(listening.line,
            "Client-peer: listening on " + address + ":" + std::to_string(listening.port));

  const Server sender;
  // From 127.0.0.1, where the sender listens for the reply.
  auto message = harness::connectTo(listening.port, "127.0.0.1", address.c_str());
  ASSERT_TRUE(message) << "nothing listens on " << address;
  ASSERT_TRUE(message->sendAll(wellFormedFor(sender.port())));
  message->shutdownWrite();
  auto reply = sender.accept();
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->readToEnd(), "Ahoj, peer dostal tvou zpravu: " +
                                    std::to_string(std::to_string(sender.port()).size() + 16001) +
                                    " bytu");
}

INSTANTIATE_TEST_SUITE_P(
    Names, PeerHostNameTest,
    testing::Values(
        PeerNameCase{"OneAddress", "127.0.0.3 localhost\n", "127.0.0.3"},
        PeerNameCase{"Ipv6First", "fd00::2 localhost\n127.0.0.4 localhost\n", "127.0.0.4"},
        PeerNameCase{"SeveralIpv4", "127.0.0.5 localhost\n127.0.0.6 localhost\n", "127.0.0.5"}),
    [](const testing::TestParamInfo<PeerNameCase>& info) { return info.param.name; });

// Names with no IPv4 address to listen on, in the same kind of network.
class PeerBadNameTest : public testing::TestWithParam<std::string> {};

TEST_P(PeerBadNameTest, ExitsWith2AndSaysWhy) {
  if (const std::string why = harness::enterOwnNetwork(); !why.empty()) {
    GTEST_SKIP() << "no network of the test's own: " << why;
  }
  if (const std::string why = harness::useOwnHostsFile("fd00::2 ipv6only.test\n"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto finished = harness::runToExit({"2727", GetParam()},
                                           harness::StartOptions{.executable = PEER_EXECUTABLE});
  EXPECT_EQ(harness::endingOf(finished.status), "exit 2");
  EXPECT_TRUE(finished.errorOutput.starts_with("Client-peer: bad address: " + GetParam() + " ("))
      << finished.errorOutput;
  EXPECT_NE(finished.errorOutput.find("usage: Client-peer [port [address]]"), std::string::npos);
  EXPECT_TRUE(finished.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Names, PeerBadNameTest, testing::Values("nowhere.test", "ipv6only.test"),
                         [](const auto& info) {
                           return info.param == "nowhere.test" ? "Unknown" : "Ipv6Only";
                         });

class PeerUsageTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PeerUsageTest, BadArgumentsExitWith2) {
  const auto finished =
      harness::runToExit(GetParam(), harness::StartOptions{.executable = PEER_EXECUTABLE});
  EXPECT_EQ(harness::endingOf(finished.status), "exit 2");
  EXPECT_NE(finished.errorOutput.find("usage: Client-peer [port [address]]"), std::string::npos);
  EXPECT_TRUE(finished.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, PeerUsageTest,
                         testing::Values(std::vector<std::string>{"0"},
                                         std::vector<std::string>{"65536"},
                                         std::vector<std::string>{"27x"},
                                         std::vector<std::string>{"-1"},
                                         std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"2727", "127.0.0.1", "extra"}));

class PeerHelpTest : public testing::TestWithParam<std::string> {};

TEST_P(PeerHelpTest, PrintsUsageOnStandardOutputAndExitsWith0) {
  const auto finished =
      harness::runToExit({GetParam()}, harness::StartOptions{.executable = PEER_EXECUTABLE});
  EXPECT_EQ(harness::endingOf(finished.status), "exit 0");
  ASSERT_EQ(finished.lines.size(), 2U);
  EXPECT_TRUE(finished.lines[0].starts_with("usage: Client-peer [port [address]]"));
  EXPECT_TRUE(finished.lines[1].starts_with("Takes client messages from Client"));
  EXPECT_EQ(finished.errorOutput, "");
}

TEST_P(PeerHelpTest, UsageThatCannotBeWrittenIsReportedWithStatus1) {
  const auto finished = harness::runToExit(
      {GetParam()},
      harness::StartOptions{.stdoutPath = "/dev/full", .executable = PEER_EXECUTABLE});
  EXPECT_EQ(harness::endingOf(finished.status), "exit 1");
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
  EXPECT_EQ(harness::endingOf(finished.status), "exit 1");
  EXPECT_NE(finished.errorOutput.find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
