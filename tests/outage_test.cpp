// SPDX-License-Identifier: MIT
// The send loop on a network that goes silent for a while or for good,
// played in a network namespace of the test's own: its loopback retransmits
// on a WAN's schedule (0.3, 0.9, 2.1, 4.5, 9.3, 18.9, 38.1 s after the path
// went silent), and a firewall rule drops the connection's packets, both
// ways, or only the server's, or only the handshake's.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "namespaces.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::milliseconds;
using harness::Server;
using harness::smallWindow;
using namespace std::chrono_literals;

// Send buffers as a small system has them, which with a server's small
// window cut the message into small pieces: on a dead path the writing
// itself waits.
constexpr const char* smallSendBuffers = "4096 4096 4096";
// A slow server's reading through its small window: 1 KB every 0.1 s. Mid-message
// the outage begins once it has read this much.
constexpr std::size_t slowChunk = 1024;
constexpr milliseconds slowPause{100};
constexpr std::size_t readBeforeTheOutage = 4096;
// Client gives a delivery up once nothing new of it has been acknowledged
// for this long; TCP finds it at its next timer, a retransmission timeout
// or so past it.
constexpr std::chrono::seconds stallLimit{45};
constexpr std::chrono::seconds stallFoundLate{2};
// After an outage that TCP rides out, the retransmission or window probe
// that gets through comes by 38.1 s after the path went silent.
constexpr std::chrono::seconds recoveryTime{30};
// The most wake-ups a second of the sending thread in a stall.
constexpr int wakeUpsPerSecond = 20;

// Reads from connection as a slow server does, slowChunk bytes and then a
// pause, appending to received, until it holds count bytes or until has
// passed. False when the stream ended or failed first.
bool readSlowly(const harness::Connection& connection, std::string& received, std::size_t count,
                Clock::time_point until) {
  std::string piece(slowChunk, '\0');
  while (received.size() < count) {
    pollfd readable{connection.fd(), POLLIN, 0};
    const int ready = poll(&readable, 1, harness::remainingMs(until));
    if (ready == 0) {
      return true;
    }
    const ssize_t got = ready < 0 ? -1 : recv(connection.fd(), piece.data(), piece.size(), 0);
    if (got <= 0) {
      return got < 0 && errno == EINTR;
    }
    received.append(piece.data(), static_cast<std::size_t>(got));
    // The pace of a slow server played, not a wait for something to happen.
    pollfd nothing{connection.fd(), 0, 0};
    poll(&nothing, 1, static_cast<int>(slowPause.count()));
  }
  return true;
}

// Whether the system's table of TCP sockets lists a connection from
// localPort to remotePort on 127.0.0.1: a socket that has taken a reset is
// no longer there.
bool listedInSocketTable(int localPort, int remotePort) {
  const auto address = [](int port) {
    std::ostringstream text;
    text << "0100007F:" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << port;
    return text.str();
  };
  // Each row gives the local address, a blank and the remote one.
  std::ostringstream table;
  table << std::ifstream("/proc/net/tcp").rdbuf();
  return table.str().find(address(localPort) + " " + address(remotePort)) != std::string::npos;
}

// The port that the other end of connection has.
int peerPort(const harness::Connection& connection) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  EXPECT_EQ(getpeername(connection.fd(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  return ntohs(peer.sin_port);
}

// Which of a connection's packets an outage drops.
enum class Dropped : std::uint8_t { everything, theServersPackets, handshakes };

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

  // From now on the packets of the connections to port that dropped names
  // no longer pass; the path is silent from outageStart_ on.
  void startOutage(int port, Dropped dropped = Dropped::everything) {
    const std::string portText = std::to_string(port);
    std::string rules;
    if (dropped == Dropped::handshakes) {
      rules = "    oif \"lo\" tcp dport " + portText + " tcp flags & (syn | ack) == syn drop\n";
    } else {
      rules = "    oif \"lo\" tcp sport " + portText + " drop\n";
      if (dropped == Dropped::everything) {
        rules += "    oif \"lo\" tcp dport " + portText + " drop\n";
      }
    }
    ASSERT_EQ(harness::runNft("table ip outage {\n"
                              "  chain output {\n"
                              "    type filter hook output priority filter; policy accept;\n" +
                              rules +
                              "  }\n"
                              "}\n"),
              "");
    outageStart_ = Clock::now();
  }

  static void endOutage() { ASSERT_EQ(harness::runNft("delete table ip outage\n"), ""); }

  // Starts Client against server and lets it write its message only once
  // the outage has begun, so that TCP's retransmissions count from its
  // first send: a small pipe holds Client in its echo, which comes before
  // the write, until the test reads it.
  std::unique_ptr<ChildProcess> startIntoAnOutage(const Server& server,
                                                  Dropped dropped = Dropped::everything) {
    auto client = std::make_unique<ChildProcess>(
        std::vector<std::string>{"0", "127.0.0.1", std::to_string(server.port())},
        harness::StartOptions{.stdoutPipeCapacity = 4096});
    auto connection = server.accept();
    if (!connection) {
      ADD_FAILURE() << "no connection; Client said: " << client->errorOutput();
      return client;
    }
    startOutage(server.port(), dropped);
    EXPECT_TRUE(client->waitForLineStartingWith("Posilam")) << client->errorOutput();
    connection_.emplace(std::move(*connection));
    return client;
  }

  // Starts Client against server, which reads the first part of the message
  // at a slow server's pace into received, and then starts the outage: the
  // message is on its way, behind a small window, when the path goes silent.
  std::unique_ptr<ChildProcess> startAnOutageMidMessage(const Server& server,
                                                        std::string& received) {
    auto client = std::make_unique<ChildProcess>(
        std::vector<std::string>{"0", "127.0.0.1", std::to_string(server.port())});
    auto connection = server.accept();
    if (!connection) {
      ADD_FAILURE() << "no connection; Client said: " << client->errorOutput();
      return client;
    }
    EXPECT_TRUE(readSlowly(*connection, received, readBeforeTheOutage,
                           Clock::now() + harness::defaultTimeout));
    EXPECT_EQ(received.size(), readBeforeTheOutage) << client->errorOutput();
    startOutage(server.port());
    connection_.emplace(std::move(*connection));
    return client;
  }

  // The connection of the pass that met the outage.
  std::optional<harness::Connection> connection_;
  Clock::time_point outageStart_;
};

struct OutageCase {
  std::string name;
  std::chrono::seconds length;
  // The outage begins while a slow server reads the message, not before
  // the first byte of it is sent.
  bool midMessage;
  friend void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
};

class RiddenOutTest : public OutageTest, public testing::WithParamInterface<OutageCase> {};

// TCP carries the message over once the path is back; Client waits for it,
// without a report, and goes on to its next pass.
TEST_P(RiddenOutTest, MessageArrivesWholeWithoutAReportAndTheLoopGoesOn) {
  const bool midMessage = GetParam().midMessage;
  const Server server = Server::withWait(2, midMessage ? smallWindow : 0);
  std::string received;
  auto client = midMessage ? startAnOutageMidMessage(server, received) : startIntoAnOutage(server);
  ASSERT_TRUE(connection_);
  auto& connection = connection_;
  const std::string message = harness::expectedMessage(0, server.port());
  const auto outageEnd = outageStart_ + GetParam().length;
  if (midMessage) {
    // What the window held when the path went silent comes; no more.
    ASSERT_TRUE(readSlowly(*connection, received, message.size(), outageEnd));
    EXPECT_LT(received.size(), message.size()) << "the outage let the message through";
  } else {
    EXPECT_FALSE(connection->readExactly(1, harness::remainingMs(outageEnd) * 1ms))
        << "the outage let data through";
  }
  EXPECT_EQ(client->errorOutput(), "") << "gave up during the outage";
  endOutage();

  const auto rest =
      connection->readToEndSlowly(slowChunk, midMessage ? slowPause : 0ms, recoveryTime);
  ASSERT_TRUE(rest) << "no normal end of stream; Client said: " << client->errorOutput();
  EXPECT_EQ(received + *rest, message);
  ASSERT_TRUE(client->waitForLineStartingWith("Cekam")) << client->errorOutput();
  auto next = server.accept();
  ASSERT_TRUE(next) << client->errorOutput();
  if (!midMessage) {
    // Its echo waits for the test to read it.
    ASSERT_TRUE(client->waitForLineStartingWith("Posilam")) << client->errorOutput();
  }
  EXPECT_EQ(next->readToEnd(), message);
  EXPECT_EQ(client->errorOutput(), "");
  EXPECT_TRUE(client->isRunning());
}

INSTANTIATE_TEST_SUITE_P(Outages, RiddenOutTest,
                         testing::Values(OutageCase{"FourSecondsBeforeTheMessage", 4s, false},
                                         OutageCase{"TenSecondsBeforeTheMessage", 10s, false},
                                         OutageCase{"TwentySecondsBeforeTheMessage", 20s, false},
                                         OutageCase{"TenSecondsMidMessage", 10s, true},
                                         OutageCase{"TwentySecondsMidMessage", 20s, true}),
                         [](const testing::TestParamInfo<OutageCase>& info) {
                           return info.param.name;
                         });

// How a delivery stalls for good.
enum class Stall : std::uint8_t { deadPathBeforeTheMessage, deadPathMidMessage, serverNeverReads };

struct StalledDeliveryCase {
  std::string name;
  Stall stall;
  friend void PrintTo(const StalledDeliveryCase& c, std::ostream* os) { *os << c.name; }
};

class StalledTest : public OutageTest, public testing::WithParamInterface<StalledDeliveryCase> {};

// However the delivery stalls, Client sleeps through it, reports the
// message undelivered the stall limit after the last acknowledgement, and
// none of it arrives afterwards: the connection is gone once the server
// next sends.
TEST_P(StalledTest, IsReportedAtTheStallLimitAndNeverDeliveredAfterwards) {
  const Stall stall = GetParam().stall;
  if (stall == Stall::deadPathBeforeTheMessage) {
    ASSERT_EQ(harness::setNetworkSetting("ipv4/tcp_wmem", smallSendBuffers), "");
  }
  const Server server(harness::defaultBacklog, smallWindow);
  std::string received;
  std::unique_ptr<ChildProcess> started;
  Clock::time_point lastAcknowledged;
  if (stall == Stall::serverNeverReads) {
    started = std::make_unique<ChildProcess>(
        std::vector<std::string>{"0", "127.0.0.1", std::to_string(server.port())});
    auto connection = server.accept();
    ASSERT_TRUE(connection) << started->errorOutput();
    // The server's system acknowledges what fills its window as it comes.
    pollfd readable{connection->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, static_cast<int>(harness::defaultTimeout.count())), 1);
    lastAcknowledged = Clock::now();
    connection_.emplace(std::move(*connection));
  } else {
    started = stall == Stall::deadPathMidMessage ? startAnOutageMidMessage(server, received)
                                                 : startIntoAnOutage(server);
    lastAcknowledged = outageStart_;
  }
  ASSERT_TRUE(connection_);
  auto& client = *started;
  const auto wakeUpsBefore = harness::mainThreadWakeUps(client.pid());
  const auto cpuBefore = harness::mainThreadCpuTime(client.pid());

  // The wake-ups and the processor time are taken before the report, as
  // the process ends then.
  const auto quietUntil = lastAcknowledged + stallLimit - 1s;
  EXPECT_FALSE(client.waitForErrorText("Nejde zapsat", 1, harness::remainingMs(quietUntil) * 1ms))
      << "gave up early";
  const auto waited =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastAcknowledged);
  EXPECT_LE(harness::mainThreadWakeUps(client.pid()) - wakeUpsBefore,
            wakeUpsPerSecond * waited.count());
  EXPECT_LT(harness::mainThreadCpuTime(client.pid()) - cpuBefore, 200ms);
  ASSERT_TRUE(client.waitForErrorText(
      "Nejde zapsat", 1,
      harness::remainingMs(lastAcknowledged + stallLimit + stallFoundLate) * 1ms))
      << "not reported by " << (stallLimit + stallFoundLate).count() << " s";
  const auto took = Clock::now() - lastAcknowledged;
  RecordProperty("reported_after_ms",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
  EXPECT_GE(took, stallLimit) << "gave up before the limit";
  EXPECT_EQ(harness::endingOf(client.waitForExit()), "exit 1");
  EXPECT_EQ(client.errorOutput(), harness::failureLine("Nejde zapsat do socketu :(", ETIMEDOUT));
  if (stall != Stall::serverNeverReads) {
    endOutage();
  }

  // The system's TCP gave the connection up without a word, lost in an
  // outage anyway; a byte from the server meets its end on Client's side.
  auto& connection = connection_;
  ASSERT_TRUE(connection->sendAll("?"));
  EXPECT_TRUE(connection->waitForReset()) << "the connection still stands";
  const auto rest = connection->readToEnd();
  EXPECT_FALSE(rest) << "the server got " << rest->size()
                     << " bytes and a normal end after the report";
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledTest,
    testing::Values(StalledDeliveryCase{"DeadPathBeforeTheMessage",
                                        Stall::deadPathBeforeTheMessage},
                    StalledDeliveryCase{"DeadPathMidMessage", Stall::deadPathMidMessage},
                    StalledDeliveryCase{"ServerThatNeverReads", Stall::serverNeverReads}),
    [](const testing::TestParamInfo<StalledDeliveryCase>& info) { return info.param.name; });

// The stall limit is the delivery's, not the handshake's: a connection
// whose handshake takes longer than it, in retransmissions of the first
// packet a second apart, still stands and carries the message.
TEST_F(OutageTest, HandshakeLongerThanTheStallLimitStillConnects) {
  constexpr std::chrono::seconds handshakeOutage = stallLimit + 1s;
  // Without it the handshake is retried 31 and 63 s after it began, and no
  // test may take that long.
  constexpr const char* linearRetries = "/proc/sys/net/ipv4/tcp_syn_linear_timeouts";
  if (access(linearRetries, F_OK) < 0) {
    GTEST_SKIP() << "the system retries a handshake only on its doubling schedule: no "
                 << linearRetries;
  }
  ASSERT_EQ(harness::setNetworkSetting("ipv4/tcp_syn_linear_timeouts", "100"), "");
  const Server server = Server::withWait(2);
  startOutage(server.port(), Dropped::handshakes);
  ChildProcess client({"0", "127.0.0.1", std::to_string(server.port())});
  EXPECT_FALSE(client.waitForErrorText("Chyba", 1, handshakeOutage)) << client.errorOutput();
  endOutage();

  auto connection = server.accept();
  ASSERT_TRUE(connection) << client.errorOutput();
  EXPECT_EQ(connection->readToEnd(), harness::expectedMessage(0, server.port()));
  ASSERT_TRUE(client.waitForLineStartingWith("Cekam")) << client.errorOutput();
  EXPECT_EQ(client.errorOutput(), "");
}

// Delivered is acknowledged, whatever comes after: a server whose system
// has acknowledged the whole message and its end, and which then resets,
// has the message, and Client goes on. Client is held stopped while it
// happens, so that the acknowledgement and the reset are both there at its
// next look.
TEST_F(OutageTest, ServerThatAcknowledgesAllAndThenResetsHasTheMessageDelivered) {
  const Server server = Server::withWait(2);
  auto client = startIntoAnOutage(server, Dropped::theServersPackets);
  ASSERT_TRUE(connection_);
  auto& connection = connection_;
  const std::string message = harness::expectedMessage(0, server.port());
  // The end of the stream has come, so Client has written all and waits.
  ASSERT_EQ(connection->readToEnd(), message) << client->errorOutput();

  ASSERT_EQ(kill(client->pid(), SIGSTOP), 0);
  siginfo_t state{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(client->pid()), &state, WSTOPPED | WEXITED | WNOWAIT),
            0);
  ASSERT_EQ(state.si_code, CLD_STOPPED) << "Client ended; it said: " << client->errorOutput();
  endOutage();
  // The byte carries the acknowledgement of everything; the reset follows.
  const int clientPort = peerPort(*connection);
  ASSERT_TRUE(listedInSocketTable(clientPort, server.port())) << "Client's end is not in the table";
  ASSERT_TRUE(connection->sendAll("x"));
  connection->reset();
  EXPECT_TRUE(client->waitUntil([&] { return !listedInSocketTable(clientPort, server.port()); }))
      << "the reset did not reach Client's end";
  ASSERT_EQ(kill(client->pid(), SIGCONT), 0);

  ASSERT_TRUE(client->waitForLineStartingWith("Cekam")) << client->errorOutput();
  auto next = server.accept();
  ASSERT_TRUE(next) << client->errorOutput();
  ASSERT_TRUE(client->waitForLineStartingWith("Posilam")) << client->errorOutput();
  EXPECT_EQ(next->readToEnd(), message);
  EXPECT_EQ(client->errorOutput(), "");
}

}  // namespace
