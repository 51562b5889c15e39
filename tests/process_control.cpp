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

namespace {

// Puts every thread of the process on the first processor this process may
// use; either the main thread or all the others run only when nothing else
// there wants to.
void runOnOneProcessor(pid_t pid, bool mainThreadIdle) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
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
  const sched_param none{};
  for (const pid_t thread : threadIds(pid)) {
    const bool idle = (thread == pid) == mainThreadIdle;
    if (sched_setaffinity(thread, sizeof one, &one) < 0 ||
        sched_setscheduler(thread, idle ? SCHED_IDLE : SCHED_OTHER, &none) < 0) {
      fail("sched_setaffinity or sched_setscheduler");
    }
  }
}

}  // namespace

void favourMainThreadOnOneProcessor(pid_t pid) {
  runOnOneProcessor(pid, false);
}

void favourOtherThreadsOnOneProcessor(pid_t pid) {
  runOnOneProcessor(pid, true);
}

void scheduleThreadsNormally(pid_t pid) {
  const sched_param none{};
  for (const pid_t thread : threadIds(pid)) {
    if (sched_setscheduler(thread, SCHED_OTHER, &none) < 0) {
      fail("sched_setscheduler");
    }
  }
}

}  // namespace harness
