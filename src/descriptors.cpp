// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "failures.h"
#include "texts.h"
#include "waitingroom.h"

namespace {

// The descriptors open before the listener started, those a parent handed
// down included; 0 until counted.
long descriptorsOpenAtStart = 0;

// The number of descriptors open now, below openMax. Read from the process's
// own descriptor list; where that cannot be read, each is asked for.
long openDescriptorCount(long openMax) {
  if (openMax < 0) {
    return 0;  // no limit to count against
  }
  if (DIR* list = opendir("/proc/self/fd"); list != nullptr) {
    long count = 0;
    // readdir from this thread alone; "." and ".." are no descriptors.
    while (const dirent* entry = readdir(list)) {  // NOLINT(concurrency-mt-unsafe)
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(list);
    return count - 1;  // the list's own
  }
  long count = 0;
  for (int fd = 0; fd < openMax; ++fd) {
    count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  }
  return count;
}

}  // namespace

void raiseDescriptorLimit() {
  descriptorsOpenAtStart = openDescriptorCount(sysconf(_SC_OPEN_MAX));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) < 0) {
    report(descriptorLimitFailure);
    return;
  }
  if (limit.rlim_cur == limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
    report(descriptorLimitFailure);
  }
}

std::size_t waitingCapacityFor(long openMax, long openAtStart) {
  constexpr auto most = static_cast<long>(waitingLimit);
  const long allowed = openMax < 0 ? most : openMax - openAtStart - descriptorReserve;
  return static_cast<std::size_t>(std::clamp(allowed, 1L, most));
}

std::size_t waitingCapacity() {
  return waitingCapacityFor(sysconf(_SC_OPEN_MAX), descriptorsOpenAtStart);
}
