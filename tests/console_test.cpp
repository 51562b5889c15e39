#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard output sent to a file for the length of one test.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::cout.flush();
    saved_ = dup(STDOUT_FILENO);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  ~CapturedStdout() {
    restore();
    unlink(path_.c_str());
  }

  // Puts standard output back and returns the lines written meanwhile.
  std::vector<std::string> lines() {
    restore();
    std::ifstream file(path_);
    std::vector<std::string> result;
    for (std::string line; std::getline(file, line);) {
      result.push_back(line);
    }
    return result;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::cout.flush();
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }

  std::string path_ = testing::TempDir() + "console_test_" + std::to_string(getpid());
  int saved_ = -1;
};

// Threads that print long lines at once never mix them within a line.
TEST(ConsoleTest, LinesOfSeveralThreadsStayWhole) {
  constexpr int threads = 4;
  constexpr int linesPerThread = 500;
  auto lineOf = [](int thread, int line) {
    const std::string id = std::to_string(thread) + ":" + std::to_string(line) + ":";
    return id + std::string(6000, static_cast<char>('a' + thread));
  };

  CapturedStdout captured;
  std::vector<std::thread> printers;
  printers.reserve(threads);
  for (int thread = 0; thread < threads; ++thread) {
    printers.emplace_back([thread, &lineOf] {
      for (int line = 0; line < linesPerThread; ++line) {
        printLine(lineOf(thread, line));
      }
    });
  }
  for (auto& printer : printers) {
    printer.join();
  }
  const auto lines = captured.lines();

  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * linesPerThread));
  std::set<std::string> expected;
  for (int thread = 0; thread < threads; ++thread) {
    for (int line = 0; line < linesPerThread; ++line) {
      expected.insert(lineOf(thread, line));
    }
  }
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

}  // namespace
