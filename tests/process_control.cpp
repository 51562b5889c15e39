/*
 * Reads and changes a process's descriptor limits through prlimit, and pins its threads to one
 * processor with the main thread favoured. Each system call that reports an error is passed to
 * fail with the call's name.
 */
#include "process_control.h"

#include <sched.h>
#include <sys/resource.h>

#include "basics.h"
#include "proc.h"

namespace harness {

DescriptorLimits descriptorLimits(pid_t pid) {
  rlimit limits{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limits) < 0) {
    fail("prlimit");
  }
  return DescriptorLimits{static_cast<long>(limits.rlim_cur), static_cast<long>(limits.rlim_max)};
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the process, then its new limit
long setDescriptorLimit(pid_t pid, long limit) {
  rlimit old{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) < 0) {
    fail("prlimit");
  }
  // The hard limit is written back as it was, since an unprivileged process that lowers it cannot
  // raise it again. A limit above it makes the call fail.
  const rlimit changed{static_cast<rlim_t>(limit), old.rlim_max};
  if (prlimit(pid, RLIMIT_NOFILE, &changed, nullptr) < 0) {
    fail("prlimit");
  }
  return static_cast<long>(old.rlim_cur);
}

void raiseOwnDescriptorLimit() {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) < 0) {
    fail("getrlimit");
  }
  limits.rlim_cur = limits.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limits) < 0) {
    fail("setrlimit");
  }
}

void favourMainThreadOnOneProcessor(pid_t pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Pid 0 means the calling thread, so the processor comes from the test's own mask: with 2 and 3
  // allowed, the loop below stops at 2.
  if (sched_getaffinity(0, sizeof allowed, &allowed) < 0) {
    fail("sched_getaffinity");
  }
  int processor = 0;
  while (processor < CPU_SETSIZE - 1 && !CPU_ISSET(processor, &allowed)) {
    ++processor;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  // Both policies used below accept only static priority 0.
  const sched_param none{};
  for (const pid_t thread : threadIds(pid)) {
    // Into SCHED_IDLE, never out of it: a normal user may do no more.
    const bool idle = thread != pid;
    if (sched_setaffinity(thread, sizeof one, &one) < 0 ||
        sched_setscheduler(thread, idle ? SCHED_IDLE : SCHED_OTHER, &none) < 0) {
      fail("sched_setaffinity or sched_setscheduler");
    }
  }
}

}  // namespace harness
