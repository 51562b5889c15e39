// SPDX-License-Identifier: MIT
// How a delivery that stalls must look from outside, for the tests that stall
// one: a server that never reads, a path that stays dead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"

namespace harness {

// How long Client waits at most for the server to acknowledge something new
// of a message, and how late past that it may find the stall: it looks at a
// stalled delivery about once a second.
inline constexpr std::chrono::seconds stallLimit{15};
inline constexpr std::chrono::seconds stallFoundLate{2};
// The most processor time Client's sending thread may use while it waits all
// that time; one that retried a full send buffer instead of waiting would
// use all of it.
inline constexpr std::chrono::milliseconds stalledWaitCpu{150};

// Expects client, whose delivery on a connection accepted at accepted has
// stalled, to report nothing and stay all but idle until nearly the stall
// limit, and then to report the failed delivery within its bounds.
inline void expectStallReportedAtItsLimit(ChildProcess& client, Clock::time_point accepted) {
  using namespace std::chrono_literals;
  const auto cpuBefore = mainThreadCpuTime(client.pid());
  // The processor time is taken before the report, as the process ends then.
  EXPECT_FALSE(client.waitForErrorText("Nejde zapsat", 1, stallLimit - 1s)) << "gave up early";
  EXPECT_LT(mainThreadCpuTime(client.pid()) - cpuBefore, stalledWaitCpu);
  // Timed to the report: a sanitizer's runtime may take its time to exit.
  ASSERT_TRUE(client.waitForErrorText("Nejde zapsat", 1, stallFoundLate + 5s));
  const auto took = Clock::now() - accepted;
  EXPECT_GE(took, stallLimit - 500ms) << "gave up before the limit";
  EXPECT_LT(took, stallLimit + stallFoundLate) << "held past the limit";
}

}  // namespace harness
