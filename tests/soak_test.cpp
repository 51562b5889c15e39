// SPDX-License-Identifier: MIT
// A bounded soak: thousands of peers of every kind against one running
// Client while its send loop runs. At the end it is alive, every peer with a
// text was printed exactly once, and its descriptors and memory are where
// they started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using harness::Clock;
using harness::Server;
using namespace std::chrono_literals;

enum class Kind : std::uint8_t { Normal, ZeroInside, Oversized, Empty, Resetting };

constexpr Kind kindOf(int peer) {
  constexpr Kind cycle[] = {Kind::Normal,    Kind::ZeroInside, Kind::Normal, Kind::Oversized,
                            Kind::Resetting, Kind::Normal,     Kind::Empty};
  return cycle[peer % 7];
}

// Plays one peer of its kind. Every kind but the resetting one waits for the
// listener to close, so three senders never overflow the backlog of 5.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to, and which peer
void playPeer(int port, int peer, const char* source) {
  const std::string id = std::to_string(peer);
  switch (kindOf(peer)) {
    case Kind::Normal:
      harness::sendAsPacedPeer(port, "normal " + id, source);
      return;
    case Kind::ZeroInside:
      harness::sendAsPacedPeer(port, "zero " + id + std::string(1, '\0') + "never printed", source);
      return;
    case Kind::Oversized: {
      auto connection = harness::connectTo(port, source);
      if (connection && connection->sendAll(std::string(40000, 'o'))) {
        connection->shutdownWrite();
        // The rest is never read, so the close may come as a reset.
        connection->seesEndOfStream();
      }
      return;
    }
    case Kind::Empty:
      harness::sendAsPacedPeer(port, "", source);
      return;
    case Kind::Resetting:
      if (auto connection = harness::connectTo(port, source)) {
        connection->reset();
      }
      return;
  }
}

bool hasText(int peer) {
  return kindOf(peer) == Kind::Normal || kindOf(peer) == Kind::ZeroInside;
}

std::string printedTextOf(int peer) {
  return (kindOf(peer) == Kind::Normal ? "normal " : "zero ") + std::to_string(peer);
}

TEST(SoakTest, ThousandsOfPeersOfEveryKindLeaveClientAsItWas) {
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(server.port());
  auto& client = *listening.client;
  const int port = listening.port;

  // The send loop's passes are taken and read throughout; a failed assertion
  // below leaves the test with this thread stopped and joined, not running.
  std::jthread passes([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (auto connection = server.accept(100ms)) {
        connection->readToEnd();
      }
    }
  });

  // Warm up, so that what is measured is the steady state.
  for (int peer = 0; peer < 50; ++peer) {
    ASSERT_TRUE(harness::sendAsPacedPeer(port, "warm-up"));
  }
  // Counted while the send loop waits between passes, so its socket is not.
  const int descriptorsBefore = harness::descriptorCountBetweenPasses(client);
  const long residentBefore = harness::residentKiB(client.pid());

  // A silent peer first: it waits its 5 seconds aside while the others are
  // served, and is dropped among them.
  const auto silent = harness::connectTo(port);
  ASSERT_TRUE(silent);

  constexpr int senders = 3;
  constexpr int peersPerSender = 1000;
  std::vector<std::thread> threads;
  threads.reserve(senders);
  std::atomic<int> finished = 0;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([port, sender, &finished] {
      // Each sender has a loopback address of its own, so that the closed
      // connections' TIME_WAIT entries spread over several.
      const std::string source = "127.0.0." + std::to_string(sender + 2);
      for (int peer = sender * peersPerSender; peer < (sender + 1) * peersPerSender; ++peer) {
        playPeer(port, peer, source.c_str());
      }
      ++finished;
    });
  }
  // Client's output is read all the while: a full pipe would hold its listener.
  const auto deadline = Clock::now() + 45s;
  while (finished < senders && Clock::now() < deadline) {
    client.waitForLine([](const std::string& /*line*/) { return false; }, 100ms);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(finished, senders) << "the peers did not finish in time";

  // The last peer to be served is a paced one, so every text is printed by now;
  // a last paced peer makes sure of it for the final few.
  ASSERT_TRUE(harness::sendAsPacedPeer(port, "last"));
  ASSERT_TRUE(
      client.waitForLine([](const std::string& line) { return line == "Precteno: last"; }, 30s));
  // The peers are done long before the silent one's time is up: it is
  // dropped, reported once and its descriptor given back all the same.
  EXPECT_TRUE(silent->seesEndOfStream()) << "the silent peer's connection is left open";
  EXPECT_TRUE(client.waitForErrorText(harness::failureLine("Chyba pri cteni :(", EAGAIN)));
  EXPECT_EQ(client.errorTextCount(harness::failureLine("Chyba pri cteni :(", EAGAIN)), 1);
  const int descriptorsAfter = harness::descriptorCountBetweenPasses(client);
  passes.request_stop();
  passes.join();

  std::map<std::string, int> printed;
  for (const auto& line : client.lines()) {
    if (line.starts_with("Precteno: ")) {
      ++printed[line.substr(10)];
    }
  }
  for (int peer = 0; peer < senders * peersPerSender; ++peer) {
    if (hasText(peer)) {
      ASSERT_EQ(printed[printedTextOf(peer)], 1) << printedTextOf(peer);
    }
  }
  EXPECT_TRUE(client.isRunning());
  EXPECT_EQ(descriptorsAfter, descriptorsBefore);
  // Allocator slack aside, nothing grows with the number of peers. A
  // sanitizer's runtime keeps freed memory in quarantine, so only a plain
  // build shows Client's own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(harness::residentKiB(client.pid()), residentBefore + 512)
      << "resident memory went from " << residentBefore << " KiB";
#else
  static_cast<void>(residentBefore);
#endif
}

}  // namespace
