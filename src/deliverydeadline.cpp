// SPDX-License-Identifier: MIT
#include "deliverydeadline.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// The system's clocks count in ticks of a few milliseconds: an
// acknowledgement this close before the last progress was seen may be the
// one that brought it.
constexpr std::chrono::milliseconds tickSlack{100};

// A retransmission timer fires late by up to an eighth of its time (the
// system's timers round long waits up), a loaded machine later still: a
// retransmission is awaited this share of its timeout past its time.
constexpr int lateShareOfTimeout = 4;

// No acknowledgement of any kind, not even the answer to a window probe,
// has come since the delivery last made progress.
bool pathIsSilent(const PathFacts& path, Clock::duration stalledFor) {
  return path.sinceLastAcknowledgement + tickSlack >= stalledFor;
}

}  // namespace

Clock::time_point deliveryDeadline(DeliveryLimits limits, DeliveryTimes times,
                                   const PathFacts& path, Clock::time_point now) {
  const auto total = times.start + limits.total;
  const auto stalled = times.lastAdvance + limits.stalled;
  if (!pathIsSilent(path, now - times.lastAdvance)) {
    return std::min(total, stalled);
  }
  // An answer takes at most TCP's own timeout before its backing off.
  const auto answerTime = path.retransmissionTimeout / (1U << std::min(path.backoffs, 16U));
  const auto lastSent = now - path.sinceLastDataSent;
  const auto nextAnswered = lastSent + path.retransmissionTimeout +
                            path.retransmissionTimeout / lateShareOfTimeout + answerTime;
  const auto silentUntil = nextAnswered <= total ? nextAnswered : lastSent + answerTime;
  return std::min(total, std::max(stalled, silentUntil));
}
