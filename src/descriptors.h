// SPDX-License-Identifier: MIT
// The process's descriptors: their limit raised at start, those open then
// counted, and how many connections may wait on what the limit in force
// leaves.
#pragma once

#include <cstddef>

// Descriptors the process needs besides the waiting connections and those
// open at start, at most at one moment of a pass, 5 in all. The listener: its
// listening socket, its readiness set and the connection just accepted (3).
// The sender: its socket, and beside it one more at a time (2): a file of the
// resolver (host.conf, resolv.conf, nsswitch.conf, hosts, each closed before
// the next, for a name from /etc/hosts; none for a dotted address), a
// resolver's socket (to nscd, or to one name server at a time), or later its
// delivery's readiness set.
inline constexpr long descriptorReserve = 5;

// Raises the soft limit on open descriptors to the hard one, so that as many
// connections may wait as the system lets the user have, and counts those
// already open (a parent may hand down any number), which the waiting room
// leaves to their owners; called at start, before the listener runs. A
// failure is reported and the lower limit kept.
void raiseDescriptorLimit();

// The most connections that may wait at once under openMax descriptors (-1
// for no limit), openAtStart of them open before the listener started:
// waitingLimit, but never so many that the rest of the process is left
// without the descriptorReserve, and at least one (pure).
std::size_t waitingCapacityFor(long openMax, long openAtStart);

// waitingCapacityFor the limit in force now, which may have been changed
// from outside since the start, and the descriptors that
// raiseDescriptorLimit counted.
std::size_t waitingCapacity();
