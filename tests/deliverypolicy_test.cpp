// SPDX-License-Identifier: MIT
// The delivery's policy fed its facts and the time, with an injected clock:
// what counts as progress and as delivered, where a delivery stands against
// its limits and when it is looked at next, and when a stalled delivery
// fails, from the facts of its path and its times, on a path with the
// retransmission schedule of a WAN: a timeout of 300 ms doubled at each
// retransmission (0.3, 0.9, 2.1, 4.5, 9.3, 18.9, 38.1 s after the last
// answer).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "deliverypolicy.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds baseTimeout{300};

// The injected clock's origin, an arbitrary moment: every time in the tables
// below is given in microseconds from it, and a delivery starts there.
constexpr Clock::time_point origin{987'654'321us};

// The bytes of a client message for port 1234.
constexpr std::size_t messageBytes = 16005;

// --- What counts as progress, and as delivered --------------------------

// One thing a delivery is told: bytes handed to TCP, the end of its stream,
// or the send queue's count of bytes not acknowledged yet, seen at a time.
struct Step {
  enum class Kind : std::uint8_t { queued, streamEnded, looked } kind;
  std::size_t bytes = 0;
  microseconds at{};
};

Step queued(std::size_t bytes) {
  return {Step::Kind::queued, bytes};
}
Step streamEnded() {
  return {Step::Kind::streamEnded};
}
Step looked(std::size_t unacknowledged, microseconds at) {
  return {Step::Kind::looked, unacknowledged, at};
}
template <typename... Steps>
std::vector<Step> steps(Steps... each) {
  return {each...};
}

struct ProgressCase {
  std::string name;
  std::vector<Step> steps;
  // What the delivery has come to after them.
  std::size_t acknowledged;
  microseconds lastAdvance;
  bool delivered;
  friend void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }
};

class DeliveryProgressTest : public testing::TestWithParam<ProgressCase> {};

TEST_P(DeliveryProgressTest, CountsWhatTheSendQueueShows) {
  const auto& c = GetParam();
  DeliveryProgress progress = startDelivery(messageDeliveryLimits, origin);
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::Kind::queued:
        noteQueued(progress, step.bytes);
        break;
      case Step::Kind::streamEnded:
        noteStreamEnded(progress);
        break;
      case Step::Kind::looked:
        noteUnacknowledged(progress, step.bytes, origin + step.at);
        break;
    }
  }
  EXPECT_EQ(progress.acknowledged, c.acknowledged);
  EXPECT_EQ((progress.times.lastAdvance - origin).count(), Clock::duration{c.lastAdvance}.count());
  EXPECT_EQ(progress.times.start, origin);
  EXPECT_EQ(isDelivered(progress), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, DeliveryProgressTest,
    testing::Values(
        ProgressCase{"NothingSeenYetIsNoProgress", steps(queued(messageBytes)), 0, 0us, false},
        ProgressCase{"CountThatFallsIsProgressAtTheLook",
                     steps(queued(messageBytes), looked(10'000, 5'000us)), messageBytes - 10'000,
                     5'000us, false},
        // The same count again: nothing new acknowledged, so the stall
        // goes on counting from the first look.
        ProgressCase{
            "CountThatDoesNotFallIsNoProgress",
            steps(queued(messageBytes), looked(10'000, 5'000us), looked(10'000, 900'000us)),
            messageBytes - 10'000, 5'000us, false},
        ProgressCase{
            "CountThatRisesTakesNothingBack",
            steps(queued(messageBytes), looked(10'000, 5'000us), looked(12'000, 900'000us)),
            messageBytes - 10'000, 5'000us, false},
        // A count that did not fall while more was queued: those bytes
        // went, and as many before them were acknowledged.
        ProgressCase{
            "SameCountAfterMoreWasQueuedIsProgress",
            steps(queued(4'096), looked(4'096, 1'000us), queued(4'096), looked(4'096, 2'000us)),
            4'096, 2'000us, false},
        // More than was queued cannot be unacknowledged: it tells nothing,
        // and takes nothing below none.
        ProgressCase{"CountAboveWhatWasQueuedIsNoProgress",
                     steps(queued(100), looked(4'096, 7'000us)), 0, 0us, false},
        ProgressCase{"CountAboveWhatWasQueuedAfterProgressTakesNothingBack",
                     steps(queued(100), looked(40, 7'000us), looked(4'096, 8'000us)), 60, 7'000us,
                     false},
        // Every byte acknowledged and the end not yet sent: not delivered.
        ProgressCase{"EveryByteWithoutTheEndIsNotDelivered",
                     steps(queued(messageBytes), looked(0, 3'000us)), messageBytes, 3'000us, false},
        // The end is one byte more, acknowledged on its own.
        ProgressCase{"EveryByteButTheEndIsNotDelivered",
                     steps(queued(messageBytes), streamEnded(), looked(1, 3'000us)), messageBytes,
                     3'000us, false},
        ProgressCase{
            "EveryByteAndTheEndIsDelivered",
            steps(queued(messageBytes), streamEnded(), looked(1, 3'000us), looked(0, 44'000us)),
            messageBytes + 1, 44'000us, true},
        ProgressCase{"EmptyMessageIsDeliveredWithItsEnd", steps(streamEnded(), looked(0, 1us)), 1,
                     1us, true}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

// --- Where a delivery stands against its limits, and the next look --------

// A path that answers: its last acknowledgement came long after the progress.
constexpr PathFacts answeringPath{200ms, 1s, baseTimeout};

// Silent since the progress at 0, TCP retransmitting with the WAN's
// schedule: as seen at 15 s, it last sent data at 9.3 s.
constexpr PathFacts silentPathAt15s{15s, 5700ms, baseTimeout};

// Where a verdict is not within, it names no next look.
constexpr microseconds noLook{};

struct LimitsCase {
  std::string name;
  // When the delivery last made progress and the moment it is judged at.
  microseconds lastAdvance;
  microseconds now;
  std::optional<PathFacts> path;
  LimitState expected;
  // While within, when it is looked at next.
  microseconds nextLook;
  friend void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }
};

class DeliveryLimitsTest : public testing::TestWithParam<LimitsCase> {};

TEST_P(DeliveryLimitsTest, StandsWhereItsTimesSay) {
  const auto& c = GetParam();
  DeliveryProgress progress = startDelivery(messageDeliveryLimits, origin);
  noteQueued(progress, messageBytes);
  progress.times.lastAdvance = origin + c.lastAdvance;
  const LimitVerdict verdict = judgeLimits(progress, origin + c.now, c.path);
  ASSERT_EQ(static_cast<int>(verdict.state), static_cast<int>(c.expected));
  if (c.expected == LimitState::within) {
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(verdict.nextLook - origin).count(),
              c.nextLook.count());
  }
}

// A look's share of the 15 s stall limit: a sixteenth, in whole milliseconds.
constexpr microseconds lookShare = 937ms;

INSTANTIATE_TEST_SUITE_P(
    Limits, DeliveryLimitsTest,
    testing::Values(
        // Well within the stall limit: the next look a share of it later.
        LimitsCase{"JustStartedLooksAgainAShareOfTheStallLimitLater", 0us, 1us, std::nullopt,
                   LimitState::within, 1us + lookShare},
        LimitsCase{"ProgressPutsTheStallLimitOff", 10s, 20s, std::nullopt, LimitState::within,
                   20s + lookShare},
        // Close to the stall limit: the next look is at the limit, not past.
        LimitsCase{"NearTheStallLimitLooksAtIt", 0us, 14500ms, std::nullopt, LimitState::within,
                   15s},
        LimitsCase{"JustBeforeTheStallLimitLooksAtIt", 0us, 15s - 1us, std::nullopt,
                   LimitState::within, 15s},
        // The path's facts are asked for only once the stall limit has
        // passed; given before it they are left aside, whatever they say.
        LimitsCase{"JustBeforeTheStallLimitAsksNothingOfThePath", 10s, 25s - 1us, std::nullopt,
                   LimitState::within, 25s},
        LimitsCase{"JustBeforeTheStallLimitASilentPathChangesNothing", 0us, 15s - 1us,
                   silentPathAt15s, LimitState::within, 15s},
        LimitsCase{"JustBeforeTheStallLimitAnAnsweringPathChangesNothing", 0us, 15s - 1us,
                   answeringPath, LimitState::within, 15s},
        LimitsCase{"AtTheStallLimitAsksForThePath", 0us, 15s, std::nullopt,
                   LimitState::pathFactsNeeded, noLook},
        LimitsCase{"PastTheStallLimitAsksForThePath", 30s, 50s, std::nullopt,
                   LimitState::pathFactsNeeded, noLook},
        // Given the facts, a path that answers fails at the stall limit.
        LimitsCase{"AtTheStallLimitAnAnsweringPathFails", 0us, 15s, answeringPath,
                   LimitState::reached, noLook},
        // A silent path is put off until TCP's next retransmission at
        // 18.6 s and its answer can have come (21.925 s), and looked at
        // every share of the stall limit meanwhile.
        LimitsCase{"AtTheStallLimitASilentPathIsPutOff", 0us, 15s, silentPathAt15s,
                   LimitState::within, 15s + lookShare},
        LimitsCase{"SilentPathNearItsDeadlineLooksAtIt", 0us, 21500ms,
                   PathFacts{21500ms, 12200ms, baseTimeout}, LimitState::within, 21925ms},
        LimitsCase{"SilentPathAtItsDeadlineFails", 0us, 21925ms,
                   PathFacts{21925ms, 12625ms, baseTimeout}, LimitState::reached, noLook},
        // Progress at 44 s, silent since: the next retransmission cannot be
        // answered within the minute, the answer to the last is waited for,
        // up to the total limit and not past it.
        LimitsCase{"SilentPathIsNeverPutOffPastTheTotalLimit", 44s, 59500ms,
                   PathFacts{15500ms, 100ms, baseTimeout}, LimitState::within, 60s},
        // The total limit holds whatever the progress, and nothing of the
        // path is asked for once it has passed.
        LimitsCase{"JustBeforeTheTotalLimitLooksAtIt", 59s, 60s - 1us, std::nullopt,
                   LimitState::within, 60s},
        LimitsCase{"AtTheTotalLimitFailsWithoutAskingThePath", 59s, 60s, std::nullopt,
                   LimitState::reached, noLook},
        LimitsCase{"AtTheTotalLimitASilentPathFailsToo", 45s, 60s,
                   PathFacts{15s, 100ms, baseTimeout}, LimitState::reached, noLook}),
    [](const testing::TestParamInfo<LimitsCase>& info) { return info.param.name; });

// --- When a stalled delivery fails -------------------------------------------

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
