// SPDX-License-Identifier: MIT
// The delivery of a client message: write it, end the stream, and wait
// until the peer's TCP has acknowledged all of it. The I/O only: what counts
// as progress, delivered or failed is deliverypolicy's to say.
#pragma once

#include <string_view>

#include "deliverypolicy.h"

// Writes all of data to fd, ends the stream, and waits until the peer's TCP
// has acknowledged every byte and the end, which is what delivered means,
// reading and dropping whatever the peer sends meanwhile; all of it within
// limits, as judgeLimits reads them. Returns false with errno set:
// ECONNRESET when the peer ended the connection first, at whatever moment;
// ETIMEDOUT when a limit passed; else the failing call's own.
// Never raises SIGPIPE. fd stays open either way, for the caller to close.
bool deliverAll(int fd, std::string_view data, DeliveryLimits limits);
