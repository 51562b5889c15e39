// SPDX-License-Identifier: MIT
// The sockets a running process holds, by its pid: each of its descriptors
// is copied into this process and asked itself, since the system's socket
// table can skip entries while others change it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace harness {

// Each listening socket of the process: its port, and the backlog of
// pending connections the system keeps for it.
struct ListeningSocket {
  int port = 0;
  int backlog = 0;
};
std::vector<ListeningSocket> listeningSockets(pid_t pid);

// The TCP ports the process listens on.
std::vector<int> listeningPorts(pid_t pid);

// The connections the process holds on its own port port, not counting the
// socket that listens there.
int connectionCount(pid_t pid, int port);

// The open descriptors of the process, taken in one look, and how many of
// them are outgoing sockets: TCP sockets that neither listen nor belong to
// a port the process listens on, as the send loop's do.
struct DescriptorCensus {
  int open = 0;
  int outgoingSockets = 0;
};
DescriptorCensus descriptorCensus(pid_t pid);

}  // namespace harness
