// deliverAll on its own, against loopback servers whose moment of failing a
// test can choose, with bounds short enough to try many.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include "harness.h"
#include "socketio.h"

namespace {

using harness::Clock;
using harness::Connection;
using harness::Server;
using namespace std::chrono_literals;

// As a new connection on a real network takes it: less than one message.
constexpr int smallWindow = 2048;
// A send buffer that cannot hold a message, so that the writing itself waits.
constexpr int smallSendBuffer = 4096;
constexpr std::chrono::milliseconds shortBound{300};
// Time for a delivery that has failed to come back, on a slow machine.
constexpr std::chrono::milliseconds returnSlack{700};
// Past its bound by this much, a delivery is taken to hang.
constexpr std::chrono::seconds giveUpSlack{5};

std::string clientMessage() {
  return harness::expectedMessage(1234, 2727);
}

// A connection to a server of its own, seen from both ends.
struct Ends {
  Server server;
  Connection client;
  Connection accepted;
};

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a buffer size for each end, in order
Ends connectEnds(int serverReceiveBuffer = 0, int clientSendBuffer = 0) {
  Server server(harness::defaultBacklog, serverReceiveBuffer);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  Connection client(fd);
  if (clientSendBuffer != 0) {
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &clientSendBuffer, sizeof clientSendBuffer), 0);
  }
  const sockaddr_in address = ipv4Address(in_addr{htonl(INADDR_LOOPBACK)}, server.port());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto accepted = server.accept();
  EXPECT_TRUE(accepted);
  return Ends{std::move(server), std::move(client), std::move(*accepted)};
}

struct Outcome {
  bool delivered = false;
  int errnum = 0;
  Clock::duration took{};
};

// Runs deliverAll on another thread. Should it still be running well after
// its bound, the server resets so that it comes back and the test can end.
Outcome deliver(Ends& ends, std::string_view data, std::chrono::milliseconds bound) {
  auto running = std::async(std::launch::async, [&ends, data, bound] {
    const auto start = Clock::now();
    const bool delivered = deliverAll(ends.client.fd(), data, bound);
    return Outcome{delivered, delivered ? 0 : errno, Clock::now() - start};
  });
  if (running.wait_for(bound + giveUpSlack) != std::future_status::ready) {
    ADD_FAILURE() << "deliverAll held past its bound";
    ends.accepted.reset();
  }
  return running.get();
}

TEST(DeliverAllTest, ReaderGetsEveryByteAndANormalEnd) {
  auto ends = connectEnds(smallWindow);
  auto reading =
      std::async(std::launch::async, [&ends] { return ends.accepted.readToEndSlowly(1024, 1ms); });
  const auto outcome = deliver(ends, clientMessage(), 5s);
  EXPECT_TRUE(outcome.delivered) << harness::errorText(outcome.errnum);
  EXPECT_EQ(reading.get(), clientMessage());
}

struct StuckCase {
  std::string name;
  int clientSendBuffer;
  friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class StuckReaderTest : public testing::TestWithParam<StuckCase> {};

// A reader that never reads holds the message in the writing, or, once it is
// all written, in the wait for acknowledgement; the bound covers both.
TEST_P(StuckReaderTest, TimesOutWithinTheBound) {
  auto ends = connectEnds(smallWindow, GetParam().clientSendBuffer);
  const auto outcome = deliver(ends, clientMessage(), shortBound);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.errnum, ETIMEDOUT) << harness::errorText(outcome.errnum);
  EXPECT_GE(outcome.took, shortBound);
  EXPECT_LT(outcome.took, shortBound + returnSlack);
}

INSTANTIATE_TEST_SUITE_P(Buffers, StuckReaderTest,
                         testing::Values(StuckCase{"WhileWriting", smallSendBuffer},
                                         StuckCase{"WhileWaitingForAcknowledgement", 0}),
                         [](const testing::TestParamInfo<StuckCase>& info) {
                           return info.param.name;
                         });

struct ResetCase {
  std::string name;
  // Ends the connection from the server's side before the delivery begins.
  std::function<void(Ends&)> end;
  std::string data;
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }
};

void resetAndWait(Ends& ends) {
  ends.accepted.reset();
  ASSERT_TRUE(ends.client.waitForReset());
}

void endStreamThenReset(Ends& ends) {
  ends.accepted.shutdownWrite();
  pollfd entry{ends.client.fd(), POLLRDHUP, 0};
  ASSERT_EQ(poll(&entry, 1, static_cast<int>(harness::defaultTimeout.count())), 1);
  resetAndWait(ends);
}

class ResetTest : public testing::TestWithParam<ResetCase> {};

// Whichever call meets the reset first, and whatever the moment, the report
// is the same.
TEST_P(ResetTest, ServerThatResetsIsReportedAsAReset) {
  auto ends = connectEnds();
  GetParam().end(ends);
  const auto outcome = deliver(ends, GetParam().data, 5s);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.errnum, ECONNRESET) << harness::errorText(outcome.errnum);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ResetTest,
    testing::Values(ResetCase{"BeforeTheWrite", resetAndWait, clientMessage()},
                    ResetCase{"BeforeTheEndOfStream", resetAndWait, ""},
                    ResetCase{"AfterItsEndOfStreamBeforeTheWrite", endStreamThenReset,
                              clientMessage()},
                    ResetCase{"AfterItsEndOfStreamBeforeOurs", endStreamThenReset, ""}),
    [](const testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

}  // namespace
