// SPDX-License-Identifier: MIT
// When a stalled delivery fails, from the facts of its path and its times,
// on a path with the retransmission schedule of a WAN: a timeout of 300 ms
// doubled at each retransmission (0.3, 0.9, 2.1, 4.5, 9.3, 18.9, 38.1 s
// after the last answer).
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "deliverypolicy.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds baseTimeout{300};

struct DeadlineCase {
  std::string name;
  // Since the delivery began, since it last made progress, and since the
  // path last answered at all.
  std::chrono::milliseconds elapsed;
  std::chrono::milliseconds stalledFor;
  std::chrono::milliseconds sinceAnswer;
  // Since TCP last sent data, and the timeout it reports.
  std::chrono::milliseconds sinceDataSent;
  std::chrono::milliseconds timeout;
  // The failure time expected, from the delivery's start.
  std::chrono::milliseconds failsAt;
  friend void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }
};

class DeliveryDeadlineTest : public testing::TestWithParam<DeadlineCase> {};

TEST_P(DeliveryDeadlineTest, FailsWhereTheRuleSays) {
  const auto& c = GetParam();
  const Clock::time_point start{1000s};
  const auto now = start + c.elapsed;
  const PathFacts facts{c.sinceAnswer, c.sinceDataSent, c.timeout};
  const auto failure =
      deliveryDeadline(messageDeliveryLimits, {start, now - c.stalledFor}, facts, now);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(failure - start).count(),
            c.failsAt.count());
}

// The next retransmission, an interval after the last, waited for: the
// interval, a quarter of it for a late timer, and 1 s for the answer.
constexpr std::chrono::milliseconds awaited(std::chrono::milliseconds interval) {
  return interval + interval / 4 + 1s;
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, DeliveryDeadlineTest,
    testing::Values(
        // Window probes answered: the stall limit, 15 s after the progress.
        DeadlineCase{"ServerThatAnswersButDoesNotRead", 20s, 15s, 2400ms, 17s, baseTimeout, 20s},
        DeadlineCase{"AnswerJustAfterTheProgressStillCounts", 16s, 15s, 14800ms, 15s, baseTimeout,
                     16s},
        // Silent since the progress at 0, TCP retransmitting: its next
        // retransmission comes at least the 9.3 s of silence after the last,
        // and it and its answer fit, so it is waited for.
        DeadlineCase{"SilentPathBeforeTheSixthRetransmission", 15s, 15s, 15s, 5700ms, baseTimeout,
                     9300ms + awaited(9300ms)},
        // The same where the system reports the timeout backed off.
        DeadlineCase{"SilentPathWhoseTimeoutIsReportedBackedOff", 15s, 15s, 15s, 5700ms, 9600ms,
                     9300ms + awaited(9600ms)},
        DeadlineCase{"SilentPathBeforeTheSeventhRetransmission", 19s, 19s, 19s, 100ms, baseTimeout,
                     18900ms + awaited(18900ms)},
        // The eighth would come at 76 s, past the total limit: the answer to
        // the seventh is waited for, then the path is given up.
        DeadlineCase{"SilentPathAfterTheLastRetransmissionThatFits", 38200ms, 38200ms, 38200ms,
                     100ms, baseTimeout, 39100ms},
        // A retransmission timer that fires late is still waited for.
        DeadlineCase{"SilentPathWhoseRetransmissionIsLate", 20500ms, 20500ms, 20500ms, 11200ms,
                     baseTimeout, 9300ms + awaited(9300ms)},
        // Progress at 30 s, then silence: the retransmission at 48.9 s is the
        // last whose answer could come within the total limit; and however
        // late a retransmission, the total limit holds.
        DeadlineCase{"SilentPathWhoseNextRetransmissionComesTooLate", 49s, 19s, 19s, 100ms,
                     baseTimeout, 49900ms},
        DeadlineCase{"SilentPathNearTheTotalLimit", 59900ms, 20s, 20s, 100ms, baseTimeout, 60s},
        // The system's clock counts in ticks: an answer that reads a tick
        // older than the progress is the progress's own.
        DeadlineCase{"SilentPathWhoseLastAnswerReadsATickShort", 15s, 15s, 14996ms, 5700ms,
                     baseTimeout, 9300ms + awaited(9296ms)},
        // Before the stall limit nothing is decided yet.
        DeadlineCase{"SilentPathWithinTheStallLimit", 5s, 5s, 5s, 500ms, baseTimeout, 15s},
        // A silent path with a closed window: TCP sends no data, only
        // probes, and nothing can put the stall limit off.
        DeadlineCase{"SilentPathToAClosedWindow", 16s, 15s, 15s, 15s, baseTimeout, 16s},
        // However the path answers, the total limit holds.
        DeadlineCase{"ServerThatAcknowledgesSlowly", 60s, 1s, 200ms, 1s, baseTimeout, 60s}),
    [](const testing::TestParamInfo<DeadlineCase>& info) { return info.param.name; });

}  // namespace
