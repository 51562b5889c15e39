// SPDX-License-Identifier: MIT
#include "handover.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "failures.h"

namespace {

// How long the sender waits at most for the listener to make room, which may
// first have to finish a line on a stalled console.
constexpr std::chrono::seconds roomAnswerLimit{11};

// How long the listener keeps from taking descriptors once it has made room,
// so that the one freed goes to the sender; its one call takes microseconds.
constexpr std::chrono::milliseconds handOverLimit{100};

// The sender's requests for a descriptor that a waiting connection holds.
// The listener publishes whether any connection waits; the sender asks only
// then, and the listener, woken through wake, drops the oldest, answers, and
// takes no descriptor until the sender has made its call again.
struct RoomRequests {
  std::mutex mutex;
  std::condition_variable answered;
  int wake = -1;
  bool anyWaiting = false;
  bool asked = false;
  bool done = false;
  bool made = false;
  bool retried = false;
};
RoomRequests roomRequests;

}  // namespace

int openRoomRequests() {
  roomRequests.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return roomRequests.wake;
}

void publishWaiting(bool anyWaiting) {
  const std::lock_guard lock(roomRequests.mutex);
  roomRequests.anyWaiting = anyWaiting;
  if (!anyWaiting && roomRequests.asked) {
    roomRequests.asked = false;
    roomRequests.done = true;
    roomRequests.made = false;
    roomRequests.answered.notify_all();
  }
}

bool takeRoomRequest() {
  std::uint64_t requests = 0;
  if (read(roomRequests.wake, &requests, sizeof requests) < 0 && errno != EAGAIN) {
    error("Chyba pri prijmu :(");
  }
  const std::lock_guard lock(roomRequests.mutex);
  if (!roomRequests.asked) {
    return false;
  }
  // Taken: dropping the last waiting connection must not answer it as unmet.
  roomRequests.asked = false;
  return true;
}

void answerRoomRequest(bool made) {
  std::unique_lock lock(roomRequests.mutex);
  roomRequests.done = true;
  roomRequests.made = made;
  roomRequests.retried = false;
  roomRequests.answered.notify_all();
  if (made) {
    roomRequests.answered.wait_for(lock, handOverLimit, [] { return roomRequests.retried; });
  }
}

int openWithRoomMade(int (*open)()) {
  const int errnum = errno;
  std::unique_lock lock(roomRequests.mutex);
  if (!roomRequests.anyWaiting) {
    return -1;
  }
  roomRequests.asked = true;
  roomRequests.done = false;
  const std::uint64_t one = 1;
  if (write(roomRequests.wake, &one, sizeof one) < 0) {
    roomRequests.asked = false;
    errno = errnum;
    return -1;
  }
  roomRequests.answered.wait_for(lock, roomAnswerLimit, [] { return roomRequests.done; });
  const bool made = roomRequests.done && roomRequests.made;
  roomRequests.asked = false;
  roomRequests.done = false;
  if (!made) {
    // The caller reports its own failure.
    errno = errnum;
    return -1;
  }
  const int fd = open();
  roomRequests.retried = true;
  roomRequests.answered.notify_all();
  return fd;
}
