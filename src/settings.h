// SPDX-License-Identifier: MIT
// The process settings, taken from the command line, and the buffer size
// that every part of Client shares.
#pragma once

#include <string>

// The port this process listens on, and the first field of every client message.
extern int clientPort;
// The server's host name or dotted IPv4 address.
extern std::string serverHost;
// The server's port; it also seeds the process generator.
extern int serverPort;

// Size in bytes of the message buffer and of the receive buffer.
inline constexpr int bufferSize = 32768;
