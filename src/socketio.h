// SPDX-License-Identifier: MIT
// Thin helpers over the IPv4 socket calls that the sender, the delivery, the
// listener, the console and the peer make. They touch no process settings
// and report nothing.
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

// Reads what one read returns into buffer, retrying an interrupted read.
// Returns the byte count, or -1 with errno set.
ssize_t readOnce(int fd, char* buffer, std::size_t size);
