// SPDX-License-Identifier: MIT
// The listener: the second thread, which prints what every peer sends to the
// client port.
#pragma once

// How many pending connections the client port holds while one is served.
inline constexpr int listenBacklog = 5;

// The most accepted connections that wait for their text at once; past it,
// the one that has waited longest is dropped to make room. Room for every
// silent peer of a flood of 1000 a second to keep its whole wait, three times
// over.
inline constexpr int waitingLimit = 16384;

// Raises the soft limit on open descriptors to the hard one, so that as many
// connections may wait as the system lets the user have, and counts those
// already open (a parent may hand down any number), which the waiting room
// leaves to their owners; called at start, before the listener runs. A
// failure is reported and the lower limit kept.
void raiseDescriptorLimit();

// For the other thread, out of descriptors: when connections wait, has the
// listener drop the one that has waited longest and calls open once more
// while the listener keeps from taking the descriptor freed. Returns what
// open returns, with its errno; -1 with errno as it was when no connection
// waits or none was dropped in time.
int openWithRoomMade(int (*open)());

// The listener thread's routine (the argument is not used). Listens on
// clientPort on every IPv4 interface, prints "Posloucham: ", then serves
// peers one at a time, each as soon as its text is there, for the rest of the
// run. It never returns: a failure to listen ends the process, and no peer
// can.
void* listen(void* unused);
