// SPDX-License-Identifier: MIT
// The waiting room: the accepted connections that have sent nothing yet,
// which of them must give way, and when each one's time is up (pure: the
// time comes in as a parameter, and the listener makes every call to the
// system itself).
//
// What the room guarantees:
// - Connections leave it oldest first, in accept order, which is also the
//   order of their deadlines.
// - A connection's deadline is its accept plus silenceLimit; it expires at
//   that moment, not before.
// - It never holds more than its capacity: a connection admitted to a full
//   room makes room from the oldest.
// - A connection that has left is never taken for a later one on the same
//   descriptor: each admission has a ticket of its own, and the later one
//   keeps its own deadline and place.
// - Leaving early costs no search: the entry of a connection served early
//   stays in the queue until it reaches the front. Such entries are cleared
//   out once the queue holds twice the capacity, when they are at least as
//   many as the waiting ones, so it holds no more however many come and go.
// - The newest connection stays out of the readiness set until another
//   comes, so that the common peer, whose text follows its accept closely and
//   which waits alone, costs no change to the set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// The most accepted connections that wait for their text at once; past it,
// the one that has waited longest is dropped to make room. Room for every
// silent peer of a flood of 1000 a second to keep its whole wait, three times
// over.
inline constexpr std::size_t waitingLimit = 16384;

// A peer that connects and sends nothing must not hold a descriptor for ever.
inline constexpr std::chrono::seconds silenceLimit{5};

// One admission to the room: the connection's descriptor, its ticket and
// when its time is up.
struct WaitingEntry {
  int fd;
  std::uint64_t ticket;
  std::chrono::steady_clock::time_point deadline;
};

// The room's state. Its fields belong to the functions below, which keep
// the guarantees above; nothing else changes them.
struct WaitingRoom {
  // In accept order; the front, if any, is a connection still waiting.
  std::deque<WaitingEntry> queue;
  // By descriptor: the ticket of the connection waiting there, 0 when none.
  // Grown as descriptors come, not sized for every one the process may have.
  std::vector<std::uint64_t> ticketAt;
  std::size_t count = 0;
  std::size_t capacity = 1;
  std::uint64_t lastTicket = 0;
  // The newest waiting connection, outside the readiness set; -1 when none.
  int newest = -1;
};

// An empty room for capacity connections (at least 1).
WaitingRoom makeWaitingRoom(std::size_t capacity);

// What admitting a connection asks of the listener.
struct Admission {
  // The connection that waited longest, taken out to make room because the
  // room was full: it gets its last read. -1 when there was room.
  int dropped = -1;
  // The connection that was the newest until now and must join the
  // readiness set. -1 when there is none (it was served early, or dropped).
  // When it cannot join, the listener closes it and it leaves the room.
  int joining = -1;
};

// Admits the connection on fd, accepted at now, as the newest: its deadline
// is now + silenceLimit. fd must not be waiting already.
Admission admit(WaitingRoom& room, int fd, std::chrono::steady_clock::time_point now);

// Whether a connection waits on fd.
inline bool isWaiting(const WaitingRoom& room, int fd) {
  const auto at = static_cast<std::size_t>(fd);
  return fd >= 0 && at < room.ticketAt.size() && room.ticketAt[at] != 0;
}

// Whether any connection waits.
inline bool anyWaiting(const WaitingRoom& room) {
  return room.count > 0;
}

// Takes the connection on fd out of the room: served early, or closed since
// it could not join the readiness set. Nothing when none waits there.
void leave(WaitingRoom& room, int fd);

// Takes the connection that has waited longest out of the room and returns
// its descriptor; -1 when none waits.
int takeOldest(WaitingRoom& room);

// Like takeOldest, but only a connection whose deadline is at or before now;
// -1 when none has expired.
int takeExpired(WaitingRoom& room, std::chrono::steady_clock::time_point now);

// The deadline of the connection that has waited longest; nullopt when none
// waits.
std::optional<std::chrono::steady_clock::time_point> nextDeadline(const WaitingRoom& room);

// The newest waiting connection, which is outside the readiness set and is
// watched on its own; -1 when none.
inline int newestWaiting(const WaitingRoom& room) {
  return room.newest;
}
