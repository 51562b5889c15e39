// SPDX-License-Identifier: MIT
// deliverAll on its own, against loopback servers whose moment of failing a
// test can choose, with bounds short enough to try many.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "delivery.h"
#include "harness.h"
#include "socketio.h"

namespace {

using harness::Clock;
using harness::Connection;
using harness::milliseconds;
using harness::Server;
using harness::smallWindow;
using namespace std::chrono_literals;

// A send buffer that cannot hold a message, so that the writing itself waits.
constexpr int smallSendBuffer = 4096;
// The segment size of a path over Ethernet: a message comes in many segments,
// and the server's system acknowledges the end of the stream only with its
// delayed-ACK timer.
constexpr int ethernetSegment = 1448;
// A stall limit short enough to try many, given to the connection as the
// sender gives its own.
constexpr std::chrono::milliseconds shortStall{300};
// Long enough that no case reaches it unless it means to: a delivery that
// ends well before it was ended by something else.
constexpr std::chrono::milliseconds longTotal{10'000};
// Short enough that a case can reach it with a reader that keeps reading.
constexpr std::chrono::milliseconds shortTotal{800};
// Past the time it should take, a delivery is taken to hang.
constexpr std::chrono::seconds giveUpSlack{5};
// A reader slower than the stall limit in all, but quicker in each step: a
// message of 16 KB takes it about 1.6 s, new bytes every 100 ms.
constexpr std::size_t slowChunk = 1024;
constexpr std::chrono::milliseconds slowPause{100};
// A delivery's thread may use at most this share of its time on the
// processor while it waits: one that retried instead would use all.
constexpr int waitingCpuShare = 10;

std::string clientMessage() {
  return harness::expectedMessage(1234, 2727);
}

// A connection to a server of its own, seen from both ends.
struct Ends {
  Server server;
  Connection client;
  Connection accepted;
};

struct EndsOptions {
  int serverReceiveBuffer = 0;
  int clientSendBuffer = 0;
  int serverSegment = 0;
  // Given to the connection once it stands, as the sender gives its own.
  std::chrono::milliseconds stallLimit = deliveryStallLimit;
};

Ends connectEnds(const EndsOptions& options = {}) {
  Server server(harness::defaultBacklog, options.serverReceiveBuffer, options.serverSegment);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  Connection client(fd);
  if (options.clientSendBuffer != 0) {
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.clientSendBuffer,
                         sizeof options.clientSendBuffer),
              0);
  }
  const sockaddr_in address = ipv4Address(in_addr{htonl(INADDR_LOOPBACK)}, server.port());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(limitStalls(fd, options.stallLimit)) << harness::errorText(errno);
  auto accepted = server.accept();
  EXPECT_TRUE(accepted);
  return Ends{std::move(server), std::move(client), std::move(*accepted)};
}

std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  // The calling thread's own clock: no failure to report.
  static_cast<void>(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now));
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

struct DeliveryOutcome {
  bool delivered = false;
  int errnum = 0;
  Clock::duration took{};
  // The delivering thread's time on the processor.
  std::chrono::nanoseconds cpu{};
};

// Runs deliverAll on another thread. Should it still be running well after
// total, the longest it may take, the server resets so that it comes back
// and the test can end.
DeliveryOutcome deliver(Ends& ends, std::string_view data, std::chrono::milliseconds total) {
  auto running = std::async(std::launch::async, [&ends, data, total] {
    const auto start = Clock::now();
    const auto cpuBefore = threadCpuTime();
    const bool delivered = deliverAll(ends.client.fd(), data, total);
    const int errnum = delivered ? 0 : errno;
    return DeliveryOutcome{delivered, errnum, Clock::now() - start, threadCpuTime() - cpuBefore};
  });
  if (running.wait_for(total + giveUpSlack) != std::future_status::ready) {
    ADD_FAILURE() << "deliverAll held past the time it may take";
    ends.accepted.reset();
  }
  return running.get();
}

struct ReaderCase {
  std::string name;
  int clientSendBuffer;
  friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class ReaderTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, GetsEveryByteAndANormalEnd) {
  auto ends = connectEnds(
      {.serverReceiveBuffer = smallWindow, .clientSendBuffer = GetParam().clientSendBuffer});
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  ASSERT_EQ(getsockopt(ends.client.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
  auto reading =
      std::async(std::launch::async, [&ends] { return ends.accepted.readToEndSlowly(1024, 1ms); });
  const auto outcome = deliver(ends, clientMessage(), 5s);
  EXPECT_TRUE(outcome.delivered) << harness::errorText(outcome.errnum);
  EXPECT_EQ(reading.get(), clientMessage());
  if (GetParam().clientSendBuffer != 0) {
    EXPECT_LT(static_cast<std::size_t>(sendBuffer), clientMessage().size())
        << "the writing never had to wait for the buffer to drain";
  }
}

INSTANTIATE_TEST_SUITE_P(
    SendBuffers, ReaderTest,
    testing::Values(ReaderCase{"MessageFitsTheSendBuffer", 0},
                    // The writing resumes each time the buffer drains.
                    ReaderCase{"SendBufferSmallerThanTheMessage", smallSendBuffer}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

struct StuckCase {
  std::string name;
  int clientSendBuffer;
  // The server ends its own stream before it stops reading.
  bool serverEndsItsStream;
  friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class StuckReaderTest : public testing::TestWithParam<StuckCase> {};

// A reader that never reads holds the message in the writing, or, once it is
// all written, in the wait for acknowledgement; the stall limit covers both,
// well before the total, and the wait costs the processor next to nothing.
TEST_P(StuckReaderTest, TimesOutAtTheStallLimitWithoutSpinning) {
  auto ends = connectEnds({.serverReceiveBuffer = smallWindow,
                           .clientSendBuffer = GetParam().clientSendBuffer,
                           .stallLimit = shortStall});
  if (GetParam().serverEndsItsStream) {
    ends.accepted.shutdownWrite();
  }
  const auto outcome = deliver(ends, clientMessage(), longTotal);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.errnum, ETIMEDOUT) << harness::errorText(outcome.errnum);
  EXPECT_GE(outcome.took, shortStall);
  EXPECT_LT(outcome.took, longTotal / 2) << "not ended by the stall limit";
  EXPECT_LT(outcome.cpu, outcome.took / waitingCpuShare)
      << std::chrono::duration_cast<std::chrono::microseconds>(outcome.cpu).count()
      << " us on the processor";
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, StuckReaderTest,
    testing::Values(StuckCase{"WhileWriting", smallSendBuffer, false},
                    StuckCase{"WhileWaitingForAcknowledgement", 0, false},
                    StuckCase{"WhileWaitingAfterTheServersEndOfStream", 0, true}),
    [](const testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

struct SlowReaderCase {
  std::string name;
  std::chrono::milliseconds stallLimit;
  std::chrono::milliseconds total;
  // How the reader reads: this much, then a pause.
  std::size_t chunk;
  std::chrono::milliseconds pause;
  // ETIMEDOUT when the total limit is to end it, else 0.
  int expectedErrno;
  friend void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }
};

class SlowReaderTest : public testing::TestWithParam<SlowReaderCase> {};

// The stall limit counts from the last new acknowledgement, not from the
// start; only the total limit ends a delivery that keeps going.
TEST_P(SlowReaderTest, IsWaitedForWhileItAcknowledgesUpToTheTotalLimit) {
  auto ends =
      connectEnds({.serverReceiveBuffer = smallWindow, .stallLimit = GetParam().stallLimit});
  const auto total = GetParam().total;
  auto reading = std::async(std::launch::async, [&ends, total] {
    return ends.accepted.readToEndSlowly(GetParam().chunk, GetParam().pause, total + giveUpSlack);
  });
  const auto outcome = deliver(ends, clientMessage(), total);
  if (GetParam().expectedErrno == 0) {
    EXPECT_TRUE(outcome.delivered)
        << harness::errorText(outcome.errnum) << " after "
        << std::chrono::duration_cast<milliseconds>(outcome.took).count() << " ms";
    EXPECT_GT(outcome.took, 2 * GetParam().stallLimit)
        << "the reader was not slow enough to show it";
    EXPECT_EQ(reading.get(), clientMessage());
  } else {
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(outcome.errnum, GetParam().expectedErrno) << harness::errorText(outcome.errnum);
    EXPECT_GE(outcome.took, total);
    // Ended as the sender ends a failed delivery, which also ends the reading.
    ends.client.reset();
    EXPECT_NE(reading.get(), clientMessage());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SlowReaderTest,
    testing::Values(SlowReaderCase{"DeliveredPastManyStallLimits", shortStall, longTotal, slowChunk,
                                   slowPause, 0},
                    SlowReaderCase{"EndedByTheTotalLimit", shortStall, shortTotal, slowChunk,
                                   slowPause, ETIMEDOUT},
                    // 200 bytes a second through a small window never stalls for the
                    // stall limit, but would take 80 s for the message.
                    SlowReaderCase{"AReaderOf200BytesASecondEndsAtTheTotalLimit", 5s, 10s, 200, 1s,
                                   ETIMEDOUT}),
    [](const testing::TestParamInfo<SlowReaderCase>& info) { return info.param.name; });

// Runs the calling thread on processor alone; when idle, only while nothing
// else there wants to run.
void runOn(int processor, bool idle) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CPU_SET(processor, &allowed);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  if (idle) {
    const sched_param none{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &none), 0);
  }
}

// A server that never reads and never stops sending: the reads that drop
// what it sends must leave the wait time to see its deadline. The stall
// limit is Client's own, far past the total, so that the deadline alone can
// end it. The server's sending thread shares one processor with the
// delivery and goes first whenever it can send, so that the delivery never
// finds its receive queue empty.
TEST(FloodingServerTest, IsGivenUpAtTheTotalLimit) {
  auto ends = connectEnds({.serverReceiveBuffer = smallWindow});
  const int processor = sched_getcpu();
  ASSERT_GE(processor, 0);
  auto flooding = std::async(std::launch::async, [&ends, processor] {
    runOn(processor, false);
    const std::string chunk(1 << 20, 'x');
    while (ends.accepted.sendAll(chunk)) {
    }
  });
  auto running = std::async(std::launch::async, [&ends, processor] {
    runOn(processor, true);
    const auto start = Clock::now();
    const bool delivered = deliverAll(ends.client.fd(), clientMessage(), shortTotal);
    return DeliveryOutcome{delivered, delivered ? 0 : errno, Clock::now() - start, {}};
  });
  if (running.wait_for(shortTotal + giveUpSlack) != std::future_status::ready) {
    ADD_FAILURE() << "deliverAll held past its total limit";
    ends.accepted.reset();
  }
  const auto outcome = running.get();
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.errnum, ETIMEDOUT) << harness::errorText(outcome.errnum);
  EXPECT_GE(outcome.took, shortTotal);
  // Ended as the sender ends a failed delivery, which ends the flood.
  ends.client.reset();
  flooding.get();
}

// Milliseconds since fd last received an acknowledgement, to the system's
// clock tick.
unsigned millisecondsSinceLastAcknowledgement(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  return info.tcpi_last_ack_recv;
}

struct LateCase {
  std::string name;
  EndsOptions ends;
  // How the server reads, if at all, while the message comes.
  bool readsSlowly;
  // The server ends its own stream first.
  bool endsItsStream = false;
  friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
};

class PromptNoticeTest : public testing::TestWithParam<LateCase> {};

// Whenever the server's system acknowledges the end, the notice of it brings
// the delivery back: the wait has no timer of its own but the deadline, so a
// delivery that came back delivered, long before its deadline, was brought
// back by the acknowledgement. How soon after it is the bench's figure.
TEST_P(PromptNoticeTest, TheAcknowledgementBringsTheDeliveryBackLongBeforeTheDeadline) {
  constexpr int deliveries = 5;
  for (int delivery = 0; delivery < deliveries; ++delivery) {
    auto ends = connectEnds(GetParam().ends);
    if (GetParam().endsItsStream) {
      ends.accepted.shutdownWrite();
    }
    std::future<std::optional<std::string>> reading;
    if (GetParam().readsSlowly) {
      reading = std::async(std::launch::async,
                           [&ends] { return ends.accepted.readToEndSlowly(slowChunk, 1ms); });
    }
    const auto outcome = deliver(ends, clientMessage(), longTotal);
    ASSERT_TRUE(outcome.delivered) << harness::errorText(outcome.errnum);
    const milliseconds late{millisecondsSinceLastAcknowledgement(ends.client.fd())};
    EXPECT_LT(late, longTotal / 2) << "came back " << late.count() << " ms after it";
    if (reading.valid()) {
      EXPECT_EQ(reading.get(), clientMessage());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PromptNoticeTest,
    testing::Values(
        // Its system acknowledges the end with its delayed-ACK timer.
        LateCase{"AcknowledgesWithItsDelayedAckTimer", {.serverSegment = ethernetSegment}, false},
        // The end comes with the last data, acknowledged once it is read.
        LateCase{"ReadsThroughASmallWindow", {.serverReceiveBuffer = smallWindow}, true},
        // Nothing is left to read from it: only the connection's state
        // tells of the acknowledgement.
        LateCase{"EndsItsStreamAndReadsThroughASmallWindow",
                 {.serverReceiveBuffer = smallWindow},
                 true,
                 true}),
    [](const testing::TestParamInfo<LateCase>& info) { return info.param.name; });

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
