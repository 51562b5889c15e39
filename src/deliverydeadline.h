// SPDX-License-Identifier: MIT
// When a delivery that has stopped making progress fails: the limits on a
// delivery, and the rule that tells a silent path, which TCP may still carry
// the message over, from a server that answers but does not read (pure).
#pragma once

#include <chrono>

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

// When the delivery fails unless more of it is acknowledged first, as seen
// at now. A server that answers, however little, has limits.stalled after
// the last progress. A silent path, which has answered nothing at all since
// then, is waited for as long as TCP's next retransmission and its answer
// can come within limits.total, and then for the answer to the last one:
// an outage TCP rides out is ridden out too. Never past limits.total.
std::chrono::steady_clock::time_point deliveryDeadline(DeliveryLimits limits, DeliveryTimes times,
                                                       const PathFacts& path,
                                                       std::chrono::steady_clock::time_point now);
