/*
 * Replays scripted accepts, early departures, evictions and expiries against a WaitingRoom and
 * compares it with a plain set of descriptors after each step. Moments are passed in as offsets
 * from a fixed start, so nothing here sleeps or depends on real time. Small helpers build the
 * steps, and a parameterised test runs a case's steps in order on one room, each relying on the
 * state the earlier ones left. Two further tests drive the room directly: one bounds its queue's
 * length under much coming and going, the other watches its ticket table grow.
 */
#include "waitingroom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Any moment will do: the room reads no clock.
constexpr Clock::time_point start = Clock::time_point{} + 1h;

// One thing that happens to the room, at a moment after the start, with
// what it must give.
struct Step {
  // The kind decides which of the fields below the test reads; the rest keep their defaults and
  // are ignored.
  enum Kind : std::uint8_t { Admit, Leave, Beyond, Expired, Deadline } kind;
  Clock::duration at{};
  int fd = -1;
  // Beyond: how many may stay.
  std::size_t most = 0;
  // Beyond and Expired: the descriptor given, -1 for none.
  int expected = -1;
  // Deadline: the next one, none when empty.
  std::optional<Clock::duration> deadline{};
};

// The connection on fd accepted at at.
Step admitAt(Clock::duration at, int fd) {
  return Step{.kind = Step::Admit, .at = at, .fd = fd};
}

// The connection on fd served early.
Step leaveEarly(int fd) {
  return Step{.kind = Step::Leave, .fd = fd};
}

// The oldest given up while more than most wait.
Step beyondIs(std::size_t most, int expected) {
  return Step{.kind = Step::Beyond, .most = most, .expected = expected};
}

// The oldest given up whatever the number waiting.
Step oldestIs(int expected) {
  // With 0 allowed to stay, a single waiting connection is already one too many, so -1 comes only
  // from an empty room.
  return beyondIs(0, expected);
}

// Asks once for a connection whose deadline has come by at; -1 when there is none. One call yields
// one descriptor, so several that are due need several steps.
Step expiredAt(Clock::duration at, int expected) {
  return Step{.kind = Step::Expired, .at = at, .expected = expected};
}

// The deadline is an offset from the start, like the moments of the other steps; nullopt stands
// for a room where nobody waits.
Step deadlineIs(std::optional<Clock::duration> deadline) {
  return Step{.kind = Step::Deadline, .deadline = deadline};
}

struct RoomCase {
  const char* name;
  std::vector<Step> steps;
  friend void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }
};

class WaitingRoomTest : public testing::TestWithParam<RoomCase> {};

// Takes fd out of the descriptors the test counts as waiting; -1 is none.
void forget(std::set<int>& waiting, int fd) {
  // The room answers -1 when it gives up none, and erasing that from the set would count as a
  // failure.
  if (fd >= 0) {
    // Erasing yields 0 for a descriptor not in the set, so one handed out twice, or after it left
    // early, fails here.
    EXPECT_EQ(waiting.erase(fd), 1U) << "descriptor " << fd << " was not waiting";
  }
}

TEST_P(WaitingRoomTest, KeepsItsGuarantees) {
  WaitingRoom room;
  // What should be waiting, kept beside the room to check it after each step.
  std::set<int> waiting;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    // The zero-based step number goes into the message of any failure below, since all steps share
    // the same few checks.
    SCOPED_TRACE(testing::Message() << "step " << index++);
    switch (step.kind) {
      case Step::Admit:
        admit(room, step.fd, start + step.at);
        waiting.insert(step.fd);
        break;
      case Step::Leave:
        leave(room, step.fd);
        forget(waiting, step.fd);
        break;
      case Step::Beyond: {
        const int oldest = takeOldestBeyond(room, step.most);
        EXPECT_EQ(oldest, step.expected);
        // The set follows what the room really gave, not what was expected, so one wrong answer
        // does not make the later comparisons fail as well.
        forget(waiting, oldest);
        break;
      }
      case Step::Expired: {
        const int expired = takeExpired(room, start + step.at);
        EXPECT_EQ(expired, step.expected);
        forget(waiting, expired);
        break;
      }
      case Step::Deadline: {
        const auto expected = step.deadline ? std::optional(start + *step.deadline) : std::nullopt;
        EXPECT_EQ(nextDeadline(room), expected);
        break;
      }
    }
    // Looks at descriptors never admitted too, so a step that touches the wrong one shows up at
    // once. Scripts must keep their descriptors below 16 to be covered; they use 3 to 8.
    for (int fd = 0; fd < 16; ++fd) {
      EXPECT_EQ(isWaiting(room, fd), waiting.contains(fd)) << "descriptor " << fd;
    }
    EXPECT_EQ(anyWaiting(room), !waiting.empty());
  }
}

// The expected values put a deadline five seconds after the accept: accepted at 2500ms, descriptor
// 5 is due at 7500ms, and 1ns before its deadline a connection still waits.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, WaitingRoomTest,
    testing::Values(RoomCase{"ExpiresExactlyAtItsDeadlineNotBefore",
                             {admitAt(0s, 3), deadlineIs(5s), expiredAt(5s - 1ns, -1),
                              expiredAt(5s, 3), deadlineIs(std::nullopt), expiredAt(1h, -1)}},
                    RoomCase{
                        "EachKeepsTheDeadlineOfItsOwnAccept",
                        {admitAt(0s, 3), admitAt(1s, 4), admitAt(2500ms, 5), expiredAt(4999ms, -1),
                         expiredAt(5s, 3), deadlineIs(6s), expiredAt(6s, 4), expiredAt(6s, -1),
                         deadlineIs(7500ms), expiredAt(7500ms, 5)}},
                    RoomCase{"OneServedEarlyLeavesTheNextDeadlineToTheNextWaiting",
                             {admitAt(0s, 3), admitAt(1s, 4), leaveEarly(3), deadlineIs(6s),
                              expiredAt(5s, -1), expiredAt(6s, 4)}}));

// In the second case six wait and two may stay, so four calls give up 3, 4, 5 and 6 and the fifth
// gives -1. Descriptors 7 and 8, accepted at 2s, remain, due at 7s, and allowing three afterwards
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Capacity, WaitingRoomTest,
    testing::Values(RoomCase{"MakingRoomForOneMoreGivesUpTheOldest",
                             {admitAt(0s, 3), admitAt(1s, 4), admitAt(2s, 5), beyondIs(2, 3),
                              beyondIs(2, -1), admitAt(3s, 6), deadlineIs(6s), oldestIs(4),
                              oldestIs(5), oldestIs(6), oldestIs(-1)}},
                    RoomCase{"ALowerCapacityShrinksTheRoomToItAndNoFurther",
                             {admitAt(0s, 3), admitAt(0s, 4), admitAt(1s, 5), admitAt(1s, 6),
                              admitAt(2s, 7), admitAt(2s, 8), beyondIs(2, 3), beyondIs(2, 4),
                              beyondIs(2, 5), beyondIs(2, 6), beyondIs(2, -1), deadlineIs(7s),
                              beyondIs(3, -1), expiredAt(7s, 7), expiredAt(7s, 8)}},
                    RoomCase{"OnesServedEarlyTakeUpNoRoom",
                             {admitAt(0s, 3), admitAt(1s, 4), admitAt(2s, 5), leaveEarly(3),
                              leaveEarly(5), beyondIs(1, -1), admitAt(3s, 6), beyondIs(1, 4),
                              beyondIs(1, -1)}},
                    RoomCase{"AnEmptyRoomGivesUpNone",
                             {beyondIs(0, -1), admitAt(0s, 3), leaveEarly(3), beyondIs(0, -1)}}));

// Descriptors are admitted out of numeric order, so a room that went by number instead of by
// accept would give 3 before 5 in the second case and fail.
INSTANTIATE_TEST_SUITE_P(OldestFirst, WaitingRoomTest,
                         testing::Values(RoomCase{"InAcceptOrderPassingOverThoseServedEarly",
                                                  {admitAt(0s, 6), admitAt(0s, 3), admitAt(0s, 5),
                                                   admitAt(0s, 4), leaveEarly(3), leaveEarly(4),
                                                   oldestIs(6), oldestIs(5), oldestIs(-1)}},
                                         RoomCase{"ExpiredComeOutInAcceptOrder",
                                                  {admitAt(0s, 5), admitAt(1ms, 3), admitAt(2ms, 4),
                                                   expiredAt(10s, 5), expiredAt(10s, 3),
                                                   expiredAt(10s, 4), expiredAt(10s, -1)}}));

// In the first case descriptor 4 leaves and comes back at 3s, behind 5. Were its first entry, from
// 1s, still to count, 4 would come out before 5.
INSTANTIATE_TEST_SUITE_P(
    DescriptorReuse, WaitingRoomTest,
    testing::Values(RoomCase{"AStaleEntryIsNotTakenForTheLaterConnection",
                             {admitAt(0s, 3), admitAt(1s, 4), admitAt(2s, 5), leaveEarly(4),
                              admitAt(3s, 4), oldestIs(3), oldestIs(5), oldestIs(4), oldestIs(-1)}},
                    RoomCase{
                        "TheLaterConnectionKeepsItsOwnDeadline",
                        {admitAt(0s, 3), admitAt(1s, 4), leaveEarly(4), admitAt(2s, 4),
                         expiredAt(5s, 3), deadlineIs(7s), expiredAt(6s, -1), expiredAt(7s, 4)}},
                    RoomCase{"ADescriptorServedAtTheFrontAndReused",
                             {admitAt(0s, 3), leaveEarly(3), admitAt(1s, 3), deadlineIs(6s),
                              expiredAt(5s, -1), expiredAt(6s, 3)}},
                    RoomCase{"ADescriptorTakenAsTheOldestAndReused",
                             {admitAt(0s, 3), admitAt(1s, 4), oldestIs(3), admitAt(2s, 3),
                              oldestIs(4), deadlineIs(7s), oldestIs(3)}}));

// However many come and go early while one waits for long, the queue keeps
// within twice the most that waited at once, plus one, and the long waiter
// keeps its place and its deadline.
class WaitingRoomBoundsTest : public testing::TestWithParam<int> {};

TEST_P(WaitingRoomBoundsTest, QueueStaysWithinBoundsHoweverManyComeAndGoEarly) {
  const int longWaiters = GetParam();
  WaitingRoom room;
  for (int fd = 0; fd < longWaiters; ++fd) {
    admit(room, fd, start);
  }
  std::size_t longest = 0;
  for (int passing = 0; passing < 10000; ++passing) {
    // The passing connection uses the one number above the long waiters', 0 to longWaiters - 1, so
    // it never collides with them, and its accept times only rise.
    admit(room, longWaiters, start + std::chrono::milliseconds(passing));
    leave(room, longWaiters);
    longest = std::max(longest, room.queue.size());
  }
  // At most longWaiters + 1 wait at once: with 3 long waiters that is 4, so the queue may reach 2
  // * 4 + 1 = 9 entries, however many thousands have passed through.
  EXPECT_LE(longest, 2 * static_cast<std::size_t>(longWaiters + 1) + 1);
  EXPECT_EQ(nextDeadline(room), start + silenceLimit);
  for (int fd = 0; fd < longWaiters; ++fd) {
    // All were admitted at the same moment and so fall due together; they must still come out one
    // per call, in the order of their accepts.
    EXPECT_EQ(takeExpired(room, start + silenceLimit), fd);
  }
  EXPECT_FALSE(anyWaiting(room));
  EXPECT_EQ(nextDeadline(room), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(LongWaiters, WaitingRoomBoundsTest, testing::Values(1, 3, 63));

// The table of tickets grows with the descriptors that come, not with those
// the process may have.
TEST(WaitingRoomMemoryTest, TicketTableGrowsAsDescriptorsCome) {
  WaitingRoom room;
  EXPECT_TRUE(room.ticketAt.empty());
  admit(room, 5, start);
  // One low descriptor must not make the table reserve room for a large range up front.
  EXPECT_LE(room.ticketAt.capacity(), 64U);
  admit(room, 1000, start);
  EXPECT_TRUE(isWaiting(room, 1000));
  // Growing the table to reach 1000 must not make the descriptors passed over look as if they
  // waited.
  EXPECT_FALSE(isWaiting(room, 999));
  // A descriptor higher than any admitted may be asked about, and the answer is that it does not
  // wait.
  EXPECT_FALSE(isWaiting(room, 5000));
}

}  // namespace
