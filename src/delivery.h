// SPDX-License-Identifier: MIT
// The delivery of a client message: write it, end the stream, and wait
// until the peer's TCP has acknowledged all of it. A delivery fails when
// nothing new of it has been acknowledged for deliveryStallLimit, which the
// system's TCP itself watches, or after deliveryTotalLimit in all.
#pragma once

#include <chrono>
#include <string_view>

// How long a delivery may go without the peer acknowledging anything new of
// it, whether the path is dead or the peer takes nothing; and how long it
// may take in all, however slowly the peer takes it.
inline constexpr std::chrono::seconds deliveryStallLimit{45};
inline constexpr std::chrono::seconds deliveryTotalLimit{60};

// Has the system's TCP end fd's connection with ETIMEDOUT once data sent on
// it has waited stallLimit for an acknowledgement, its retransmissions and
// window probes alike. Set after connect: before it, the limit would cut
// the handshake short. False with errno set.
bool limitStalls(int fd, std::chrono::milliseconds stallLimit);

// Writes all of data to fd, ends the stream, and waits until the peer's TCP
// has acknowledged every byte and the end, which is what delivered means,
// reading and dropping whatever the peer sends meanwhile; all of it within
// total. Returns false with errno set: ECONNRESET when the peer ended the
// connection first, at whatever moment; ETIMEDOUT when total passed or fd's
// TCP gave the connection up; else the failing call's own. Never raises
// SIGPIPE. fd stays open either way, for the caller to close.
bool deliverAll(int fd, std::string_view data, std::chrono::milliseconds total);
