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

TEST_F(ListenerTest, SilentPeerIsDroppedAfterFiveSeconds) {
  auto& client = startListening();
  const auto silent = harness::connectTo(port_);
  ASSERT_TRUE(silent);
  const auto connected = Clock::now();
  ASSERT_TRUE(harness::sendAsPeer(port_, "after the silent one"));
  expectPrinted("after the silent one");
  const auto held = Clock::now() - connected;
  EXPECT_GE(held, 4500ms);
  EXPECT_LT(held, 7000ms);
  EXPECT_EQ(client.errorOutput(), harness::failureLine("Chyba pri cteni :(", EAGAIN));
  EXPECT_TRUE(silent->seesEndOfStream()) << "the silent peer's connection is closed";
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
  // Linux takes accept's descriptor before accept waits: should the listener
  // get there before the sender has its socket, the sender is the one left
  // without and the run ends, so that start is tried again.
  const std::string report = harness::failureLine("Chyba pri prijmu :(", EMFILE);
  std::optional<Server> full;
  std::optional<harness::Connection> placeTaken;
  for (int attempt = 0; attempt < 5 && !client_; ++attempt) {
    placeTaken.reset();
    full.emplace(0);
    auto connection = harness::connectTo(full->port());
    ASSERT_TRUE(connection);
    placeTaken.emplace(std::move(*connection));
    client_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"0", "127.0.0.1", std::to_string(full->port())},
        harness::StartOptions{.descriptorLimit = 5});
    if (!client_->waitForErrorText(report)) {
      ASSERT_NE(client_->errorOutput().find("Chyba otevreni socketu"), std::string::npos)
          << client_->errorOutput();
      client_.reset();
    }
  }
  ASSERT_TRUE(client_) << "the sender never got its socket first";
  auto& client = *client_;
  const auto ports = client.listeningPorts();
  ASSERT_EQ(ports.size(), 1U);
  port_ = ports[0];
  ASSERT_TRUE(harness::sendAsPeer(port_, "once there is room"));

  // The next report comes after the moment of this count, so three more
  // span at least two full pauses of 100 ms.
  const int seen = client.errorTextCount(report);
  const auto counted = Clock::now();
  ASSERT_TRUE(client.waitForErrorText(report, seen + 3));
  EXPECT_GE(Clock::now() - counted, 190ms) << "accept is retried after a pause, not in a spin";

  // Free the server's place: the sender's connect goes through on its next
  // try, its pass ends and its descriptor is released.
  ASSERT_TRUE(full->accept());
  expectPrinted("once there is room");
  const auto pass = full->accept();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->readToEnd(), harness::expectedMessage(0, full->port()));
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
