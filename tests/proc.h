// SPDX-License-Identifier: MIT
// What /proc says of a running process, asked by its pid: its descriptors,
// its memory, its processor time, its threads and its event counters. Each
// call takes one look; a test that waits for a state polls it with
// ChildProcess::waitUntil.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "basics.h"

namespace harness {

// The number of open descriptors of the process.
int openDescriptorCount(pid_t pid);

// What descriptor fd of the process is open on ("/dev/null",
// "socket:[...]", ...); empty when it is closed.
std::string descriptorTarget(pid_t pid, int fd);

// The resident memory of the process, in KiB, now and at its peak, and its
// number of threads.
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);
long threadCount(pid_t pid);

// The processor time the process has used so far, user and system.
milliseconds cpuTime(pid_t pid);
// The same for its main thread alone, the one that runs the send loop.
milliseconds mainThreadCpuTime(pid_t pid);
// How often its main thread has gone to sleep and been woken so far.
long mainThreadWakeUps(pid_t pid);

// The ids of the process's threads, the main one's being its pid.
std::vector<pid_t> threadIds(pid_t pid);

}  // namespace harness
