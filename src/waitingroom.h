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
// - takeOldestBeyond gives up the oldest until no more than the number asked
//   for wait, and not one more: the room shrinks to a lower capacity at once,
//   and no further.
// - A connection that has left is never taken for a later one on the same
//   descriptor: each admission has a ticket of its own, and the later one
//   keeps its own deadline and place.
// - Leaving early costs no search: the entry of a connection served early
//   stays in the queue until it reaches the front. Such entries are cleared
//   out at an admission once they outnumber the waiting ones, so the queue
//   never holds more than twice the most connections that have waited at
//   once, plus one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// The most accepted connections that wait for their text at once, however
// many descriptors the system allows; past it, the one that has waited
// longest is dropped to make room. Room for every silent peer of a flood of
// 1000 a second to keep its whole wait, three times over.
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

// The room's state, empty as constructed. Its fields belong to the functions
// below, which keep the guarantees above; nothing else changes them.
struct WaitingRoom {
  // In accept order; the front, if any, is a connection still waiting.
  std::deque<WaitingEntry> queue;
  // By descriptor: the ticket of the connection waiting there, 0 when none.
  // Grown as descriptors come, not sized for every one the process may have.
  std::vector<std::uint64_t> ticketAt;
  std::size_t count = 0;
  std::uint64_t lastTicket = 0;
};

// Admits the connection on fd, accepted at now, as the newest: its deadline
// is now + silenceLimit. fd must not be waiting already.
void admit(WaitingRoom& room, int fd, std::chrono::steady_clock::time_point now);

// Whether a connection waits on fd.
inline bool isWaiting(const WaitingRoom& room, int fd) {
  const auto at = static_cast<std::size_t>(fd);
  return fd >= 0 && at < room.ticketAt.size() && room.ticketAt[at] != 0;
}

// Whether any connection waits.
inline bool anyWaiting(const WaitingRoom& room) {
  return room.count > 0;
}

// Takes the connection on fd out of the room, served early. Nothing when
// none waits there.
void leave(WaitingRoom& room, int fd);

// While more than most connections wait, takes the one that has waited
// longest out of the room and returns its descriptor; -1 once no more than
// most wait.
int takeOldestBeyond(WaitingRoom& room, std::size_t most);

// Takes the connection that has waited longest out of the room if its
// deadline is at or before now, and returns its descriptor; -1 when none has
// expired.
int takeExpired(WaitingRoom& room, std::chrono::steady_clock::time_point now);

// The deadline of the connection that has waited longest; nullopt when none
// waits.
std::optional<std::chrono::steady_clock::time_point> nextDeadline(const WaitingRoom& room);
