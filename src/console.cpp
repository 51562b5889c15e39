#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// Held for the whole of each line, on both streams: the two threads' lines
// must never interleave, even when both streams go to one pipe.
std::mutex consoleMutex;

// Writes text and a line end to standard error in one go; an unbuffered
// stream would otherwise write the two separately.
void writeErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

}  // namespace

bool openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open returns the lowest free descriptor, which is fd itself, since the
    // lower ones are open by now.
    if (open("/dev/null", O_RDWR) < 0) {  // NOLINT(android-cloexec-open): must survive exec
      return false;
    }
  }
  return true;
}

bool standardOutputIsTerminal() {
  // A 0 is isatty's answer, not a failure to report: standard output is open
  // by now, and a terminal that cannot answer has hung up and shows nothing.
  return isatty(STDOUT_FILENO) == 1;
}

void printLine(std::string_view text) {
  const std::lock_guard lock(consoleMutex);
  std::cout << text << std::endl;
}

void printErrorLine(std::string_view text) {
  const std::lock_guard lock(consoleMutex);
  writeErrorLine(text);
}

void printErrorLineAndExit(std::string_view text, int status) {
  // Never released: the other thread blocks at its next line until the
  // process is gone.
  consoleMutex.lock();
  std::cout.flush();
  writeErrorLine(text);
  // Last words: a failed flush has nowhere left to be reported.
  std::fflush(nullptr);  // NOLINT(cert-err33-c)
  // _exit, not exit: static destructors would run while the other thread is
  // still sending or listening.
  _exit(status);
}
