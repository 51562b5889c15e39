// SPDX-License-Identifier: MIT
#include "waitingroom.h"

#include <algorithm>

namespace {

bool isStillWaiting(const WaitingRoom& room, const WaitingEntry& entry) {
  // If descriptor 7 left with ticket 3 and was admitted again with ticket 5, its old entry no
  // longer matches.
  return room.ticketAt[static_cast<std::size_t>(entry.fd)] == entry.ticket;
}

// Removes the entries of connections no longer waiting from the front, so
// that the front, if any, is the one that has waited longest.
void trimFront(WaitingRoom& room) {
  while (!room.queue.empty() && !isStillWaiting(room, room.queue.front())) {
    room.queue.pop_front();
  }
}

// Takes the front connection, which is waiting, out of the room.
int takeFront(WaitingRoom& room) {
  const int fd = room.queue.front().fd;
  // Popped before leave, whose trimFront would otherwise remove this entry itself, so that a later
  // pop took a live one.
  room.queue.pop_front();
  leave(room, fd);
  return fd;
}

}  // namespace

WaitingRoom makeWaitingRoom(std::size_t capacity) {
  WaitingRoom room;
  room.capacity = std::max<std::size_t>(capacity, 1);
  return room;
}

Admission admit(WaitingRoom& room, int fd, std::chrono::steady_clock::time_point now) {
  Admission admission;
  if (room.count >= room.capacity) {
    admission.dropped = takeFront(room);
  }
  // Read after the drop: at capacity 1 the dropped connection was also the newest, and leave has
  // just reset that to -1.
  admission.joining = room.newest;
  const auto at = static_cast<std::size_t>(fd);
  if (at >= room.ticketAt.size()) {
    room.ticketAt.resize(at + 1, 0);
  }
  room.ticketAt[at] = ++room.lastTicket;
  ++room.count;
  room.newest = fd;
  // At capacity 4, a queue of 8 holds at most 3 live entries here, the new one not being pushed
  // yet, so at least 5 go.
  if (room.queue.size() >= 2 * room.capacity) {
    std::erase_if(room.queue,
                  [&](const WaitingEntry& entry) { return !isStillWaiting(room, entry); });
  }
  room.queue.push_back(
      WaitingEntry{.fd = fd, .ticket = room.lastTicket, .deadline = now + silenceLimit});
  return admission;
}

void leave(WaitingRoom& room, int fd) {
  // Without this check a second leave would lower count again, and at 0 the unsigned value would
  // wrap.
  if (!isWaiting(room, fd)) {
    return;
  }
  room.ticketAt[static_cast<std::size_t>(fd)] = 0;
  --room.count;
  if (fd == room.newest) {
    room.newest = -1;
  }
  trimFront(room);
}

int takeOldest(WaitingRoom& room) {
  // An empty queue means nobody waits, since leave trims stale entries off the front.
  return room.queue.empty() ? -1 : takeFront(room);
}

int takeExpired(WaitingRoom& room, std::chrono::steady_clock::time_point now) {
  return !room.queue.empty() && room.queue.front().deadline <= now ? takeFront(room) : -1;
}

std::optional<std::chrono::steady_clock::time_point> nextDeadline(const WaitingRoom& room) {
  if (room.queue.empty()) {
    return std::nullopt;
  }
  return room.queue.front().deadline;
}
