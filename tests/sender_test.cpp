// SPDX-License-Identifier: MIT
// The send loop and the sender, as a server sees them and as the terminal
// shows them.
#include <netdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "namespaces.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::Server;
using namespace std::chrono_literals;

// A running Client and the server it sends to, with the port it announces.
class SenderTest : public testing::Test {
 protected:
  explicit SenderTest(int wait = 2) : server_(Server::withWait(wait)) {}

  // Starts Client and waits until it listens.
  ChildProcess& start() {
    client_ = harness::startOnPortZero(server_.port()).client;
    return *client_;
  }

  // Starts Client on port 0, which no other process can hold, without waiting
  // for its listener: for runs whose standard output is closed or held.
  ChildProcess& startOnPortZero(const harness::StartOptions& options) {
    clientPort_ = 0;
    client_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"0", "127.0.0.1", std::to_string(server_.port())}, options);
    return *client_;
  }

  // Accepts one pass's connection and returns all it carried.
  std::string receivePass() {
    auto connection = server_.accept();
    EXPECT_TRUE(connection) << "no connection from Client; it said: "
                            << (client_ ? client_->errorOutput() : "");
    if (!connection) {
      return {};
    }
    const auto received = connection->readToEnd();
    EXPECT_TRUE(received) << "the connection did not end cleanly";
    return received.value_or("");
  }

  std::string expectedMessage() const {
    return harness::expectedMessage(clientPort_, server_.port());
  }

  Server server_;
  int clientPort_ = 0;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(SenderTest, ServerReceivesExactlyTheClientMessage) {
  start();
  const std::string received = receivePass();
  const std::string port = std::to_string(clientPort_);
  ASSERT_EQ(received.size(), port.size() + 1 + 16000);
  EXPECT_EQ(received.substr(0, port.size() + 1), port + "#");
  EXPECT_EQ(received, expectedMessage());
}

TEST_F(SenderTest, EchoesTheMessageBeforeTheWaitLine) {
  auto& client = start();
  receivePass();
  ASSERT_TRUE(client.waitUntilPrinted("Cekam"));
  // The first pass may be over before the listener's line; its two lines
  // are the first of their kind either way.
  std::vector<std::string> firstPass;
  for (const auto& line : client.lines()) {
    if (firstPass.size() < 2 && (line.starts_with("Posilam") || line.starts_with("Cekam"))) {
      firstPass.push_back(line);
    }
  }
  const std::vector<std::string> expected = {"Posilam: " + expectedMessage(), "Cekam 2s"};
  EXPECT_EQ(firstPass, expected);
}

TEST_F(SenderTest, EveryPassAndEveryRunSendsTheSameMessage) {
  for (int run = 0; run < 2; ++run) {
    auto& client = start();
    for (int pass = 0; pass < (run == 0 ? 3 : 1); ++pass) {
      EXPECT_EQ(receivePass(), expectedMessage()) << "run " << run << ", pass " << pass;
      EXPECT_EQ(client.waitForLineStartingWith("Posilam"), "Posilam: " + expectedMessage());
    }
    client_.reset();
    // Ended by its id and reaped, the first run can connect no more; a pass
    // it had begun when it was killed waits in the backlog, and goes.
    while (server_.accept(0ms)) {
    }
  }
}

TEST_F(SenderTest, PassesAreTheWaitApart) {
  start();
  // The first pass may already wait in the backlog when the test accepts it;
  // from the second on the test is waiting in accept when each arrives.
  receivePass();
  receivePass();
  const auto first = Clock::now();
  receivePass();
  const auto apart = Clock::now() - first;
  EXPECT_GE(apart, 1900ms);
  EXPECT_LT(apart, 3500ms);
}

TEST_F(SenderTest, DescriptorCountStaysFlatPassAfterPass) {
  auto& client = start();
  receivePass();
  receivePass();
  ASSERT_TRUE(client.waitForLineStartingWith("Cekam"));
  ASSERT_TRUE(client.waitForLineStartingWith("Cekam"));
  const int before = harness::openDescriptorCount(client.pid());
  for (int pass = 0; pass < 3; ++pass) {
    receivePass();
    ASSERT_TRUE(client.waitForLineStartingWith("Cekam"));
  }
  EXPECT_EQ(harness::openDescriptorCount(client.pid()), before);
}

TEST_F(SenderTest, ServerThatGreetsFirstSeesWholeMessageAndCleanEnd) {
  // A small pipe holds Client in its echo until the greeting has arrived, so
  // the greeting is always waiting unread when Client closes.
  auto& client = startOnPortZero({.stdoutPipeCapacity = 4096});
  for (int pass = 0; pass < 2; ++pass) {
    auto connection = server_.accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->sendAll("Vitejte na serveru\r\n"));
    ASSERT_TRUE(client.waitForLineStartingWith("Posilam"));
    const auto received = connection->readToEnd();
    ASSERT_TRUE(received) << "reset instead of a normal end of stream";
    EXPECT_EQ(*received, expectedMessage());
    // By the wait line Client has closed its end; a reset would have come.
    ASSERT_TRUE(client.waitForLineStartingWith("Cekam"));
    EXPECT_EQ(connection->pendingError(), 0) << harness::errorText(connection->pendingError());
  }
}

struct ClosedStreamCase {
  std::string name;
  harness::StartOptions options;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const ClosedStreamCase& c, std::ostream* os) { *os << c.name; }
};

class ClosedStreamTest : public SenderTest, public testing::WithParamInterface<ClosedStreamCase> {};

// Client opens a closed standard descriptor on /dev/null before anything
// else, so that none of its sockets takes the place and gets its lines.
TEST_P(ClosedStreamTest, ServerGetsNothingButTheMessage) {
  auto& client = startOnPortZero(GetParam().options);
  EXPECT_EQ(receivePass(), expectedMessage());
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string target = harness::descriptorTarget(client.pid(), fd);
    EXPECT_NE(target, "") << "descriptor " << fd << " is closed";
    EXPECT_FALSE(target.starts_with("socket:")) << "descriptor " << fd << " is a socket";
  }
  EXPECT_EQ(receivePass(), expectedMessage());
}

INSTANTIATE_TEST_SUITE_P(
    StandardStreams, ClosedStreamTest,
    testing::Values(ClosedStreamCase{"StdinClosed", {.closeStdin = true}},
                    ClosedStreamCase{"StdoutClosed", {.closeStdout = true}},
                    ClosedStreamCase{"StderrClosed", {.closeStderr = true}},
                    ClosedStreamCase{
                        "AllClosed",
                        {.closeStdin = true, .closeStdout = true, .closeStderr = true}}),
    [](const testing::TestParamInfo<ClosedStreamCase>& info) { return info.param.name; });

// The wait is the second value the generator gives after seeding with the
// server port; a few servers show it is not a constant.
TEST(WaitLineTest, ShowsTheWaitTheGeneratorGives) {
  for (const int wait : {2, 7, 11}) {
    const Server server = Server::withWait(wait);
    ChildProcess client({"0", "localhost", std::to_string(server.port())});
    auto connection = server.accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->readToEnd());
    EXPECT_EQ(client.waitForLineStartingWith("Cekam"), "Cekam " + std::to_string(wait) + "s");
  }
}

TEST(SenderFailureTest, UnresolvableHostReportsResolverText) {
  // A blank makes the C library reject the name without asking a name server.
  const char* host = "no such host";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host, nullptr, &hints, &found);
  ASSERT_NE(status, 0);

  const auto finished = harness::runToExit({"0", host, "2727"});

  EXPECT_EQ(harness::endingOf(finished.status), "exit 1");
  EXPECT_EQ(finished.errorOutput,
            std::string("Hostitel nenalezen: ") + gai_strerror(status) + "\n");
  for (const auto& line : finished.lines) {
    EXPECT_FALSE(line.starts_with("Posilam")) << "nothing is echoed before a connection";
  }
}

TEST(SenderFailureTest, RefusedConnectionReportsSystemText) {
  const int closedPort = harness::freePort();
  const auto finished = harness::runToExit({"0", "127.0.0.1", std::to_string(closedPort)});

  EXPECT_EQ(harness::endingOf(finished.status), "exit 1");
  EXPECT_EQ(finished.errorOutput, harness::failureLine("Chyba pripojeni", ECONNREFUSED));
}

// Servers as they behave on a real network: a new connection's first flight
// is less than one message, which a receive buffer this small shows on
// loopback.
constexpr int smallReceiveBuffer = 2048;
// A slow server's reading: this much every pause.
constexpr std::size_t slowReadChunk = 1024;
constexpr std::chrono::milliseconds slowReadPause{10};
// Runs of one case, so that no lucky moment decides it.
constexpr int runsPerCase = 5;

std::string writeReportOnReset() {
  return harness::failureLine("Nejde zapsat do socketu :(", ECONNRESET);
}

// What a server does with a connection it has accepted, named for listings.
struct ServerCase {
  std::string name;
  std::function<void(harness::Connection&)> act;
  friend void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }
};

std::string caseName(const testing::TestParamInfo<ServerCase>& info) {
  return info.param.name;
}

// The server acts, then reads slowly.
class SlowServerTest : public testing::TestWithParam<ServerCase> {};

TEST_P(SlowServerTest, GetsEveryByteAndANormalEndPassAfterPass) {
  const Server server = Server::withWait(2, smallReceiveBuffer);
  auto client = harness::startOnPortZero(server.port()).client;
  const std::string message = harness::expectedMessage(0, server.port());
  const auto cpuBefore = harness::cpuTime(client->pid());
  for (int pass = 0; pass < 3; ++pass) {
    auto connection = server.accept();
    ASSERT_TRUE(connection) << client->errorOutput();
    GetParam().act(*connection);
    const auto received = connection->readToEndSlowly(slowReadChunk, slowReadPause);
    ASSERT_TRUE(received) << "pass " << pass << ": no normal end of stream";
    EXPECT_EQ(received->size(), message.size()) << "pass " << pass;
    EXPECT_EQ(*received, message) << "pass " << pass;
    // By the wait line Client has closed its end; unread greeting would have
    // turned that close into a reset.
    ASSERT_TRUE(client->waitForLineStartingWith("Cekam")) << client->errorOutput();
    EXPECT_EQ(connection->pendingError(), 0) << harness::errorText(connection->pendingError());
  }
  // Each pass is read for about 160 ms; a wait that spun instead of pausing
  // would take about all of that.
  EXPECT_LT(harness::cpuTime(client->pid()) - cpuBefore, 100ms);
  EXPECT_TRUE(client->isRunning());
  EXPECT_EQ(client->errorOutput(), "");
}

void greet(harness::Connection& connection) {
  ASSERT_TRUE(connection.sendAll("220 hello\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Servers, SlowServerTest,
                         testing::Values(ServerCase{"Greets", greet},
                                         ServerCase{"GreetsAndEndsItsStream",
                                                    [](harness::Connection& connection) {
                                                      greet(connection);
                                                      connection.shutdownWrite();
                                                    }}),
                         caseName);

// The server's act ends the connection.
class EarlyEndTest : public testing::TestWithParam<ServerCase> {};

// Through a small window most of the message is still Client's when the
// server ends the connection, whatever moment that happens at.
TEST_P(EarlyEndTest, ServerThatEndsBeforeAcknowledgingAllGetsTheWriteReport) {
  const Server server(harness::defaultBacklog, smallReceiveBuffer);
  for (int run = 0; run < runsPerCase; ++run) {
    ChildProcess client({"0", "127.0.0.1", std::to_string(server.port())});
    auto connection = server.accept();
    ASSERT_TRUE(connection) << client.errorOutput();
    GetParam().act(*connection);

    EXPECT_EQ(harness::endingOf(client.waitForExit()), "exit 1");
    EXPECT_EQ(client.errorOutput(), writeReportOnReset()) << "run " << run;
    const auto& lines = client.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Posilam: "); }))
        << "run " << run << ": the echo comes before the write";
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("Cekam"); }))
        << "run " << run << ": no next pass after an undelivered message";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, EarlyEndTest,
                         testing::Values(ServerCase{"ReadsHundredBytesAndCloses",
                                                    [](harness::Connection& connection) {
                                                      ASSERT_TRUE(connection.readExactly(100));
                                                      connection.closeNow();
                                                    }},
                                         ServerCase{"ResetsAtOnce",
                                                    [](harness::Connection& connection) {
                                                      connection.reset();
                                                    }},
                                         // Once the message is on its way: the write is past.
                                         ServerCase{"ReadsOneByteAndResets",
                                                    [](harness::Connection& connection) {
                                                      ASSERT_TRUE(connection.readExactly(1));
                                                      connection.reset();
                                                    }}),
                         caseName);

TEST(DeliveryTest, ServerThatKeepsItsEndOpenDoesNotDelayTheNextPass) {
  const Server server = Server::withWait(2);
  auto client = harness::startOnPortZero(server.port()).client;
  std::vector<harness::Connection> keptOpen;
  for (int pass = 0; pass < 3; ++pass) {
    const auto before = Clock::now();
    auto connection = server.accept();
    ASSERT_TRUE(connection) << client->errorOutput();
    // The first pass may already wait in the backlog; each later one comes
    // the wait after the one before, which stays open.
    if (pass > 0) {
      const auto apart = Clock::now() - before;
      EXPECT_GE(apart, 1900ms) << "pass " << pass;
      EXPECT_LT(apart, 2500ms) << "pass " << pass;
    }
    EXPECT_EQ(connection->readToEnd(), harness::expectedMessage(0, server.port()));
    keptOpen.push_back(std::move(*connection));
  }
  EXPECT_EQ(client->errorOutput(), "");
}

struct StallWakeUpCase {
  std::string name;
  // The server ends its own stream as it accepts.
  bool endsItsStream;
  friend void PrintTo(const StallWakeUpCase& c, std::ostream* os) { *os << c.name; }
};

class StallWakeUpTest : public testing::TestWithParam<StallWakeUpCase> {};

// However the delivery stalls, the sending thread sleeps until something
// can have changed: it wakes at most 20 times a second.
TEST_P(StallWakeUpTest, SendingThreadWakesAtMostTwentyTimesASecond) {
  constexpr int mostWakeUpsPerSecond = 20;
  constexpr std::chrono::seconds counted{3};
  const Server server(harness::defaultBacklog, smallReceiveBuffer);
  ChildProcess client({"0", "127.0.0.1", std::to_string(server.port())});
  auto connection = server.accept();
  ASSERT_TRUE(connection);
  if (GetParam().endsItsStream) {
    connection->shutdownWrite();
  }
  // By the echo the delivery has begun; the window holds less than the
  // message, so it stalls at once.
  ASSERT_TRUE(client.waitUntilPrinted("Posilam"));
  ASSERT_TRUE(connection->readExactly(1)) << "nothing of the message came";
  const long before = harness::mainThreadWakeUps(client.pid());
  EXPECT_FALSE(client.waitForErrorText("Nejde zapsat", 1, counted)) << client.errorOutput();
  const long wakeUps = harness::mainThreadWakeUps(client.pid()) - before;
  EXPECT_LE(wakeUps, mostWakeUpsPerSecond * counted.count())
      << wakeUps << " wake-ups in " << counted.count() << " s";
}

INSTANTIATE_TEST_SUITE_P(Servers, StallWakeUpTest,
                         testing::Values(StallWakeUpCase{"NeverReads", false},
                                         StallWakeUpCase{"EndsItsStreamAndNeverReads", true}),
                         [](const testing::TestParamInfo<StallWakeUpCase>& info) {
                           return info.param.name;
                         });

// A server that takes the message at 1 KB a second, 16 s for all of it, is
// waited for as long as it keeps acknowledging.
TEST(DeliveryTest, ServerReadingAKilobyteASecondGetsEveryByteAndNoReport) {
  const Server server = Server::withWait(2, smallReceiveBuffer);
  auto client = harness::startOnPortZero(server.port()).client;
  auto connection = server.accept();
  ASSERT_TRUE(connection) << client->errorOutput();
  const auto received = connection->readToEndSlowly(slowReadChunk, 1s, 30s);
  ASSERT_TRUE(received) << "no normal end of stream; Client said: " << client->errorOutput();
  EXPECT_EQ(*received, harness::expectedMessage(0, server.port()));
  ASSERT_TRUE(client->waitForLineStartingWith("Cekam")) << client->errorOutput();
  EXPECT_EQ(client->errorOutput(), "");
  EXPECT_TRUE(client->isRunning());
}

// A send buffer smaller than the message, as a small system's defaults
// give it, set in a network of the test's own: the writing waits for the
// buffer to drain, again and again, and resumes each time.
class SmallSendBufferTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = harness::enterOwnNetwork();
    if (why.empty()) {
      why = harness::setNetworkSetting("ipv4/tcp_wmem", "4096 4096 4096");
    }
    if (!why.empty()) {
      GTEST_SKIP() << "no network of the test's own, so no send buffer of its own: " << why;
    }
  }
};

TEST_F(SmallSendBufferTest, EveryPassIsDeliveredWhole) {
  const Server server = Server::withWait(2, smallReceiveBuffer);
  auto client = harness::startOnPortZero(server.port()).client;
  const std::string message = harness::expectedMessage(0, server.port());
  for (int pass = 0; pass < 2; ++pass) {
    auto connection = server.accept();
    ASSERT_TRUE(connection) << client->errorOutput();
    EXPECT_EQ(connection->readToEndSlowly(slowReadChunk, slowReadPause), message)
        << "pass " << pass << "; Client said: " << client->errorOutput();
    ASSERT_TRUE(client->waitForLineStartingWith("Cekam")) << client->errorOutput();
  }
  EXPECT_EQ(client->errorOutput(), "");
}

TEST(SenderFailureTest, ServerGoneBeforeTheWriteIsReportedNotASignal) {
  const Server server;
  // A small pipe holds Client in its echo, which comes before the write,
  // until the server has gone.
  ChildProcess client({"0", "127.0.0.1", std::to_string(server.port())},
                      {.stdoutPipeCapacity = 4096});
  auto connection = server.accept();
  ASSERT_TRUE(connection);
  // A server that ends its stream and then resets: the write meets a broken
  // pipe, which raises SIGPIPE unless the sender asks for none.
  connection->shutdownWrite();
  connection->reset();

  EXPECT_EQ(harness::endingOf(client.waitForExit()), "exit 1");
  EXPECT_EQ(client.errorOutput(), writeReportOnReset());
  const auto& lines = client.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Posilam: ");
  })) << "the echo comes before the write";
}

}  // namespace
