// The sender: one connection and one client message per call.
#pragma once

#include <string>

// Connects to host at port, echoes the client message on standard output and
// writes it whole, then closes the connection cleanly. Reseeds the process
// generator with port and draws one value. Any failure ends the process.
void sendMessage(std::string host, int port);
