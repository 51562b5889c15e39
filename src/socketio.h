// SPDX-License-Identifier: MIT
// Thin helpers over the IPv4 socket calls that the sender, the listener and
// the peer make. They touch no process settings and report nothing.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

// An IPv4 socket address for address (network byte order) and the low 16 bits
// of port.
sockaddr_in ipv4Address(in_addr address, int port);

// Writes all of data to fd, going on after short and interrupted writes.
// Returns false with errno set when the peer is gone; never raises SIGPIPE.
bool writeAll(int fd, std::string_view data);

// Milliseconds until deadline for poll, rounded up so that a wait does not
// end just before it; 0 once it has passed.
int pollTimeout(std::chrono::steady_clock::time_point deadline);

// How long a delivery may go on: it fails once no new byte of it has been
// acknowledged for stalled, and once it has taken total in all.
struct DeliveryLimits {
  std::chrono::milliseconds stalled;
  std::chrono::milliseconds total;
};

// The limits of each client message's delivery. A stall of 15 s lets TCP's
// own retransmissions ride out an outage of about 10 s; a server that keeps
// acknowledging, however slowly, is waited for up to a minute.
inline constexpr DeliveryLimits messageDeliveryLimits{.stalled = std::chrono::seconds{15},
                                                      .total = std::chrono::seconds{60}};

// Writes all of data to fd, ends the stream, and waits until the peer's TCP
// has acknowledged every byte and the end, reading and dropping whatever the
// peer sends meanwhile; all of it within limits. Returns false with errno
// set: ECONNRESET when the peer ended the connection first, at whatever
// moment; ETIMEDOUT when a limit passed; else the failing call's own.
// Never raises SIGPIPE. fd stays open either way, for the caller to close.
bool deliverAll(int fd, std::string_view data, DeliveryLimits limits);

// Reads what one read returns into buffer, retrying an interrupted read.
// Returns the byte count, or -1 with errno set.
ssize_t readOnce(int fd, char* buffer, std::size_t size);
