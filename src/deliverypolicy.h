// SPDX-License-Identifier: MIT
// When a message counts as delivered and when its delivery fails: the limits
// on a delivery, what counts as progress, the rule that tells a silent path,
// which TCP may still carry the message over, from a server that answers but
// does not read, and when to look at a delivery next. Fed the facts and the
// time (pure); the delivery unit gathers them and waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// How long a delivery may go on: it fails once no new byte of it has been
// acknowledged for stalled (longer on a silent path, see deliveryDeadline),
// and once it has taken total in all.
struct DeliveryLimits {
  std::chrono::milliseconds stalled;
  std::chrono::milliseconds total;
};

// The limits of each client message's delivery: a server that keeps
// acknowledging, however slowly, is waited for up to a minute, and one that
// answers but takes nothing for 15 s is given up.
inline constexpr DeliveryLimits messageDeliveryLimits{.stalled = std::chrono::seconds{15},
                                                      .total = std::chrono::seconds{60}};

// What the system's TCP says of a connection's path (TCP_INFO).
struct PathFacts {
  // Since the last acknowledgement of any kind came in, new or not: the
  // answer to a window probe counts.
  std::chrono::milliseconds sinceLastAcknowledgement;
  // Since a segment with data last went out, a retransmission included.
  std::chrono::milliseconds sinceLastDataSent;
  // TCP's retransmission timeout, as the system reports it.
  std::chrono::microseconds retransmissionTimeout;
};

// A delivery's own times.
struct DeliveryTimes {
  std::chrono::steady_clock::time_point start;
  // When more of it was last seen acknowledged.
  std::chrono::steady_clock::time_point lastAdvance;
};

// How far a delivery has come, and so how long it may go on.
struct DeliveryProgress {
  DeliveryLimits limits;
  DeliveryTimes times;
  // Bytes handed to TCP, the end of the stream counted as one, and how many
  // of them the peer has acknowledged.
  std::size_t queued = 0;
  std::size_t acknowledged = 0;
  bool streamEnded = false;
};

// A delivery within limits that begins at now.
DeliveryProgress startDelivery(DeliveryLimits limits, std::chrono::steady_clock::time_point now);

// Takes in bytes handed to TCP.
void noteQueued(DeliveryProgress& progress, std::size_t bytes);

// Takes in the end of the stream, handed to TCP after the last byte: it is
// acknowledged as one byte more.
void noteStreamEnded(DeliveryProgress& progress);

// Takes in the send queue's count of bytes not acknowledged yet, the end of
// the stream counted as one, as seen at now. The delivery has made progress
// at now when more of what was queued is acknowledged than at any look
// before; a count above what was queued tells that nothing is.
void noteUnacknowledged(DeliveryProgress& progress, std::size_t unacknowledged,
                        std::chrono::steady_clock::time_point now);

// Delivered: every byte and the end of the stream acknowledged, whatever the
// connection meets afterwards.
bool isDelivered(const DeliveryProgress& progress);

// Where a delivery stands against its limits.
enum class LimitState : std::uint8_t {
  // Within them: look again by nextLook at the latest.
  within,
  // A limit has passed: the delivery has failed.
  reached,
  // The stall limit has passed, the total not yet, and only the path's
  // facts can tell whether the stall limit is put off: ask again with them.
  pathFactsNeeded,
};

struct LimitVerdict {
  LimitState state;
  // While within: when the delivery fails unless more of it is acknowledged
  // first, or a look's share of the stall limit from now, whichever comes
  // first, so that a stall is found at most that share late.
  std::chrono::steady_clock::time_point nextLook;
};

// Judges progress against its limits at now. The path's facts can only put
// the stall limit off, so without them the verdict asks for them once that
// limit has passed; before it, facts given are left aside.
LimitVerdict judgeLimits(const DeliveryProgress& progress,
                         std::chrono::steady_clock::time_point now,
                         const std::optional<PathFacts>& path = std::nullopt);

// When the delivery fails unless more of it is acknowledged first, as seen
// at now. A server that answers, however little, has limits.stalled after
// the last progress. A silent path, which has answered nothing at all since
// then, is waited for as long as TCP's next retransmission and its answer
// can come within limits.total, and then for the answer to the last one:
// an outage TCP rides out is ridden out too. Never past limits.total.
std::chrono::steady_clock::time_point deliveryDeadline(DeliveryLimits limits, DeliveryTimes times,
                                                       const PathFacts& path,
                                                       std::chrono::steady_clock::time_point now);
