// SPDX-License-Identifier: MIT
#include "deliverypolicy.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// A delivery is looked at this often within its stall limit at the least:
// a stall is then found at most this share of the limit late, and a stalled
// server costs only this many wake-ups a limit.
constexpr int looksPerStallLimit = 16;

// The system's clocks count in ticks of a few milliseconds: an
// acknowledgement this close before the last progress was seen may be the
// one that brought it.
constexpr std::chrono::milliseconds tickSlack{100};

// A retransmission timer fires late by up to an eighth of its time (the
// system's timers round long waits up), a loaded machine later still: a
// retransmission is awaited this share of its interval past its time.
constexpr int lateShareOfInterval = 4;

// How long the answer to a retransmission may take to come back: longer
// than a round trip on any path worth waiting for.
constexpr std::chrono::seconds answerTime{1};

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
  // TCP doubles its wait after each unanswered retransmission, so the next
  // comes at least as long after the last as the whole silence before it.
  // Some systems report the timeout backed off, others before backing off:
  // the longer of the two figures is the interval.
  const auto lastSent = now - path.sinceLastDataSent;
  const auto silenceBefore = path.sinceLastAcknowledgement - path.sinceLastDataSent;
  const Clock::duration interval =
      std::max<Clock::duration>(path.retransmissionTimeout, silenceBefore);
  const auto nextAnswered = lastSent + interval + interval / lateShareOfInterval + answerTime;
  const auto silentUntil = nextAnswered <= total ? nextAnswered : lastSent + answerTime;
  return std::min(total, std::max(stalled, silentUntil));
}

DeliveryProgress startDelivery(DeliveryLimits limits, Clock::time_point now) {
  return DeliveryProgress{limits, {now, now}};
}

void noteQueued(DeliveryProgress& progress, std::size_t bytes) {
  progress.queued += bytes;
}

void noteStreamEnded(DeliveryProgress& progress) {
  ++progress.queued;
  progress.streamEnded = true;
}

void noteUnacknowledged(DeliveryProgress& progress, std::size_t unacknowledged,
                        Clock::time_point now) {
  const std::size_t acknowledged = progress.queued - std::min(unacknowledged, progress.queued);
  if (acknowledged > progress.acknowledged) {
    progress.acknowledged = acknowledged;
    progress.times.lastAdvance = now;
  }
}

bool isDelivered(const DeliveryProgress& progress) {
  return progress.streamEnded && progress.acknowledged == progress.queued;
}

LimitVerdict judgeLimits(const DeliveryProgress& progress, Clock::time_point now,
                         const std::optional<PathFacts>& path) {
  // Past the total limit the path's facts could not put the failure off.
  const auto total = progress.times.start + progress.limits.total;
  if (now >= total) {
    return {LimitState::reached, total};
  }
  auto failure = std::min(total, progress.times.lastAdvance + progress.limits.stalled);
  if (now >= failure) {
    if (!path) {
      return {LimitState::pathFactsNeeded, failure};
    }
    failure = deliveryDeadline(progress.limits, progress.times, *path, now);
    if (now >= failure) {
      return {LimitState::reached, failure};
    }
  }
  return {LimitState::within,
          std::min(failure, now + progress.limits.stalled / looksPerStallLimit)};
}
