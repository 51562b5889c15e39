// The listener, as its peers and the terminal see it: what each peer's text
// becomes, and what no peer can do to the process.
#include <sys/wait.h>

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
    return client_->waitUntil([&] { return client_->connectionCount(port_) == count; });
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

  const auto ports = client.listeningPorts();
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

TEST_F(ListenerTest, ServesPeersWhenStartedWithStandardInputClosed) {
  startListening({.closeStdin = true});
  for (const std::string text : {"first", "second"}) {
    ASSERT_TRUE(harness::sendAsPeer(port_, text));
    expectPrinted(text);
  }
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

// Opens count connections to port that send nothing. Each is accepted (and
// held or dropped) before the next is opened: past a full backlog of 5 the
// system may keep a connection that Client never sees.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to, and how many
std::vector<harness::Connection> openSilentPeers(ChildProcess& client, int port, int count) {
  const int heldBefore = client.connectionCount(port);
  const int reportsBefore = client.errorTextCount(silenceReport());
  auto accepted = [&] {
    return client.connectionCount(port) - heldBefore + client.errorTextCount(silenceReport()) -
           reportsBefore;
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

  const int silentPeers = static_cast<int>(silent.size());
  ASSERT_TRUE(client.waitForErrorText(silenceReport(), silentPeers, 15s))
      << client.errorTextCount(silenceReport()) << " of " << silentPeers
      << " silent peers reported";
  EXPECT_EQ(client.errorOutput().size(), silentPeers * silenceReport().size())
      << "only silent peers are reported";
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
// dropped at once to make room, and a talker is still served.
TEST_F(ListenerTest, SilentPeersPastTheLimitDropTheOldest) {
  auto& client = startListening();
  constexpr int waitingLimit = 64;  // as the listener has it
  constexpr int extra = 16;
  const auto firstConnected = Clock::now();
  const auto silent = openSilentPeers(client, port_, waitingLimit + extra);
  ASSERT_TRUE(client.waitForErrorText(silenceReport(), extra, 3s))
      << "the oldest are not dropped before their time";
  for (int peer = 0; peer < extra; ++peer) {
    EXPECT_TRUE(silent[peer].seesEndOfStream(0ms)) << "peer " << peer << " is not dropped";
  }
  EXPECT_FALSE(silent[extra].seesEndOfStream(0ms)) << "a newer peer is dropped first";
  EXPECT_FALSE(silent.back().seesEndOfStream(0ms)) << "a newer peer is dropped first";
  EXPECT_EQ(client.connectionCount(port_), waitingLimit);
  ASSERT_TRUE(harness::sendAsPeer(port_, "past the limit"));
  EXPECT_EQ(client.waitForLineStartingWith("Precteno: ", talkerLimit), "Precteno: past the limit");
  EXPECT_LT(Clock::now() - firstConnected, 4s) << "the oldest were dropped by their time only";
}

// A flood of silent peers cannot take the descriptors that the send loop
// needs: with few allowed, fewer wait, and the passes go on.
TEST(FewDescriptorsTest, SilentFloodLeavesTheSenderItsSocket) {
  constexpr int descriptorLimit = 32;
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(server.port(), {.descriptorLimit = descriptorLimit});
  auto& client = *listening.client;

  const auto silent = openSilentPeers(client, listening.port, descriptorLimit + 8);
  // Client keeps 16 of the 32 for the rest of the process, so the others
  // are dropped at once; those 16 wait for 5 s.
  const int dropped = static_cast<int>(silent.size()) - descriptorLimit / 2;
  ASSERT_TRUE(client.waitForErrorText(silenceReport(), dropped, 4s)) << client.errorOutput();
  // Passes that began before this point are passed over; the next one needs
  // a socket while the silent peers are held.
  while (auto earlier = server.accept(0ms)) {
    earlier->readToEnd();
  }
  const auto pass = server.accept(3s);
  ASSERT_TRUE(pass) << client.errorOutput();
  EXPECT_EQ(pass->readToEnd(), harness::expectedMessage(0, server.port()));
  EXPECT_LT(client.descriptorCount(), descriptorLimit);
  EXPECT_TRUE(client.isRunning()) << client.errorOutput();
}

TEST_F(ListenerTest, BurstOfPeersIsEachPrintedOnce) {
  auto& client = startListening();
  constexpr int senders = 4;
  constexpr int peersPerSender = 75;
  std::vector<std::thread> threads;
  threads.reserve(senders);
  std::atomic<int> failures = 0;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([this, sender, &failures] {
      for (int peer = 0; peer < peersPerSender; ++peer) {
        if (!harness::sendAsPacedPeer(port_, "peer " + std::to_string(sender * 1000 + peer))) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(failures, 0);

  std::map<std::string, int> printed;
  for (int line = 0; line < senders * peersPerSender; ++line) {
    const auto text = client.waitForLineStartingWith("Precteno: ", 30s);
    ASSERT_TRUE(text) << "only " << line << " peers printed";
    ++printed[*text];
  }
  EXPECT_EQ(printed.size(), static_cast<std::size_t>(senders * peersPerSender));
  EXPECT_TRUE(client.isRunning());
  EXPECT_EQ(client.errorOutput(), "");
}

TEST_F(ListenerTest, DescriptorCountStaysFlatOverManyPeers) {
  auto& client = startListening();
  ASSERT_TRUE(harness::sendAsPeer(port_, "warm-up"));
  expectPrinted("warm-up");
  const int before = client.descriptorCount();
  for (int peer = 0; peer < 300; ++peer) {
    ASSERT_TRUE(harness::sendAsPeer(port_, "peer " + std::to_string(peer)));
    expectPrinted("peer " + std::to_string(peer));
  }
  EXPECT_EQ(client.descriptorCount(), before);
}

TEST_F(ListenerTest, ShortOfDescriptorsIsReportedWaitedOutAndServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own, which the limit takes";
#endif
  // Five descriptors: the standard three, the listening socket and the
  // sender's socket, held open in a connect to a server whose one pending
  // place is taken. Nothing is left for accept until that connect goes through.
  const std::string report = harness::failureLine("Chyba pri prijmu :(", EMFILE);
  Server full(0);
  auto placeTaken = harness::connectTo(full.port());
  ASSERT_TRUE(placeTaken);
  auto listening = harness::startOnPortZero(full.port(), {.descriptorLimit = 5});
  port_ = listening.port;
  client_ = std::move(listening.client);
  auto& client = *client_;
  ASSERT_TRUE(client.waitForDescriptorCount(5)) << "the sender holds no socket";
  // accept is tried only once a peer is pending.
  ASSERT_TRUE(harness::sendAsPeer(port_, "once there is room"));
  ASSERT_TRUE(client.waitForErrorText(report));

  // The next report comes after the moment of this count, so three more
  // span at least two full pauses of 100 ms.
  const int seen = client.errorTextCount(report);
  const auto counted = Clock::now();
  ASSERT_TRUE(client.waitForErrorText(report, seen + 3));
  EXPECT_GE(Clock::now() - counted, 190ms) << "accept is retried after a pause, not in a spin";

  // Free the server's place: the sender's connect goes through on its next
  // try, its pass ends and its descriptor is released.
  ASSERT_TRUE(full.accept());
  expectPrinted("once there is room");
  const auto pass = full.accept();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->readToEnd(), harness::expectedMessage(0, full.port()));
  EXPECT_TRUE(client.isRunning());
}

// Every line on standard output is one of the program's own, whole, while
// peers flood the listener with long texts and the send loop echoes its
// 16 KB lines on the other thread.
TEST(ConsoleLinesTest, StayWholeWhileBothThreadsPrint) {
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(server.port());
  auto& client = *listening.client;
  const int port = listening.port;

  auto textOf = [](int peer) {
    const std::string id = "peer " + std::to_string(peer) + " ";
    return id + std::string(20000 - id.size(), static_cast<char>('a' + peer % 26));
  };
  // Bounded, and spread over source addresses so that the closed
  // connections' TIME_WAIT entries cannot use up the ports of one.
  constexpr int flooders = 3;
  constexpr int peersPerFlooder = 1000;
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  std::vector<std::thread> threads;
  threads.reserve(flooders + 1);
  for (int flooder = 0; flooder < flooders; ++flooder) {
    threads.emplace_back([&, flooder] {
      const std::string source = "127.0.0." + std::to_string(flooder + 2);
      for (int peer = 0; peer < peersPerFlooder && !stop; ++peer) {
        if (harness::sendAsPacedPeer(port, textOf(flooder * peersPerFlooder + peer),
                                     source.c_str())) {
          ++sent;
        }
      }
    });
  }
  // The server takes the send loop's passes while the test reads the lines.
  threads.emplace_back([&] {
    while (!stop) {
      if (auto connection = server.accept(100ms)) {
        connection->readToEnd();
      }
    }
  });
  auto isWaitLine = [](const std::string& line) { return line == "Cekam 2s"; };
  const bool twoPasses =
      client.waitForLine(isWaitLine, 15s).has_value() && client.waitForLine(isWaitLine, 15s);
  stop = true;
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(twoPasses);

  auto printed = [&client] {
    return std::count_if(client.lines().begin(), client.lines().end(),
                         [](const std::string& line) { return line.starts_with("Precteno: "); });
  };
  while (printed() < sent && client.waitForLineStartingWith("Precteno: ", 10s)) {
  }
  ASSERT_EQ(printed(), sent.load());

  const std::string echo = "Posilam: " + harness::expectedMessage(0, server.port());
  const auto& lines = client.lines();
  int echoes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("Precteno: ")) {
      const std::string text = line.substr(10);
      EXPECT_EQ(text, textOf(std::stoi(text.substr(5)))) << "line " << i << " is not whole";
      ASSERT_LT(i + 1, lines.size());
      ++i;
      EXPECT_EQ(lines[i], "") << "line " << i;
      continue;
    }
    echoes += line == echo ? 1 : 0;
    EXPECT_TRUE(line == echo || line == "Cekam 2s" || line == "Posloucham: 0")
        << "line " << i << " is not one of the program's: " << line.substr(0, 80);
  }
  EXPECT_GE(echoes, 2);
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
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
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
