// SPDX-License-Identifier: MIT
// The process's descriptors: their limit raised at start, those open then
// counted, and how many connections may wait on what is left.
#pragma once

#include <cstddef>

// Descriptors the rest of the process may still open while connections
// wait, beyond those open before the listener starts: the listening socket,
// the readiness set and its wake-up for the sender, the connection being
// accepted, the sender's socket and the files and sockets the resolver opens.
inline constexpr long descriptorsForTheRest = 13;

// Raises the soft limit on open descriptors to the hard one, so that as many
// connections may wait as the system lets the user have, and counts those
// already open (a parent may hand down any number), which the waiting room
// leaves to their owners; called at start, before the listener runs. A
// failure is reported and the lower limit kept.
void raiseDescriptorLimit();

// The most connections that may wait at once under openMax descriptors (-1
// for no limit), openAtStart of them open before the listener started:
// waitingLimit, but never so many that the send loop and the resolver are
// left without descriptors, and at least one (pure).
std::size_t waitingCapacityFor(long openMax, long openAtStart);

// waitingCapacityFor the limit now in force and the descriptors that
// raiseDescriptorLimit counted.
std::size_t waitingCapacity();
