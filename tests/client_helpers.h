// SPDX-License-Identifier: MIT
// What the tests know of Client itself: the message, fill byte and wait it
// derives from a server port, the lines it reports with, free ports that
// give a wanted wait, and starting it until it listens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "sockets.h"

namespace harness {

// A report line as Client writes it: message, a colon, the system's text for
// errnum, a line end.
std::string failureLine(std::string_view message, int errnum);

// The fill byte and the wait that Client derives from a server port, computed
// the way it does with the C library's generator.
unsigned char expectedFill(int serverPort);
int expectedWait(int serverPort);

// The client message Client sends for clientPort to serverPort.
std::string expectedMessage(int clientPort, int serverPort);

// A port that is free on every interface right now, below the range the
// system hands out itself, that makes Client wait `wait` seconds between
// passes when it is the server port.
int freePortWithWait(int wait);

// A program that has printed the line saying it listens.
struct Listening {
  std::unique_ptr<ChildProcess> client;
  int port = 0;
  std::string line;
};

// Starts the program with the arguments that makeArguments gives for a free
// port (from pickPort) and waits for its line beginning with readyPrefix.
// Another process may take the port before the program binds it; the program
// then ends, and another free port is tried.
Listening startOnFreePort(const std::function<std::vector<std::string>(int port)>& makeArguments,
                          std::string_view readyPrefix, const StartOptions& options = {},
                          const std::function<int()>& pickPort = freePort);

// startOnFreePort for Client, which is ready at its "Posloucham: " line.
Listening startListening(const std::function<std::vector<std::string>(int port)>& makeArguments,
                         const StartOptions& options = {});

// Starts Client with client port 0, which no other process can take from
// it, and waits until it listens; the port is the one the system gave it.
Listening startOnPortZero(int serverPort, const StartOptions& options = {});

// The number of open descriptors of Client while its send loop waits between
// passes: counted after its next "Cekam" line, and after the next one again
// should its next pass have begun meanwhile.
int descriptorCountBetweenPasses(ChildProcess& client);

// What Client's standard error says of the connections it dropped: the
// lines that report one each (reportLine, without its line end), and the
// summary lines "Chyba pri cteni :( jeste u N spojeni" with the N they sum.
struct DropReportCount {
  int reportLines = 0;
  int summaryLines = 0;
  long summed = 0;
  // Lines that are neither.
  int otherLines = 0;
  long dropped() const { return reportLines + summed; }
};
DropReportCount countDropReports(std::string_view errorOutput, std::string_view reportLine);

// The summary line Client writes for count drops it did not report singly.
std::string dropSummaryLine(long count);

}  // namespace harness
