// SPDX-License-Identifier: MIT
// The sender: one connection and one client message per call.
#pragma once

#include <string>

// Connects to host at port, echoes the client message on standard output,
// writes it whole and ends the stream, and closes the connection once the
// server has acknowledged all of it. Reseeds the process generator with port
// and draws one value. Any failure, an undelivered message among them, ends
// the process.
void sendMessage(std::string host, int port);
