// SPDX-License-Identifier: MIT
// Helpers for driving the built Client as a process against loopback sockets:
// start it, wait for its lines, play its server and its peers. Every wait has
// a deadline; nothing here sleeps to synchronise. Each part has a header of
// its own; a test includes them all through this one.
#pragma once

#include "basics.h"           // the clock, deadlines and error texts
#include "client_helpers.h"   // what Client derives and prints; starting it until it listens
#include "peers.h"            // peers played: senders, a silent flood, the accept census
#include "proc.h"             // what /proc says of a running process
#include "process.h"          // a child process and its standard output and error
#include "process_control.h"  // its descriptor limits and its threads' scheduling
#include "process_sockets.h"  // the sockets it holds
#include "sockets.h"          // connections, servers and free ports
#include "start_options.h"    // how a child is started
