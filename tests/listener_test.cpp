// SPDX-License-Identifier: MIT
// The listener, as its peers and the terminal see it: what each peer's text
// becomes, and what no peer can do to the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "namespaces.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::Server;
using namespace std::chrono_literals;

bool always(const std::string& /*line*/) {
  return true;
}

// A running Client whose send loop has a quiet server (the longest wait), and
// helpers to play its peers.
class ListenerTest : public testing::Test {
 protected:
  // Starts Client with the port argument that argumentFor gives for a free
  // port; returns its "Posloucham: " line.
  std::string start(std::string (*argumentFor)(int port)) {
    auto listening = harness::startListening([&](int port) {
      return std::vector<std::string>{argumentFor(port), "127.0.0.1",
                                      std::to_string(server_.port())};
    });
    port_ = listening.port;
    client_ = std::move(listening.client);
    return listening.line;
  }

  // Starts Client on a port the system gives it and waits until it listens.
  ChildProcess& startListening(const harness::StartOptions& options = {}) {
    auto listening = harness::startOnPortZero(server_.port(), options);
    port_ = listening.port;
    client_ = std::move(listening.client);
    return *client_;
  }

  // Waits until Client holds count connections from its peers.
  bool waitForConnectionsHeld(int count) {
    return client_->waitUntil(
        [&] { return harness::connectionCount(client_->pid(), port_) == count; });
  }

  // Waits for the "Precteno: " line of text and the empty line after it.
  void expectPrinted(const std::string& text) {
    ASSERT_EQ(client_->waitForLineStartingWith("Precteno: "), "Precteno: " + text);
    EXPECT_EQ(client_->waitForLine(always), "") << "the text is followed by an empty line";
  }

  Server server_ = Server::withWait(11);
  int port_ = 0;
  std::unique_ptr<ChildProcess> client_;
};

struct PortLineCase {
  const char* name;
  std::string (*argument)(int freePort);
  // The port the listener is expected to bind; 0 when the system picks it.
  int (*boundPort)(int freePort);
};

constexpr PortLineCase portLineCases[] = {
    {"Decimal", [](int port) { return std::to_string(port); }, [](int port) { return port; }},
    {"Zero", [](int) { return std::string("0"); }, [](int) { return 0; }},
    {"Above65535ListensOnLow16Bits", [](int port) { return std::to_string(port + 65536); },
     [](int port) { return port; }},
};

class ListeningLineTest : public ListenerTest, public testing::WithParamInterface<PortLineCase> {};

TEST_P(ListeningLineTest, PrintsTheSettingAndServesOnTheBoundPort) {
  const auto& testCase = GetParam();
  const std::string line = start(testCase.argument);
  ASSERT_EQ(line, "Posloucham: " + testCase.argument(port_));
  auto& client = *client_;

  const auto ports = harness::listeningPorts(client.pid());
  ASSERT_EQ(ports.size(), 1U);
  if (testCase.boundPort(port_) != 0) {
    EXPECT_EQ(ports[0], testCase.boundPort(port_));
  }
  ASSERT_TRUE(harness::sendAsPeer(ports[0], "hello"));
  expectPrinted("hello");
}

INSTANTIATE_TEST_SUITE_P(Ports, ListeningLineTest, testing::ValuesIn(portLineCases),
                         [](const testing::TestParamInfo<PortLineCase>& info) {
                           return info.param.name;
                         });

struct PeerTextCase {
  std::string name;
  std::string sent;
  std::string printed;
  friend void PrintTo(const PeerTextCase& c, std::ostream* os) { *os << c.name; }
};

class PeerTextTest : public ListenerTest, public testing::WithParamInterface<PeerTextCase> {};

TEST_P(PeerTextTest, OneReadIsPrintedUpToItsFirstZeroByte) {
  // A first peer's line, held in a small pipe, keeps the listener busy until
  // the whole text of the second has arrived, so one read can take it all.
  auto& client = startListening({.stdoutPipeCapacity = 4096});
  client.holdStandardOutput(true);
  const std::string holder(8000, 'h');
  ASSERT_TRUE(harness::sendAsPeer(port_, holder));
  ASSERT_TRUE(harness::sendAsPeer(port_, GetParam().sent));
  client.holdStandardOutput(false);
  expectPrinted(holder);
  expectPrinted(GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PeerTextTest,
    testing::Values(
        PeerTextCase{"Hello", "hello", "hello"}, PeerTextCase{"NothingSent", "", ""},
        PeerTextCase{"ZeroByteInside", std::string("hel\0lo", 6), "hel"},
        PeerTextCase{"Exactly32768Bytes", std::string(32768, 'x'), std::string(32768, 'x')},
        PeerTextCase{"MoreThan32768Bytes", std::string(40000, 'y'), std::string(32768, 'y')}),
    [](const testing::TestParamInfo<PeerTextCase>& info) { return info.param.name; });

// The report of a peer's failure goes to /dev/null then, not into a socket
// that took the place of standard error.
TEST_F(ListenerTest, ServesPeersWhenStartedWithStandardErrorClosed) {
  auto& client = startListening({.closeStderr = true});
  auto resetting = harness::connectTo(port_);
  ASSERT_TRUE(resetting);
  resetting->reset();
  for (const std::string text : {"first", "second"}) {
    ASSERT_TRUE(harness::sendAsPeer(port_, text));
    expectPrinted(text);
  }
  EXPECT_TRUE(client.isRunning());
}

TEST_F(ListenerTest, ServesPeersOnEveryInterface) {
  startListening();
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    auto peer = harness::connectTo(port_, nullptr, address);
    ASSERT_TRUE(peer) << "refused on " << address;
    ASSERT_TRUE(peer->sendAll(std::string("to ") + address));
    peer->shutdownWrite();
    expectPrinted(std::string("to ") + address);
  }
}

TEST_F(ListenerTest, ListensWithABacklogOf5) {
  auto& client = startListening();
  const auto sockets = harness::listeningSockets(client.pid());
  ASSERT_EQ(sockets.size(), 1U);
  EXPECT_EQ(sockets[0].backlog, 5);
}

TEST_F(ListenerTest, PeerThatResetsIsReportedAndTheNextIsServed) {
  auto& client = startListening();
  auto resetting = harness::connectTo(port_);
  ASSERT_TRUE(resetting);
  resetting->reset();
  ASSERT_TRUE(harness::sendAsPeer(port_, "after the reset"));
  expectPrinted("after the reset");
  EXPECT_EQ(client.errorOutput(), harness::failureLine("Chyba pri cteni :(", ECONNRESET));
  EXPECT_TRUE(client.isRunning());
}

// How a silent peer that is dropped is reported: its read found nothing.
std::string silenceReport() {
  return harness::failureLine("Chyba pri cteni :(", EAGAIN);
}

// What Client has reported of the silent peers it dropped, singly or in
// summary lines.
harness::DropReportCount dropReports(const ChildProcess& client) {
  const std::string report = silenceReport();
  return harness::countDropReports(client.errorOutput(), report.substr(0, report.size() - 1));
}

long droppedSoFar(const ChildProcess& client) {
  return dropReports(client).dropped();
}

// Opens count connections to port that send nothing. Each is accepted (and
// held or dropped) before the next is opened: past a full backlog of 5 the
// system may keep a connection that Client never sees.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to, and how many
std::vector<harness::Connection> openSilentPeers(ChildProcess& client, int port, int count) {
  const int heldBefore = harness::connectionCount(client.pid(), port);
  const long droppedBefore = droppedSoFar(client);
  auto accepted = [&] {
    return harness::connectionCount(client.pid(), port) - heldBefore + droppedSoFar(client) -
           droppedBefore;
  };
  std::vector<harness::Connection> silent;
  for (int peer = 0; peer < count; ++peer) {
    auto connection = harness::connectTo(port);
    if (!connection) {
      throw std::runtime_error("silent peer refused: " + client.errorOutput());
    }
    silent.push_back(std::move(*connection));
    if (!client.waitUntil([&] { return accepted() >= peer + 1; })) {
      throw std::runtime_error("silent peer not accepted: " + client.errorOutput());
    }
  }
  return silent;
}

// The longest a talking peer may wait for its line, however many silent
// peers are open.
constexpr auto talkerLimit = 2s;

TEST_F(ListenerTest, SilentPeerHoldsNoOneAndIsDroppedAfterFiveSeconds) {
  auto& client = startListening();
  const auto silent = harness::connectTo(port_);
  ASSERT_TRUE(silent);
  const auto connected = Clock::now();
  ASSERT_TRUE(waitForConnectionsHeld(1)) << "the silent peer is not accepted";

  ASSERT_TRUE(harness::sendAsPeer(port_, "after the silent one"));
  ASSERT_EQ(client.waitForLineStartingWith("Precteno: ", talkerLimit),
            "Precteno: after the silent one")
      << "the silent peer holds the next one";
  EXPECT_EQ(client.errorOutput(), "") << "the silent peer is dropped too soon";

  ASSERT_TRUE(client.waitForErrorText(silenceReport()));
  const auto held = Clock::now() - connected;
  EXPECT_GE(held, 4500ms);
  EXPECT_LT(held, 7000ms);
  EXPECT_EQ(client.errorOutput(), silenceReport());
  EXPECT_TRUE(silent->seesEndOfStream()) << "the silent peer's connection is closed";
  EXPECT_TRUE(waitForConnectionsHeld(0));
}

// Eight silent peers whose time is up together: the first five are
// reported as a single one is, and the other three in one summary line once
// their second is over, though no peer comes to wake the listener.
TEST_F(ListenerTest, DropsPastFiveASecondAreSummedUpInOneLine) {
  auto& client = startListening();
  constexpr int silentPeers = 8;
  constexpr int reportedSingly = 5;  // as the listener has it
  const auto connected = Clock::now();
  const auto silent = openSilentPeers(client, port_, silentPeers);
  const std::string summary = harness::dropSummaryLine(silentPeers - reportedSingly);
  ASSERT_TRUE(client.waitForErrorText(summary, 1, 9s)) << client.errorOutput();
  EXPECT_GE(Clock::now() - connected, 5500ms) << "summed up before their second was over";
  std::string expected;
  for (int peer = 0; peer < reportedSingly; ++peer) {
    expected += silenceReport();
  }
  EXPECT_EQ(client.errorOutput(), expected + summary);
  for (const auto& connection : silent) {
    EXPECT_TRUE(connection.seesEndOfStream()) << "a silent peer's connection is left open";
  }
}

// 20 silent peers open, then for 6.5 s two more every half second and a
// talking peer beside them: each talker's line comes within 2 s of its
// connect, and every silent peer is dropped and reported, none printed.
TEST_F(ListenerTest, SilentFloodDoesNotDelayTalkers) {
  auto& client = startListening();
  constexpr int silentAtFirst = 20;
  constexpr int silentPerTick = 2;
  constexpr int ticks = 13;
  constexpr auto tick = 500ms;
  auto silent = openSilentPeers(client, port_, silentAtFirst);
  const auto start = Clock::now();
  for (int at = 0; at < ticks; ++at) {
    // The arrivals keep to their schedule, whatever Client does.
    std::this_thread::sleep_until(start + at * tick);
    for (auto& connection : openSilentPeers(client, port_, silentPerTick)) {
      silent.push_back(std::move(connection));
    }
    const std::string text = "talker " + std::to_string(at);
    auto talker = harness::connectTo(port_);
    ASSERT_TRUE(talker);
    const auto connected = Clock::now();
    ASSERT_TRUE(talker->sendAll(text));
    const auto line = client.waitForLine(
        [&](const std::string& line) { return line == "Precteno: " + text; }, talkerLimit);
    ASSERT_TRUE(line) << text << " not printed within 2 s of its connect";
    EXPECT_LT(Clock::now() - connected, talkerLimit);
  }

  const long silentPeers = static_cast<long>(silent.size());
  ASSERT_TRUE(client.waitUntil([&] { return droppedSoFar(client) >= silentPeers; }, 15s))
      << droppedSoFar(client) << " of " << silentPeers << " silent peers reported";
  const auto reports = dropReports(client);
  EXPECT_EQ(reports.dropped(), silentPeers) << "only silent peers are reported";
  EXPECT_EQ(reports.otherLines, 0) << client.errorOutput();
  for (const auto& connection : silent) {
    EXPECT_TRUE(connection.seesEndOfStream()) << "a silent peer's connection is left open";
  }
  EXPECT_TRUE(waitForConnectionsHeld(0));
  const auto& lines = client.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Precteno: "); }),
            ticks)
      << "a silent peer was printed as a text";
}

// A peer that is accepted and waits a while before it acts, as real peers
// on a slow link do.
struct LatePeerCase {
  const char* name;
  std::chrono::milliseconds silence;
  // What the peer then does to its connection.
  void (*act)(harness::Connection& connection);
  // The line printed for it, or the report made instead when empty.
  const char* printed;
  int reportedErrno;
  friend void PrintTo(const LatePeerCase& c, std::ostream* os) { *os << c.name; }
};

constexpr LatePeerCase latePeerCases[] = {
    {"SendsWithinFourSeconds", 3500ms,
     [](harness::Connection& connection) { ASSERT_TRUE(connection.sendAll("slow talker")); },
     "Precteno: slow talker", 0},
    {"ClosesWithoutSending", 0ms,
     [](harness::Connection& connection) { connection.shutdownWrite(); }, "Precteno: ", 0},
    {"Resets", 0ms, [](harness::Connection& connection) { connection.reset(); }, "", ECONNRESET},
};

class LatePeerTest : public ListenerTest, public testing::WithParamInterface<LatePeerCase> {};

TEST_P(LatePeerTest, IsServedOnceItActsAndHoldsNoOneMeanwhile) {
  const auto& testCase = GetParam();
  auto& client = startListening();
  auto late = harness::connectTo(port_);
  ASSERT_TRUE(late);
  const auto connected = Clock::now();
  ASSERT_TRUE(waitForConnectionsHeld(1)) << "the late peer is not accepted";
  ASSERT_TRUE(harness::sendAsPeer(port_, "meanwhile"));
  ASSERT_EQ(client.waitForLineStartingWith("Precteno: ", talkerLimit), "Precteno: meanwhile");
  ASSERT_EQ(client.waitForLine(always), "");

  // The peer keeps to its own pace: it is the one being slow.
  std::this_thread::sleep_until(connected + testCase.silence);
  testCase.act(*late);
  if (testCase.reportedErrno == 0) {
    EXPECT_EQ(client.waitForLineStartingWith("Precteno: ", talkerLimit), testCase.printed);
    EXPECT_EQ(client.errorOutput(), "");
  } else {
    EXPECT_TRUE(client.waitForErrorText("Chyba pri cteni", 1, talkerLimit));
    EXPECT_EQ(client.errorOutput(),
              harness::failureLine("Chyba pri cteni :(", testCase.reportedErrno));
  }
  EXPECT_TRUE(waitForConnectionsHeld(0));
  EXPECT_TRUE(client.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Peers, LatePeerTest, testing::ValuesIn(latePeerCases),
                         [](const testing::TestParamInfo<LatePeerCase>& info) {
                           return info.param.name;
                         });

// More silent peers than may wait: the ones that have waited longest are
// dropped at once to make room, and a talker is still served. A low
// descriptor limit makes the room small enough to fill.
TEST(WaitingLimitTest, SilentPeersPastTheLimitDropTheOldest) {
  constexpr int mayWait = 64;
  constexpr int descriptorsForTheRest = 3 + 5;  // the standard three and the listener's reserve
  constexpr int extra = 16;
  const Server server = Server::withWait(11);
  auto listening =
      harness::startOnPortZero(server.port(), {.descriptorLimit = mayWait + descriptorsForTheRest});
  auto& client = *listening.client;
  const int port = listening.port;
  const auto firstConnected = Clock::now();
  const auto silent = openSilentPeers(client, port, mayWait + extra);
  ASSERT_TRUE(client.waitUntil([&] { return droppedSoFar(client) >= extra; }, 3s))
      << "the oldest are not dropped before their time";
  EXPECT_EQ(droppedSoFar(client), extra);
  for (int peer = 0; peer < extra; ++peer) {
    EXPECT_TRUE(silent[peer].seesEndOfStream(0ms)) << "peer " << peer << " is not dropped";
  }
  EXPECT_FALSE(silent[extra].seesEndOfStream(0ms)) << "a newer peer is dropped first";
  EXPECT_FALSE(silent.back().seesEndOfStream(0ms)) << "a newer peer is dropped first";
  EXPECT_EQ(harness::connectionCount(client.pid(), port), mayWait);
  ASSERT_TRUE(harness::sendAsPeer(port, "past the limit"));
  EXPECT_EQ(client.waitForLineStartingWith("Precteno: ", talkerLimit), "Precteno: past the limit");
  EXPECT_LT(Clock::now() - firstConnected, 4s) << "the oldest were dropped by their time only";
}

// A soft descriptor limit below the hard one does not hold Client to it: it
// takes all the system allows, and every silent peer of a few hundred waits.
TEST(WaitingLimitTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  constexpr int softLimit = 64;
  constexpr int silentPeers = 200;
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(server.port(), {.softDescriptorLimit = softLimit});
  auto& client = *listening.client;
  const auto limits = harness::descriptorLimits(client.pid());
  if (limits.hard <= silentPeers + 16) {
    GTEST_SKIP() << "a hard limit of " << limits.hard << " descriptors leaves no room for "
                 << silentPeers << " silent peers";
  }
  EXPECT_EQ(limits.soft, limits.hard);

  const auto silent = openSilentPeers(client, listening.port, silentPeers);
  EXPECT_EQ(harness::connectionCount(client.pid(), listening.port), silentPeers);
  EXPECT_TRUE(client.errorOutput().empty())
      << "a silent peer was dropped before its time: " << client.errorOutput().substr(0, 200);
}

// A flood of silent peers cannot take the descriptors that the send loop
// needs: with few allowed, fewer wait, and the passes go on.
TEST(FewDescriptorsTest, SilentFloodLeavesTheSenderItsSocket) {
  constexpr int descriptorLimit = 32;
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(server.port(), {.descriptorLimit = descriptorLimit});
  auto& client = *listening.client;

  const auto silent = openSilentPeers(client, listening.port, descriptorLimit + 8);
  // Client keeps 8 of the 32 for the rest of the process (the standard three
  // and a reserve of 5), so the others are dropped at once; those 24 wait
  // for 5 s.
  const long dropped = static_cast<long>(silent.size()) - (descriptorLimit - 8);
  ASSERT_TRUE(client.waitUntil([&] { return droppedSoFar(client) >= dropped; }, 4s))
      << client.errorOutput();
  // Passes that began before this point are passed over; the next one needs
  // a socket while the silent peers are held.
  while (auto earlier = server.accept(0ms)) {
    earlier->readToEnd();
  }
  const auto pass = server.accept(3s);
  ASSERT_TRUE(pass) << client.errorOutput();
  EXPECT_EQ(pass->readToEnd(), harness::expectedMessage(0, server.port()));
  EXPECT_LT(harness::openDescriptorCount(client.pid()), descriptorLimit);
  EXPECT_TRUE(client.isRunning()) << client.errorOutput();
}

// What Client keeps of its descriptors beside the waiting connections covers
// a whole pass while the room is full and the listener holds one more: the
// sender's socket and the resolver's file for a name from the hosts file.
// The listener is held in a talker's line, its connection open, by a small
// pipe left unread, while the next pass resolves the server's name.
TEST(FewDescriptorsTest, FullRoomLeavesTheSenderItsSocketAndTheResolverItsFile) {
  if (const std::string why = harness::useOwnHostsFile("127.0.0.1 server.reserve.test\n");
      !why.empty()) {
    GTEST_SKIP() << "the test needs a hosts file of its own: " << why;
  }
  constexpr int descriptorLimit = 32;
  constexpr int mayWait = descriptorLimit - 3 - 5;  // the standard three and the reserve
  const Server server = Server::withWait(2);
  auto listening = harness::startListening(
      [&](int port) {
        return std::vector<std::string>{std::to_string(port), "server.reserve.test",
                                        std::to_string(server.port())};
      },
      {.stdoutPipeCapacity = 4096, .descriptorLimit = descriptorLimit});
  auto& client = *listening.client;
  // The next pass is 2 s away: the room fills, and the listener is held,
  // well before it.
  ASSERT_TRUE(client.waitUntilPrinted("Cekam 2s"));
  while (auto earlier = server.accept(0ms)) {
    earlier->readToEnd();
  }
  // More than may wait: the room is full, whatever its size.
  const auto silent = openSilentPeers(client, listening.port, mayWait + 4);
  const int held = harness::connectionCount(client.pid(), listening.port);
  client.holdStandardOutput(true);
  // Its text there at accept, the talker is served in hand, beside the room.
  ASSERT_TRUE(harness::sendWithTheHandshake(listening.port, std::string(12000, 'h')));
  ASSERT_TRUE(client.waitUntil([&] { return client.standardOutputIsFull(); }));
  ASSERT_EQ(harness::connectionCount(client.pid(), listening.port), held + 1);
  ASSERT_FALSE(server.hasPendingConnection()) << "the next pass began before the listener was held";

  // The pass connects (its echo then waits for the pipe too).
  const auto pass = server.accept(5s);
  EXPECT_TRUE(pass) << "no pass came: " << client.errorOutput();
  client.holdStandardOutput(false);
  if (pass) {
    // Its echo read, the pass goes on to its write.
    EXPECT_TRUE(client.waitForLineStartingWith("Posilam: "));
    EXPECT_EQ(pass->readToEnd(), harness::expectedMessage(listening.port, server.port()));
  }
  EXPECT_EQ(client.errorTextCount("Too many open files"), 0) << client.errorOutput();
  EXPECT_TRUE(client.isRunning());
  EXPECT_EQ(held, mayWait);
}

TEST_F(ListenerTest, ShortOfDescriptorsIsReportedWaitedOutAndServed) {
  // A small pipe, left unread, holds the listener in a first peer's line,
  // away from accept, while the limit drops to the standard three: every
  // accept after that line finds no descriptor free.
  auto& client = startListening({.stdoutPipeCapacity = 4096});
  // The first pass is over, so the send loop holds no socket for 11 s.
  ASSERT_TRUE(client.waitUntilPrinted("Cekam "));
  client.holdStandardOutput(true);
  const std::string holder(8000, 'h');
  ASSERT_TRUE(harness::sendAsPeer(port_, holder));
  ASSERT_TRUE(client.waitForUnreadOutput());
  const long limit = harness::setDescriptorLimit(client.pid(), 3);
  ASSERT_TRUE(harness::sendAsPeer(port_, "once there is room"));
  client.holdStandardOutput(false);
  expectPrinted(holder);

  const std::string report = harness::failureLine("Chyba pri prijmu :(", EMFILE);
  ASSERT_TRUE(client.waitForErrorText(report));
  // The next report comes after the moment of this count, so three more
  // span at least two full pauses of 100 ms.
  const int seen = client.errorTextCount(report);
  const auto counted = Clock::now();
  ASSERT_TRUE(client.waitForErrorText(report, seen + 3));
  EXPECT_GE(Clock::now() - counted, 190ms) << "accept is retried after a pause, not in a spin";

  harness::setDescriptorLimit(client.pid(), limit);
  expectPrinted("once there is room");
  EXPECT_TRUE(client.isRunning());
}

// The send loop's lines come between the listener's, never inside one: not
// within a "Precteno: " line, nor between it and its empty line. The listener
// is held in the middle of a long line until the send loop waits to echo,
// and is preempted the moment it lets the console go.
TEST(ConsoleLinesTest, SendLoopNeverCutsIntoAReceivedLine) {
  const Server server = Server::withWait(5);
  auto listening = harness::startOnPortZero(server.port(), {.stdoutPipeCapacity = 4096});
  auto& client = *listening.client;
  harness::favourMainThreadOnOneProcessor(client.pid());
  // The first pass is over (its echo read, so it never waited on the pipe);
  // the next begins in 5 s.
  ASSERT_TRUE(client.waitUntilPrinted("Cekam "));
  auto firstPass = server.accept();
  ASSERT_TRUE(firstPass);
  ASSERT_TRUE(firstPass->readToEnd());

  // Three pipes' worth: the listener waits within its writes until the test
  // reads, with the console held.
  client.holdStandardOutput(true);
  const std::string text(12000, 'h');
  ASSERT_TRUE(harness::sendAsPeer(listening.port, text));
  ASSERT_TRUE(client.waitForUnreadOutput());
  ASSERT_FALSE(server.hasPendingConnection()) << "the next pass began before the received line";
  // Once the next pass has connected, its echo is what the send loop does
  // next, and it runs before the listener does.
  auto nextPass = server.accept();
  ASSERT_TRUE(nextPass);
  client.holdStandardOutput(false);

  EXPECT_EQ(client.waitForLineStartingWith("Precteno: "), "Precteno: " + text);
  EXPECT_EQ(client.waitForLine(always), "") << "the text is followed by its empty line";
  EXPECT_EQ(client.waitForLine(always), "Posilam: " + harness::expectedMessage(0, server.port()));
  EXPECT_TRUE(nextPass->readToEnd());
}

// A fatal failure on the listener thread ends the process with status 1 while
// the send loop is running, repeatedly and without a signal.
TEST(FatalFailureTest, BusyPortEndsProcessWithStatus1) {
  const Server server;
  const Server busy;
  const std::string echo = "Posilam: " + harness::expectedMessage(busy.port(), server.port());
  for (int run = 0; run < 20; ++run) {
    ChildProcess client({std::to_string(busy.port()), "127.0.0.1", std::to_string(server.port())});
    const auto status = client.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(harness::endingOf(status), "exit 1");
    EXPECT_EQ(client.errorOutput(),
              harness::failureLine("Nejde poslouchat na portu :(", EADDRINUSE));
    for (const auto& line : client.lines()) {
      EXPECT_TRUE(line == echo || line.starts_with("Cekam ")) << line.substr(0, 80);
    }
    while (auto connection = server.accept(0ms)) {
    }
  }
}

}  // namespace
