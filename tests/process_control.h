// SPDX-License-Identifier: MIT
// What a test reads and sets of a running process's limits and scheduling,
// by its pid: its limits on open descriptors, and where and when its
// threads run. Also this test process's own descriptor limit.
#pragma once

#include <sys/types.h>

namespace harness {

// The process's soft and hard limits on open descriptors.
struct DescriptorLimits {
  long soft = 0;
  long hard = 0;
};
DescriptorLimits descriptorLimits(pid_t pid);

// Sets the most descriptors the process may have open (those it has stay
// open); returns the limit it had.
long setDescriptorLimit(pid_t pid, long limit);

// Raises this process's soft limit on descriptors to its hard one, for
// tests that hold thousands of connections.
void raiseOwnDescriptorLimit();

// Runs every thread of the process on one processor, and all but its main
// thread only when nothing else there wants to run. Each of them is then
// preempted wherever it stands the moment the main thread wakes, as a
// loaded machine may do at any time.
void favourMainThreadOnOneProcessor(pid_t pid);

}  // namespace harness
