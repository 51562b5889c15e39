// SPDX-License-Identifier: MIT
// Thin helpers over the IPv4 socket calls that the sender, the listener and
// the peer make. They touch no process settings and report nothing.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "deliverydeadline.h"

// An IPv4 socket address for address (network byte order) and the low 16 bits
// of port.
sockaddr_in ipv4Address(in_addr address, int port);

// Writes all of data to fd, going on after short and interrupted writes.
// Returns false with errno set when the peer is gone; never raises SIGPIPE.
bool writeAll(int fd, std::string_view data);

// Milliseconds until deadline for poll, rounded up so that a wait does not
// end just before it; 0 once it has passed.
int pollTimeout(std::chrono::steady_clock::time_point deadline);

// Writes all of data to fd, ends the stream, and waits until the peer's TCP
// has acknowledged every byte and the end, which is what delivered means,
// reading and dropping whatever the peer sends meanwhile; all of it within
// limits, as deliveryDeadline reads them. Returns false with errno set:
// ECONNRESET when the peer ended the connection first, at whatever moment;
// ETIMEDOUT when a limit passed; else the failing call's own.
// Never raises SIGPIPE. fd stays open either way, for the caller to close.
bool deliverAll(int fd, std::string_view data, DeliveryLimits limits);

// Reads what one read returns into buffer, retrying an interrupted read.
// Returns the byte count, or -1 with errno set.
ssize_t readOnce(int fd, char* buffer, std::size_t size);
