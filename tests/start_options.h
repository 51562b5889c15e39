// SPDX-License-Identifier: MIT
// How a test starts Client or another program of ours: the options it may
// ask for (where the standard streams go, the descriptor limits, what is
// handed down, SIGPIPE, the environment) and the start that applies them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

struct StartOptions {
  bool closeStdin = false;
  bool closeStdout = false;
  bool closeStderr = false;
  // When set, the capacity of the standard output pipe, so that Client blocks
  // in its echo until the test reads.
  int stdoutPipeCapacity = 0;
  // When set, the most descriptors Client may have open from its start: its
  // soft and its hard limit, as a user whose system allows no more has.
  int descriptorLimit = 0;
  // When set, Client's soft limit on descriptors at its start; the hard one
  // stays the test's.
  int softDescriptorLimit = 0;
  // When set, Client starts with this many descriptors open beyond the
  // standard three (on /dev/null, from 3 on), as a shell, a supervisor or a
  // test runner may hand them down.
  int inheritedDescriptors = 0;
  // When set, standard output goes to this file instead of a pipe.
  std::string stdoutPath = {};
  // When set, standard output is a pseudo-terminal in raw mode, so that
  // Client sees a terminal and its bytes arrive as written.
  bool stdoutOnTerminal = false;
  // With stdoutOnTerminal, how many columns the terminal's rows hold
  // (TIOCSWINSZ); when 0 the terminal gives no size.
  int terminalColumns = 0;
  // The program to run; Client when empty.
  std::string executable = {};
  // When set, standard error goes into the standard output pipe, as
  // `2>&1 | less` sends both; errorOutput then stays empty.
  bool stderrIntoStdout = false;
  // When set, the standard output pipe does not block: a write that finds it
  // full fails with EAGAIN, as where a parent has set O_NONBLOCK on it.
  bool stdoutNonBlocking = false;
  // When set, the program starts with SIGPIPE ignored, as services often
  // start programs; otherwise with SIGPIPE at its default.
  bool sigpipeIgnored = false;
  // NAME=value settings over the test's own environment; an empty value
  // counts as unset to the locale (LC_ALL=, say).
  std::vector<std::string> environment = {};
};

// The test's own environment with settings (NAME=value each) in place of
// the variables of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings);

// A child as started: its pid, and the reading ends of its standard output
// (a pipe or a terminal) and of its standard error pipe; open says whether
// the child writes there at all.
struct StartedChild {
  pid_t pid = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  bool stdoutOpen = false;
  bool stderrOpen = false;
};

// Starts the program options name (Client when none) with arguments, as
// options ask; throws when it cannot be started.
StartedChild startChild(const std::vector<std::string>& arguments, const StartOptions& options);

// Gives the terminal whose master end is fd rows of columns.
void setTerminalColumns(int fd, int columns);

}  // namespace harness
