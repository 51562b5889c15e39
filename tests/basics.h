// SPDX-License-Identifier: MIT
// What every part of the harness leans on: the clock and its deadlines, a
// wait for a readable descriptor, and the system's text for a failure.
// Every wait has a deadline; nothing here sleeps to synchronise.
#pragma once

#include <chrono>
#include <string>

namespace harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough for a slow machine under a sanitizer, short enough to fail fast.
inline constexpr milliseconds defaultTimeout{10'000};

// Milliseconds until deadline, for poll; 0 once it has passed.
int remainingMs(Clock::time_point deadline);

// Waits until fd is readable; false when deadline passes first.
bool waitReadable(int fd, Clock::time_point deadline);

// The system's text for errnum, safe from any thread.
std::string errorText(int errnum);

// Throws what failed with the system's text for errno: a harness call that
// fails leaves the test nothing to check.
[[noreturn]] void fail(const std::string& what);

}  // namespace harness
