// SPDX-License-Identifier: MIT
#include "waitingroom.h"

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

void admit(WaitingRoom& room, int fd, std::chrono::steady_clock::time_point now) {
  const auto at = static_cast<std::size_t>(fd);
  if (at >= room.ticketAt.size()) {
    room.ticketAt.resize(at + 1, 0);
  }
  // Each clearing removes at least half of the queue, so it costs no more
  // than the admissions that filled it.
  if (room.queue.size() >= 2 * room.count + 1) {
    std::erase_if(room.queue,
                  [&](const WaitingEntry& entry) { return !isStillWaiting(room, entry); });
  }
  room.ticketAt[at] = ++room.lastTicket;
  ++room.count;
  room.queue.push_back(
      WaitingEntry{.fd = fd, .ticket = room.lastTicket, .deadline = now + silenceLimit});
}

void leave(WaitingRoom& room, int fd) {
  if (!isWaiting(room, fd)) {
    return;
  }
  room.ticketAt[static_cast<std::size_t>(fd)] = 0;
  --room.count;
  trimFront(room);
}

int takeOldestBeyond(WaitingRoom& room, std::size_t most) {
  return room.count > most ? takeFront(room) : -1;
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
