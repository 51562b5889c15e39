// SPDX-License-Identifier: MIT
// Client: sends its client message to the server pass after pass, and prints
// what peers send to its own port.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console.h"
#include "descriptors.h"
#include "failures.h"
#include "listener.h"
#include "sender.h"
#include "settings.h"
#include "texts.h"

namespace {

void printUsage() {
  printLine(usageLine);
  printLine(usageExampleLine);
}

// Seconds to wait before the next pass: 2 to 11, from the process generator
// that sendMessage has just reseeded, so every pass waits the same.
int drawWait() {
  // The wait is meant to be the same every pass, and only this thread draws.
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return std::rand() % 10 + 2;
}

// The listener runs beside the send loop for the rest of the process; the
// send loop does not wait for it to be ready.
void startListener() {
  pthread_t listener{};
  if (pthread_create(&listener, nullptr, listen, nullptr) != 0) {
    printLine(threadFailureLine);
    std::abort();
  }
}

[[noreturn]] void runSendLoop() {
  for (;;) {
    sendMessage(serverHost, serverPort);
    const int wait = drawWait();
    printLine(waitingPrefix, std::to_string(wait), waitUnit);
    // glibc's sleep is a nanosleep, safe beside the listener thread.
    sleep(static_cast<unsigned>(wait));  // NOLINT(concurrency-mt-unsafe)
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!openMissingStandardStreams()) {
    error(nullDeviceFailure);
  }
  if (argc != 4) {
    printUsage();
    return 1;
  }
  clientPort = std::atoi(argv[1]);  // NOLINT(cert-err34-c): abc is meant to give 0
  serverHost = argv[2];
  serverPort = std::atoi(argv[3]);  // NOLINT(cert-err34-c): 2727xyz is meant to give 2727
  raiseDescriptorLimit();
  startListener();
  runSendLoop();
}
