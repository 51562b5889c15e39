// SPDX-License-Identifier: MIT
#include "failures.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "texts.h"

void report(std::string_view message) {
  // Read first, because building and printing the line may change errno.
  const int errnum = errno;
  printErrorLine(failureLine(message, systemErrorText(errnum)));
}

void closeSocket(int fd) {
  const int savedErrno = errno;
  if (close(fd) < 0) {
    report(socketCloseFailure);
  }
  errno = savedErrno;
}

void abortSocket(int fd) {
  const int savedErrno = errno;
  // A zero linger makes the close send a reset at once.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) < 0) {
    report(socketCloseFailure);
  }
  closeSocket(fd);
  errno = savedErrno;
}

void error(std::string_view message) {
  const int errnum = errno;
  error(message, systemErrorText(errnum));
}

void error(std::string_view message, std::string_view detail) {
  printErrorLineAndExit(failureLine(message, detail), 1);
}
