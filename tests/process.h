// SPDX-License-Identifier: MIT
// The built Client (or another program of ours) as a child process, and its
// standard output and error as the test reads them: lines waited for with a
// deadline, a pipe left unread on purpose, the end and its status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basics.h"
#include "start_options.h"

namespace harness {

// The program, running as a child process; killed by its id when the object
// goes out of scope. What else the system says of it is asked by its pid
// (proc.h, process_sockets.h, process_control.h).
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments,
                        const StartOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Waits for the next line of standard output that matches; lines before it
  // are passed over. nullopt when the timeout passes first or output ends.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         milliseconds timeout = defaultTimeout);
  std::optional<std::string> waitForLineStartingWith(std::string_view prefix,
                                                     milliseconds timeout = defaultTimeout);
  // Waits for the next line that starts with prefix and the lineCount - 1
  // lines after it: a text with line ends of its own, printed as one. Returns
  // them as written, each with its line end.
  std::optional<std::string> waitForLinesStartingWith(std::string_view prefix,
                                                      std::size_t lineCount,
                                                      milliseconds timeout = defaultTimeout);

  // Waits until a line that starts with prefix has come, whether or not an
  // earlier wait has passed over it.
  bool waitUntilPrinted(std::string_view prefix, milliseconds timeout = defaultTimeout);

  // How often text stands in what standard error has said so far.
  int errorTextCount(std::string_view text) const;

  // Waits until standard error holds text at least `occurrences` times.
  bool waitForErrorText(std::string_view text, int occurrences = 1,
                        milliseconds timeout = defaultTimeout);

  // Waits until holds() is true of the process, reading its output
  // meanwhile; false when timeout passes first. For states that no output
  // announces, such as its descriptors.
  bool waitUntil(const std::function<bool()>& holds, milliseconds timeout = defaultTimeout);

  // While held, standard output is left unread, so that Client blocks in a
  // line longer than the pipe holds; waits then read standard error only.
  void holdStandardOutput(bool held) { stdoutHeld_ = held; }

  // Gives the terminal on standard output rows of columns, as a user who
  // resizes the window does.
  void resizeTerminal(int columns) const;

  // Waits until standard output has something unread, and leaves it unread.
  bool waitForUnreadOutput(milliseconds timeout = defaultTimeout) const;

  // True when the running process's standard output takes no byte more
  // right now: a pipe full of what the test has not read.
  bool standardOutputIsFull() const;

  // Closes the reading end of standard output, as a reader that has gone
  // does; standard error is still read.
  void closeStandardOutput();

  // True while the process has not ended.
  bool isRunning();

  // Waits for the process to end; its wait status, or nullopt on timeout.
  std::optional<int> waitForExit(milliseconds timeout = defaultTimeout);

  // Every complete line of standard output read so far, and all of standard
  // error read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& errorOutput() const { return stderr_; }

 private:
  explicit ChildProcess(const StartedChild& child);

  // Reads what is available on either pipe, waiting until deadline at most.
  // Returns false when both pipes have ended or the deadline passed.
  bool pump(Clock::time_point deadline);

  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_fd_ = -1;
  bool stdoutOpen_ = true;
  bool stderrOpen_ = true;
  bool stdoutHeld_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t nextLine_ = 0;
  std::string stderr_;
  std::optional<int> status_;
};

// Runs Client (or options.executable) to its end with the given arguments;
// gathers everything. Throws when it has not ended within timeout.
struct Finished {
  int status = -1;
  std::vector<std::string> lines;
  std::string errorOutput;
};
Finished runToExit(const std::vector<std::string>& arguments, const StartOptions& options = {},
                   milliseconds timeout = defaultTimeout);

// How a process ended, as a test compares it: "exit 1", "signal 9", or
// "running" when it had not ended.
std::string endingOf(std::optional<int> status);

}  // namespace harness
