#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard output and standard error sent into one small pipe for the length
// of one test, as a terminal or `2>&1 | less` gets them. A long line takes
// several writes into it, and a writer often waits in the middle of one
// until the reader has made room: a chance for any other write to come first.
class CapturedConsole {
 public:
  CapturedConsole() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) < 0 || fcntl(ends[1], F_SETPIPE_SZ, pipeCapacity) < 0) {
      ADD_FAILURE() << "no pipe for the console";
      return;
    }
    reading_ = ends[0];
    std::cout.flush();
    EXPECT_EQ(std::fflush(nullptr), 0) << "flush before the capture";
    savedStdout_ = dup(STDOUT_FILENO);
    savedStderr_ = dup(STDERR_FILENO);
    EXPECT_TRUE(savedStdout_ >= 0 && savedStderr_ >= 0 && dup2(ends[1], STDOUT_FILENO) >= 0 &&
                dup2(ends[1], STDERR_FILENO) >= 0)
        << "the console cannot be sent into the pipe";
    close(ends[1]);
    reader_ = std::thread([this] {
      std::array<char, 4096> chunk{};
      for (;;) {
        const ssize_t count = read(reading_, chunk.data(), chunk.size());
        if (count > 0) {
          received_.append(chunk.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
          EXPECT_EQ(count, 0) << "reading the console failed";
          return;
        }
      }
    });
  }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  ~CapturedConsole() { restore(); }

  // Puts both streams back and returns the lines written meanwhile.
  std::vector<std::string> lines() {
    restore();
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end = received_.find('\n'); end != std::string::npos;
         end = received_.find('\n', start)) {
      result.push_back(received_.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }

 private:
  static constexpr int pipeCapacity = 4096;

  // Once both streams are back, no write end is left and the reader ends.
  void restore() {
    if (savedStdout_ < 0) {
      return;
    }
    std::cout.flush();
    EXPECT_EQ(std::fflush(nullptr), 0) << "flush at the end of the capture";
    EXPECT_TRUE(dup2(savedStdout_, STDOUT_FILENO) >= 0 && dup2(savedStderr_, STDERR_FILENO) >= 0)
        << "the console cannot be put back";
    close(savedStdout_);
    close(savedStderr_);
    savedStdout_ = -1;
    reader_.join();
    close(reading_);
  }

  int reading_ = -1;
  int savedStdout_ = -1;
  int savedStderr_ = -1;
  std::thread reader_;
  std::string received_;
};

// Threads that print long lines at once, on both streams, never mix them
// within a line.
TEST(ConsoleTest, LinesOfSeveralThreadsOnBothStreamsStayWhole) {
  constexpr int threads = 4;
  constexpr int linesPerThread = 300;
  auto lineOf = [](int thread, int line) {
    const std::string id = std::to_string(thread) + ":" + std::to_string(line) + ":";
    return id + std::string(6000, static_cast<char>('a' + thread));
  };

  std::vector<std::string> lines;
  {
    CapturedConsole captured;
    std::vector<std::thread> printers;
    printers.reserve(threads);
    for (int thread = 0; thread < threads; ++thread) {
      printers.emplace_back([thread, &lineOf] {
        // Half of the threads write to standard output, half to standard error.
        for (int line = 0; line < linesPerThread; ++line) {
          if (thread % 2 == 0) {
            printLine(lineOf(thread, line));
          } else {
            printErrorLine(lineOf(thread, line));
          }
        }
      });
    }
    for (auto& printer : printers) {
      printer.join();
    }
    lines = captured.lines();
  }

  std::set<std::string> expected;
  for (int thread = 0; thread < threads; ++thread) {
    for (int line = 0; line < linesPerThread; ++line) {
      expected.insert(lineOf(thread, line));
    }
  }
  for (const auto& line : lines) {
    EXPECT_EQ(expected.erase(line), 1U) << "not a whole line: " << line.substr(0, 40) << "...";
  }
  EXPECT_TRUE(expected.empty()) << expected.size() << " lines never came whole";
}

}  // namespace
