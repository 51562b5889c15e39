// SPDX-License-Identifier: MIT
// The listener under floods of silent connections, in a network of the
// test's own: talkers whose text comes a while after their connect are still
// printed, and the reports of the dropped connections stay few however many
// are dropped, while every one of them is accounted for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "namespaces.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::Server;
using namespace std::chrono_literals;

// A talker of the flood test: when it connects after the flood began, and
// how long after its connect its text comes.
struct Talker {
  std::chrono::milliseconds connectsAt;
  std::chrono::milliseconds silence;
};

// 300 silent connections a second keep Client's waiting room full for the
// whole flood: without room for them all, each would keep only a fraction of
// its 5 s, and a talker that takes 1 s or 3 s to send would be dropped.
TEST(FloodTest, TalkersThatSendLateArePrintedUnderASustainedSilentFlood) {
  if (const std::string why = harness::enterFloodNetwork(); !why.empty()) {
    GTEST_SKIP() << "the flood needs a network of its own: " << why;
  }
  constexpr int silentPerSecond = 300;
  constexpr auto floodLength = 4500ms;
  const std::vector<Talker> talkers{{500ms, 1000ms}, {600ms, 3000ms}, {700ms, 1000ms},
                                    {800ms, 3000ms}, {900ms, 1000ms}, {1000ms, 3000ms}};
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(server.port());
  auto& client = *listening.client;
  harness::SilentFlood flood(listening.port, silentPerSecond, floodLength);

  // Client's output is read all along, and when each talker's line comes
  // is noted: a line that came only when its peer's time was up would show.
  std::map<std::string, Clock::time_point> sentAt;
  std::map<std::string, Clock::duration> printedAfter;
  std::size_t seen = 0;
  const auto noteLines = [&] {
    for (; seen < client.lines().size(); ++seen) {
      const std::string& line = client.lines()[seen];
      if (const auto sent = sentAt.find(line); sent != sentAt.end()) {
        printedAfter.emplace(line, Clock::now() - sent->second);
      }
    }
  };
  // The talkers keep to their schedule, as the flood does.
  const auto readUntil = [&](Clock::time_point moment) {
    client.waitUntil(
        [&] {
          noteLines();
          return Clock::now() >= moment;
        },
        10s);
  };

  std::vector<harness::Connection> connections;
  for (const Talker& talker : talkers) {
    readUntil(flood.start() + talker.connectsAt);
    connections.push_back(harness::startConnecting(listening.port, "127.0.0.2"));
    ASSERT_TRUE(connections.back().waitConnected(2s));
  }
  std::vector<std::size_t> bySendTime(talkers.size());
  std::iota(bySendTime.begin(), bySendTime.end(), 0);
  std::sort(bySendTime.begin(), bySendTime.end(), [&](std::size_t one, std::size_t other) {
    return talkers[one].connectsAt + talkers[one].silence <
           talkers[other].connectsAt + talkers[other].silence;
  });
  for (const std::size_t index : bySendTime) {
    readUntil(flood.start() + talkers[index].connectsAt + talkers[index].silence);
    const std::string text = "talker " + std::to_string(index) + " after " +
                             std::to_string(talkers[index].silence.count()) + " ms";
    ASSERT_TRUE(connections[index].sendAll(text));
    sentAt.emplace("Precteno: " + text, Clock::now());
  }
  ASSERT_LT(Clock::now(), flood.start() + floodLength) << "the flood was over before the talkers";
  client.waitUntil(
      [&] {
        noteLines();
        return printedAfter.size() == sentAt.size();
      },
      3s);
  for (const auto& [line, sent] : sentAt) {
    const auto printed = printedAfter.find(line);
    if (printed == printedAfter.end()) {
      ADD_FAILURE() << line << ": not printed";
    } else {
      EXPECT_LT(printed->second, 1s) << line << ": printed only when its time was up";
    }
  }
  EXPECT_EQ(flood.waitUntilOpened(), "");
  EXPECT_GT(flood.opened(), silentPerSecond * 4) << "the flood did not keep its rate";
}

// Waits until no connection to port is pending any more and as many have
// been accepted, as the system's table shows it twice in a row, and gives
// what the second read found. The table is read a piece at a time, and a
// read while connections change may count one twice or miss one: two alike
// are what the table holds. It is read every 10 ms at most, so that reading
// it does not take the processor Client needs to accept them.
std::optional<harness::AcceptCensus> waitUntilNonePending(ChildProcess& client, int port,
                                                          std::chrono::milliseconds timeout) {
  std::optional<harness::AcceptCensus> previous;
  harness::AcceptCensus census;
  auto nextRead = Clock::now();
  const bool settled = client.waitUntil(
      [&] {
        if (Clock::now() < nextRead) {
          return false;
        }
        nextRead = Clock::now() + 10ms;
        census = harness::acceptCensus(port);
        const bool alike = previous && census.pending == 0 && previous->pending == 0 &&
                           census.accepted == previous->accepted;
        previous = census;
        return alike;
      },
      timeout);
  return settled ? std::optional(census) : std::nullopt;
}

// With room for 48, 500 silent peers in 2 s are nearly all dropped at
// once, the oldest making room: a line each for the first few every second,
// and a summary a second of the rest, which together with those held account
// for every connection Client accepted.
TEST(FloodTest, ReportsOfDropsStayFewAndAccountForEveryOne) {
  if (const std::string why = harness::enterFloodNetwork(); !why.empty()) {
    GTEST_SKIP() << "the flood needs a network of its own: " << why;
  }
  constexpr int descriptorLimit = 64;
  constexpr int mayWait = descriptorLimit - 3 - 5;  // the standard three and Client's reserve
  constexpr int silentPerSecond = 250;
  constexpr auto floodLength = 2000ms;
  constexpr auto silenceLimit = 5s;    // as the listener has it
  constexpr int reportsPerSecond = 5;  // as the listener has it
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(server.port(), {.descriptorLimit = descriptorLimit});
  auto& client = *listening.client;
  const std::string report = harness::failureLine("Chyba pri cteni :(", EAGAIN);
  const std::string reportLine = report.substr(0, report.size() - 1);

  harness::SilentFlood flood(listening.port, silentPerSecond, floodLength);
  ASSERT_EQ(flood.waitUntilOpened(), "");
  // Those that the backlog of 5 made wait for TCP's retransmission come
  // 1 s, 3 s or 7 s later; those the system lost never come.
  const auto census = waitUntilNonePending(client, listening.port, 20s);
  ASSERT_TRUE(census) << harness::acceptCensus(listening.port).pending << " of " << flood.opened()
                      << " connections still pending";
  EXPECT_EQ(census->accepted + census->lost, flood.opened());
  if (census->lost > 0) {
    std::cout << census->lost << " of " << flood.opened()
              << " connections lost by the system with the accept queue full\n";
  }
  // The one just accepted may still be open beside the oldest it replaces.
  const bool roomKept = client.waitUntil(
      [&] { return harness::connectionCount(client.pid(), listening.port) <= mayWait; }, 2s);
  const int held = harness::connectionCount(client.pid(), listening.port);
  const auto heldCounted = Clock::now();
  ASSERT_TRUE(roomKept) << held << " wait, not " << mayWait;
  // Held connections reach their silence limit and are dropped too, so the
  // room is full only while none can have reached it.
  if (heldCounted < flood.start() + silenceLimit) {
    EXPECT_EQ(held, mayWait);
  } else {
    std::cout << "The room was counted only "
              << std::chrono::duration_cast<std::chrono::milliseconds>(heldCounted - flood.start())
                     .count()
              << " ms after the flood began, when held connections may have reached their "
                 "silence limit: its size is not checked.\n";
  }

  // Every connection accepted is either held or reported; the last summary
  // comes once its second is over.
  const auto accountedFor = [&] {
    return harness::connectionCount(client.pid(), listening.port) +
           harness::countDropReports(client.errorOutput(), reportLine).dropped();
  };
  const bool accounted = client.waitUntil([&] { return accountedFor() == census->accepted; }, 3s);
  const auto elapsed = Clock::now() - flood.start();
  const auto counts = harness::countDropReports(client.errorOutput(), reportLine);
  EXPECT_TRUE(accounted) << harness::connectionCount(client.pid(), listening.port) << " held and "
                         << counts.dropped() << " drops reported of " << census->accepted
                         << " accepted";
  EXPECT_EQ(counts.otherLines, 0) << client.errorOutput().substr(0, 2000);

  // Each second that had drops began with one of them, and these all lie
  // within the time that has passed.
  const long seconds = std::chrono::ceil<std::chrono::seconds>(elapsed).count();
  EXPECT_LE(counts.reportLines, reportsPerSecond * seconds);
  EXPECT_LE(counts.summaryLines, seconds);
  EXPECT_GE(counts.summaryLines, 1);
  EXPECT_LE(counts.reportLines + counts.summaryLines, (reportsPerSecond + 1) * seconds)
      << "the reports of " << counts.dropped() << " drops in " << seconds << " s bury the screen";
}

// How many connections may wait in Client with limit descriptors, of which
// open were open at its start: it keeps a reserve of 5 beyond those.
constexpr int roomFor(int limit, int open) {
  return limit - open - 5;
}

// Lines of standard error that say text.
int linesSaying(const std::string& errorOutput, std::string_view text) {
  int count = 0;
  for (auto at = errorOutput.find(text); at != std::string::npos;
       at = errorOutput.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// Takes the next pass that comes after those already waiting at the server,
// and checks that its message is whole.
void expectNextPassWhole(const Server& server, ChildProcess& client) {
  while (auto earlier = server.accept(0ms)) {
    earlier->readToEnd();
  }
  const auto pass = server.accept(5s);
  ASSERT_TRUE(pass) << "no pass came: " << client.errorOutput().substr(0, 2000);
  EXPECT_EQ(pass->readToEnd(), harness::expectedMessage(0, server.port()));
}

// A parent that hands down descriptors leaves fewer free: the waiting room
// is sized from those really free, so that a silent flood never takes the
// sender's socket or the listener's next accept.
TEST(FloodTest, InheritedDescriptorsUnderALowLimitLeaveTheSenderItsSocket) {
  if (const std::string why = harness::enterFloodNetwork(); !why.empty()) {
    GTEST_SKIP() << "the flood needs a network of its own: " << why;
  }
  constexpr int descriptorLimit = 256;
  constexpr int inherited = 40;
  constexpr int mayWait = roomFor(descriptorLimit, 3 + inherited);
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(
      server.port(), {.descriptorLimit = descriptorLimit, .inheritedDescriptors = inherited});
  auto& client = *listening.client;
  const std::string report = harness::failureLine("Chyba pri cteni :(", EAGAIN);
  const std::string reportLine = report.substr(0, report.size() - 1);
  harness::SilentFlood flood(listening.port, 400, 3s);
  ASSERT_EQ(flood.waitUntilOpened(), "");
  // Far more than may wait have come: the room is full, and no fuller.
  EXPECT_TRUE(client.waitUntil(
      [&] { return harness::connectionCount(client.pid(), listening.port) == mayWait; }, 2s))
      << harness::connectionCount(client.pid(), listening.port) << " wait, not " << mayWait;
  // The room is full, and the sender still gets its socket.
  expectNextPassWhole(server, client);
  EXPECT_TRUE(client.isRunning());
  EXPECT_EQ(linesSaying(client.errorOutput(), "Chyba pri prijmu"), 0);
  EXPECT_EQ(linesSaying(client.errorOutput(), "Chyba otevreni socketu"), 0);
  EXPECT_EQ(harness::countDropReports(client.errorOutput(), reportLine).otherLines, 0)
      << client.errorOutput().substr(0, 2000);
}

// Descriptors that run out after the start (the limit lowered, say): the
// oldest waiting connection makes room for the sender's socket and for the
// listener's accept, each tried once more, and neither fails.
TEST(FloodTest, DescriptorsRunningOutAfterTheStartAreMadeRoomFor) {
  if (const std::string why = harness::enterFloodNetwork(); !why.empty()) {
    GTEST_SKIP() << "the flood needs a network of its own: " << why;
  }
  constexpr int descriptorLimit = 256;
  constexpr int mayWait = roomFor(descriptorLimit, 3);
  const Server server = Server::withWait(2);
  // Both streams in one pipe, so that once a line is read every report
  // before it has been read too.
  auto listening = harness::startOnPortZero(
      server.port(), {.descriptorLimit = descriptorLimit, .stderrIntoStdout = true});
  auto& client = *listening.client;

  harness::SilentFlood flood(listening.port, 400, 4s);
  // While the room fills, the limit comes down to a few descriptors more
  // than Client holds: the flood takes them, and then every accept and the
  // sender's every socket meets EMFILE.
  ASSERT_TRUE(client.waitUntil(
      [&] { return harness::connectionCount(client.pid(), listening.port) >= mayWait / 2; }, 4s));
  harness::setDescriptorLimit(client.pid(), harness::openDescriptorCount(client.pid()) + 5);
  expectNextPassWhole(server, client);
  expectNextPassWhole(server, client);
  ASSERT_EQ(flood.waitUntilOpened(), "");
  ASSERT_TRUE(harness::sendAsPacedPeer(listening.port, "after the flood", "127.0.0.2"));
  ASSERT_TRUE(client.waitUntilPrinted("Precteno: after the flood"));
  const auto saying = [&](std::string_view text) {
    return std::count_if(
        client.lines().begin(), client.lines().end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_GT(saying("Chyba pri cteni :"), 0) << "no room was made";
  EXPECT_EQ(saying("Chyba otevreni socketu"), 0);
  EXPECT_EQ(saying("Too many open files"), 0);
  EXPECT_TRUE(client.isRunning());
}

// With no connection waiting, every accept of a flood fails for want of a
// descriptor: the reports of it keep to the drop reports' few lines a second,
// and none is counted as a connection. Were they counted, the first report
// of the second second would follow the summary of the first.
TEST(FloodTest, ShortagesKeepToTheDropReportsLimitAndAreNoConnections) {
  if (const std::string why = harness::enterFloodNetwork(); !why.empty()) {
    GTEST_SKIP() << "the flood needs a network of its own: " << why;
  }
  constexpr int reportsPerSecond = 5;  // as the listener has it
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(server.port(), {.descriptorLimit = 256});
  auto& client = *listening.client;
  ASSERT_TRUE(client.waitUntilPrinted("Cekam 11s"));
  // No new descriptor at all: the standard three are below the limit, the
  // listener's own above it.
  harness::setDescriptorLimit(client.pid(), 3);
  const std::string shortage = harness::failureLine("Chyba pri prijmu :(", EMFILE);
  const auto start = Clock::now();
  harness::SilentFlood flood(listening.port, 100, 3s);
  ASSERT_TRUE(client.waitForErrorText(shortage, reportsPerSecond + 1, 3s))
      << client.errorOutput().substr(0, 2000);
  ASSERT_EQ(flood.waitUntilOpened(), "");
  const auto counts =
      harness::countDropReports(client.errorOutput(), shortage.substr(0, shortage.size() - 1));
  const long seconds = std::chrono::ceil<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_LE(counts.reportLines, reportsPerSecond * seconds);
  EXPECT_EQ(counts.summaryLines, 0) << client.errorOutput().substr(0, 2000);
  EXPECT_EQ(counts.otherLines, 0) << client.errorOutput().substr(0, 2000);
  EXPECT_TRUE(client.isRunning());
}

// The descriptor limit lowered from outside to 64 during a silent flood, and
// raised again: the room shrinks to what 64 allows at once, and no further,
// while the passes to a server named in the hosts file go on; raised, it
// grows again. Every connection Client accepted is reported or counted once,
// and nothing else is.
TEST(FloodTest, RoomFollowsTheLimitLoweredAndRaisedDuringAFlood) {
  if (const std::string why = harness::enterFloodNetwork(); !why.empty()) {
    GTEST_SKIP() << "the flood needs a network of its own: " << why;
  }
  if (const std::string why = harness::useOwnHostsFile("127.0.0.1 server.flood.test\n");
      !why.empty()) {
    GTEST_SKIP() << "the test needs a hosts file of its own: " << why;
  }
  constexpr int loweredLimit = 64;
  constexpr int mayWait = roomFor(loweredLimit, 3);
  constexpr int comingAfter = 10;
  constexpr auto silenceLimit = 5s;  // as the listener has it
  const Server server = Server::withWait(2);
  auto listening = harness::startListening([&](int port) {
    return std::vector<std::string>{std::to_string(port), "server.flood.test",
                                    std::to_string(server.port())};
  });
  auto& client = *listening.client;
  const int port = listening.port;
  const std::string report = harness::failureLine("Chyba pri cteni :(", EAGAIN);
  const std::string reportLine = report.substr(0, report.size() - 1);

  harness::SilentFlood flood(port, 1000, 3s);
  ASSERT_TRUE(client.waitUntil(
      [&] { return harness::connectionCount(client.pid(), port) >= 10 * mayWait; }, 3s));
  const auto lowered = Clock::now();
  const long raisedLimit = harness::setDescriptorLimit(client.pid(), loweredLimit);
  // The room comes down at the next accept, then stays at its capacity;
  // the one just accepted may be open beside it.
  ASSERT_TRUE(client.waitUntil(
      [&] { return harness::connectionCount(client.pid(), port) <= mayWait + 1; }, 2s))
      << harness::connectionCount(client.pid(), port) << " wait, not " << mayWait;
  // A whole pass while the limit is low and the flood goes on.
  while (auto earlier = server.accept(0ms)) {
    earlier->readToEnd();
  }
  int most = 0;
  ASSERT_TRUE(client.waitUntil(
      [&] {
        most = std::max(most, harness::connectionCount(client.pid(), port));
        return server.hasPendingConnection();
      },
      5s))
      << "no pass came: " << client.errorOutput().substr(0, 2000);
  const auto pass = server.accept(0ms);
  ASSERT_TRUE(pass);
  EXPECT_TRUE(client.waitForLineStartingWith("Posilam: "));
  EXPECT_EQ(pass->readToEnd(), harness::expectedMessage(port, server.port()));
  EXPECT_LE(most, mayWait + 1);
  // Once the flood is over and none is pending, the room holds what the
  // limit allows, as long as none of the last can have reached its
  // silence limit.
  ASSERT_EQ(flood.waitUntilOpened(), "");
  ASSERT_TRUE(waitUntilNonePending(client, port, 5s));
  const int held = harness::connectionCount(client.pid(), port);
  if (Clock::now() < lowered + silenceLimit) {
    EXPECT_EQ(held, mayWait) << "the room did not shrink to what the limit allows, and no further";
  } else {
    std::cout
        << "The room was counted only "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lowered).count()
        << " ms after the limit came down, when held connections may have reached their "
           "silence limit: its size is not checked.\n";
  }

  // Raised again, the room takes in more than the lowered limit allowed.
  harness::setDescriptorLimit(client.pid(), raisedLimit);
  std::vector<harness::Connection> later;
  for (int peer = 0; peer < comingAfter; ++peer) {
    auto connection = harness::connectTo(port);
    ASSERT_TRUE(connection);
    later.push_back(std::move(*connection));
  }
  EXPECT_TRUE(client.waitUntil(
      [&] {
        return harness::connectionCount(client.pid(), port) >=
               std::min(held, mayWait) + comingAfter;
      },
      2s))
      << "raised, the limit left the room at " << harness::connectionCount(client.pid(), port);

  ASSERT_TRUE(waitUntilNonePending(client, port, 5s))
      << harness::acceptCensus(port).pending << " connections still pending";
  // Once every one held has reached its silence limit, the last summary
  // comes when its second is over; until then, drops counted for it are
  // neither held nor reported. The accepted are counted then, when Client
  // closes none any more.
  ASSERT_TRUE(client.waitUntil([&] { return harness::connectionCount(client.pid(), port) == 0; },
                               2 * silenceLimit))
      << harness::connectionCount(client.pid(), port) << " still held";
  const auto census = waitUntilNonePending(client, port, 5s);
  ASSERT_TRUE(census) << "the table of connections did not settle";
  const auto dropped = [&] {
    return harness::countDropReports(client.errorOutput(), reportLine).dropped();
  };
  EXPECT_TRUE(client.waitUntil([&] { return dropped() == census->accepted; }, 3s))
      << dropped() << " dropped of " << census->accepted << " accepted";
  EXPECT_EQ(harness::countDropReports(client.errorOutput(), reportLine).otherLines, 0)
      << client.errorOutput().substr(0, 2000);
  EXPECT_TRUE(client.isRunning());
}

}  // namespace
