// SPDX-License-Identifier: MIT
// The listener: the second thread, which prints what every peer sends to the
// client port.
#pragma once

// How many pending connections the client port holds while one is served.
inline constexpr int listenBacklog = 5;

// The listener thread's routine (the argument is not used). Listens on
// clientPort on every IPv4 interface, prints "Posloucham: ", then serves
// peers one at a time, each as soon as its text is there, for the rest of the
// run. It never returns: a failure to listen ends the process, and no peer
// can.
void* listen(void* unused);
