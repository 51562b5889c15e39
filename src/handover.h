// SPDX-License-Identifier: MIT
// The hand-over of a descriptor from the listener to the sender: when the
// sender runs out of descriptors while connections wait, the listener drops
// the one that has waited longest and keeps from taking the descriptor freed
// until the sender has made its call again.
#pragma once

// For the listener: opens the wake-up through which the sender's requests
// come, for the listener's readiness set; returns its descriptor, or -1 with
// errno set.
int openRoomRequests();

// For the listener: tells the sender whether any connection waits. The
// sender asks only then; a request that can no longer be met is answered at
// once.
void publishWaiting(bool anyWaiting);

// For the listener, once the wake-up is readable: takes the sender's request
// and returns true when there is one. The listener then makes room if it
// can and answers with answerRoomRequest. A failed read of the wake-up ends
// the process.
bool takeRoomRequest();

// For the listener: answers the request taken, made telling whether a
// descriptor was freed. When one was, waits until the sender has made its
// call again (100 ms at most), so that no pending peer takes it first.
void answerRoomRequest(bool made);

// For the sender, out of descriptors: when connections wait, has the
// listener drop the one that has waited longest and calls open once more
// while the listener keeps from taking the descriptor freed. Returns what
// open returns, with its errno; -1 with errno as it was when no connection
// waits or none was dropped in time.
int openWithRoomMade(int (*open)());
