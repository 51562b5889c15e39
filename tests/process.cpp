#include "process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's <sys/pidfd.h> lacks the C++ linkage guards its other
// headers have.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace harness {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const StartOptions& options)
    : ChildProcess(startChild(arguments, options)) {}

ChildProcess::ChildProcess(const StartedChild& child)
    : pid_(child.pid),
      stdout_(child.stdoutFd),
      stderr_fd_(child.stderrFd),
      stdoutOpen_(child.stdoutOpen),
      stderrOpen_(child.stderrOpen) {}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  close(stdout_);
  close(stderr_fd_);
}

bool ChildProcess::pump(Clock::time_point deadline) {
  std::array<pollfd, 2> entries{{{stdoutOpen_ && !stdoutHeld_ ? stdout_ : -1, POLLIN, 0},
                                 {stderrOpen_ ? stderr_fd_ : -1, POLLIN, 0}}};
  if (!stdoutOpen_ && !stderrOpen_) {
    return false;
  }
  const int ready = poll(entries.data(), entries.size(), remainingMs(deadline));
  if (ready < 0 && errno != EINTR) {
    fail("poll");
  }
  if (ready == 0) {
    return false;
  }
  std::array<char, 65536> chunk{};
  for (auto& entry : entries) {
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    const bool isStdout = entry.fd == stdout_;
    const ssize_t count = read(entry.fd, chunk.data(), chunk.size());
    if (count <= 0) {
      (isStdout ? stdoutOpen_ : stderrOpen_) = false;
      continue;
    }
    if (!isStdout) {
      stderr_.append(chunk.data(), static_cast<std::size_t>(count));
      continue;
    }
    partial_.append(chunk.data(), static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n', start)) {
      lines_.push_back(partial_.substr(start, end - start));
      start = end + 1;
    }
    partial_.erase(0, start);
  }
  return stdoutOpen_ || stderrOpen_;
}

std::optional<std::string> ChildProcess::waitForLine(
    const std::function<bool(const std::string&)>& matches, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (; nextLine_ < lines_.size(); ++nextLine_) {
      if (matches(lines_[nextLine_])) {
        return lines_[nextLine_++];
      }
    }
    if (Clock::now() >= deadline || !pump(deadline)) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::waitForLineStartingWith(std::string_view prefix,
                                                                 milliseconds timeout) {
  return waitForLine([prefix](const std::string& line) { return line.starts_with(prefix); },
                     timeout);
}

std::optional<std::string> ChildProcess::waitForLinesStartingWith(std::string_view prefix,
                                                                  std::size_t lineCount,
                                                                  milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto first = waitForLineStartingWith(prefix, timeout);
  if (!first) {
    return std::nullopt;
  }
  std::string lines = *first + "\n";
  for (std::size_t line = 1; line < lineCount; ++line) {
    const auto next =
        waitForLine([](const std::string&) { return true; },
                    std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!next) {
      return std::nullopt;
    }
    lines += *next + "\n";
  }
  return lines;
}

void ChildProcess::resizeTerminal(int columns) const {
  setTerminalColumns(stdout_, columns);
}

bool ChildProcess::waitUntilPrinted(std::string_view prefix, milliseconds timeout) {
  const bool printed = std::any_of(lines_.begin(), lines_.end(), [prefix](const std::string& line) {
    return line.starts_with(prefix);
  });
  return printed || waitForLineStartingWith(prefix, timeout).has_value();
}

int ChildProcess::errorTextCount(std::string_view text) const {
  int found = 0;
  for (auto at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1)) {
    ++found;
  }
  return found;
}

bool ChildProcess::waitForErrorText(std::string_view text, int occurrences, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (errorTextCount(text) >= occurrences) {
      return true;
    }
    if (Clock::now() >= deadline || !pump(deadline)) {
      return false;
    }
  }
}

bool ChildProcess::waitForUnreadOutput(milliseconds timeout) const {
  return stdoutOpen_ && waitReadable(stdout_, Clock::now() + timeout);
}

bool ChildProcess::standardOutputIsFull() const {
  // Asked of the process's own descriptor: a pipe whose unread bytes
  // start within a page can be full with less than its capacity in it.
  const int process = pidfd_open(pid_, 0);
  const int copy = process < 0 ? -1 : pidfd_getfd(process, STDOUT_FILENO, 0);
  if (copy < 0) {
    fail("pidfd_getfd of standard output");
  }
  pollfd entry{copy, POLLOUT, 0};
  const int ready = poll(&entry, 1, 0);
  close(copy);
  close(process);
  if (ready < 0) {
    fail("poll");
  }
  return ready == 0;
}

void ChildProcess::closeStandardOutput() {
  close(stdout_);
  stdout_ = -1;
  stdoutOpen_ = false;
}

bool ChildProcess::isRunning() {
  if (status_) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::waitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Drain both pipes so the process never blocks on a full one; they end
  // when it does.
  while (pump(deadline)) {
  }
  if (!status_) {
    const bool ended = !stdoutOpen_ && !stderrOpen_;
    int status = 0;
    if (waitpid(pid_, &status, ended ? 0 : WNOHANG) == pid_) {
      status_ = status;
    }
  }
  return status_;
}

bool ChildProcess::waitUntil(const std::function<bool()>& holds, milliseconds timeout) {
  // No event tells when such a state is reached, so it is checked again
  // after each short wait on the process's output.
  constexpr milliseconds interval{1};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (holds()) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    pump(std::min(deadline, Clock::now() + interval));
  }
}

Finished runToExit(const std::vector<std::string>& arguments, const StartOptions& options,
                   milliseconds timeout) {
  ChildProcess client(arguments, options);
  const auto status = client.waitForExit(timeout);
  if (!status) {
    throw std::runtime_error("the process did not end in time");
  }
  return Finished{*status, client.lines(), client.errorOutput()};
}

std::string endingOf(std::optional<int> status) {
  if (!status) {
    return "running";
  }
  if (WIFEXITED(*status)) {
    return "exit " + std::to_string(WEXITSTATUS(*status));
  }
  if (WIFSIGNALED(*status)) {
    return "signal " + std::to_string(WTERMSIG(*status));
  }
  return "status " + std::to_string(*status);
}

}  // namespace harness
