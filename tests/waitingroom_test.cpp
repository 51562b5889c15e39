/*
 * Runs scripted steps against a waiting room of descriptors and checks each answer. Each scripted
 * case starts with an empty room; a plain set of descriptors is updated from what the room gives
 * back, and after every step the two must agree on who waits. Moments are passed in as offsets
 * from a fixed start, so deadlines are tested to the nanosecond without sleeping. Separate tests
 * look inside the room, at the length of its queue and the storage of its ticket table.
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
  // The enumerators are reached as Step::Admit and so on, and kind has no default, so each step
  // must set it. The helpers below use designated initializers, which must keep the order of these
  // fields.
  enum Kind : std::uint8_t { Admit, Leave, Oldest, Expired, Deadline, Newest } kind;
  // Offset from start, read only by Admit and Expired.
  Clock::duration at{};
  int fd = -1;
  // Admit: what the admission asks of the listener.
  int dropped = -1;
  // The previous newest, which joins when the next one is admitted; -1 when it has already gone or
  // is itself the one dropped.
  int joining = -1;
  // Oldest, Expired and Newest: the descriptor given, -1 for none.
  int expected = -1;
  // Deadline: the next one, none when empty.
  std::optional<Clock::duration> deadline{};
};

// The connection on fd accepted at at; dropped and joining as Admission has them.
Step admitAt(Clock::duration at, int fd, int dropped = -1, int joining = -1) {
  // The defaults are checked too: admitAt(0s, 3) expects that nothing is dropped and nothing
  // joins.
  return Step{.kind = Step::Admit, .at = at, .fd = fd, .dropped = dropped, .joining = joining};
}

// The connection on fd served early.
Step leaveEarly(int fd) {
  return Step{.kind = Step::Leave, .fd = fd};
}

// This takes the descriptor out as well, so a run of these steps drains the room until -1.
Step oldestIs(int expected) {
  return Step{.kind = Step::Oldest, .expected = expected};
}

// One call gives at most one descriptor, so three that are overdue need three steps, and a fourth
// to see -1.
Step expiredAt(Clock::duration at, int expected) {
  return Step{.kind = Step::Expired, .at = at, .expected = expected};
}

Step deadlineIs(std::optional<Clock::duration> deadline) {
  return Step{.kind = Step::Deadline, .deadline = deadline};
}

// Unlike oldestIs, this only looks: the descriptor goes on waiting.
Step newestIs(int expected) {
  return Step{.kind = Step::Newest, .expected = expected};
}

struct RoomCase {
  const char* name;
  std::size_t capacity;
  std::vector<Step> steps;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
  // bytes.
  friend void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }
};

class WaitingRoomTest : public testing::TestWithParam<RoomCase> {};

// Takes fd out of the descriptors the test counts as waiting; -1 is none.
void forget(std::set<int>& waiting, int fd) {
  // erase returns 0 for a descriptor not in the set, so one given out twice, or never admitted,
  // fails here.
  if (fd >= 0) {
    EXPECT_EQ(waiting.erase(fd), 1U) << "descriptor " << fd << " was not waiting";
  }
}

TEST_P(WaitingRoomTest, KeepsItsGuarantees) {
  WaitingRoom room = makeWaitingRoom(GetParam().capacity);
  // What should be waiting, kept beside the room to check it after each step.
  std::set<int> waiting;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    // The trace lasts to the end of the iteration, so it also labels the comparison after the
    // switch. Steps count from 0.
    SCOPED_TRACE(testing::Message() << "step " << index++);
    switch (step.kind) {
      case Step::Admit: {
        const Admission admission = admit(room, step.fd, start + step.at);
        EXPECT_EQ(admission.dropped, step.dropped);
        EXPECT_EQ(admission.joining, step.joining);
        // The dropped one goes out before the newcomer comes in: in a room of one, admitting 4
        // over 3 turns {3} into {4}.
        forget(waiting, admission.dropped);
        waiting.insert(step.fd);
        break;
      }
      case Step::Leave:
        leave(room, step.fd);
        forget(waiting, step.fd);
        break;
      case Step::Oldest: {
        const int oldest = takeOldest(room);
        EXPECT_EQ(oldest, step.expected);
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
      case Step::Newest:
        EXPECT_EQ(newestWaiting(room), step.expected);
        break;
    }
    // The scripts use descriptors 3 to 6, so this range also covers some that were never admitted.
    // A script with a descriptor of 16 or more would need a wider range.
    for (int fd = 0; fd < 16; ++fd) {
      EXPECT_EQ(isWaiting(room, fd), waiting.contains(fd)) << "descriptor " << fd;
    }
    EXPECT_EQ(anyWaiting(room), !waiting.empty());
  }
}

// A deadline is the accept moment plus 5s, and the exact moment already counts as expired. Accepts
// at 0s, 1s and 2500ms thus expire at 5s, 6s and 7500ms.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, WaitingRoomTest,
    testing::Values(RoomCase{"ExpiresExactlyAtItsDeadlineNotBefore",
                             4,
                             {admitAt(0s, 3), deadlineIs(5s), expiredAt(5s - 1ns, -1),
                              expiredAt(5s, 3), deadlineIs(std::nullopt), expiredAt(1h, -1)}},
                    RoomCase{
                        "EachKeepsTheDeadlineOfItsOwnAccept",
                        4,
                        {admitAt(0s, 3), admitAt(1s, 4, -1, 3), admitAt(2500ms, 5, -1, 4),
                         expiredAt(4999ms, -1), expiredAt(5s, 3), deadlineIs(6s), expiredAt(6s, 4),
                         expiredAt(6s, -1), deadlineIs(7500ms), expiredAt(7500ms, 5)}},
                    RoomCase{"OneServedEarlyLeavesTheNextDeadlineToTheNextWaiting",
                             4,
                             {admitAt(0s, 3), admitAt(1s, 4, -1, 3), leaveEarly(3), deadlineIs(6s),
                              expiredAt(5s, -1), expiredAt(6s, 4)}}));

// With a capacity of 3 and 3, 4 and 5 waiting, admitting 6 drops 3 and lets 5 join, and the next
// deadline becomes that of 4, 1s + 5s = 6s. In a room of one the dropped descriptor is also the
// previous newest, so nothing joins.
INSTANTIATE_TEST_SUITE_P(
    Capacity, WaitingRoomTest,
    testing::Values(
        RoomCase{
            "AFullRoomMakesRoomFromTheOldest",
            3,
            {admitAt(0s, 3), admitAt(1s, 4, -1, 3), admitAt(2s, 5, -1, 4), admitAt(3s, 6, 3, 5),
             deadlineIs(6s), oldestIs(4), oldestIs(5), oldestIs(6), oldestIs(-1)}},
        RoomCase{"OnesServedEarlyTakeUpNoRoom",
                 2,
                 {admitAt(0s, 3), admitAt(1s, 4, -1, 3), leaveEarly(3), admitAt(2s, 5, -1, 4),
                  oldestIs(4), oldestIs(5)}},
        RoomCase{"ARoomOfOneDropsItsNewest",
                 1,
                 {admitAt(0s, 3), admitAt(1s, 4, 3, -1), newestIs(4), admitAt(2s, 5, 4, -1),
                  deadlineIs(7s)}},
        RoomCase{"ACapacityOfNoneHoldsOne", 0, {admitAt(0s, 3), newestIs(3), admitAt(1s, 4, 3)}}));

// Four accepts at the same moment show that admission order decides, not the time or the
// descriptor's number: 6, 3, 5, 4 with 3 and 4 gone gives 6, then 5.
INSTANTIATE_TEST_SUITE_P(
    OldestFirst, WaitingRoomTest,
    testing::Values(RoomCase{"InAcceptOrderPassingOverThoseServedEarly",
                             8,
                             {admitAt(0s, 6), admitAt(0s, 3, -1, 6), admitAt(0s, 5, -1, 3),
                              admitAt(0s, 4, -1, 5), leaveEarly(3), leaveEarly(4), oldestIs(6),
                              oldestIs(5), oldestIs(-1)}},
                    RoomCase{"ExpiredComeOutInAcceptOrder",
                             8,
                             {admitAt(0s, 5), admitAt(1ms, 3, -1, 5), admitAt(2ms, 4, -1, 3),
                              expiredAt(10s, 5), expiredAt(10s, 3), expiredAt(10s, 4),
                              expiredAt(10s, -1)}}));

// In the first case 4 leaves and comes back at 3s, so it must come out after 5, not in its former
// place between 3 and 5. In the second, its deadline is 2s + 5s = 7s, and at 6s nothing expires.
INSTANTIATE_TEST_SUITE_P(
    DescriptorReuse, WaitingRoomTest,
    testing::Values(
        RoomCase{"AStaleEntryIsNotTakenForTheLaterConnection",
                 8,
                 {admitAt(0s, 3), admitAt(1s, 4, -1, 3), admitAt(2s, 5, -1, 4), leaveEarly(4),
                  admitAt(3s, 4, -1, 5), oldestIs(3), oldestIs(5), oldestIs(4), oldestIs(-1)}},
        RoomCase{"TheLaterConnectionKeepsItsOwnDeadline",
                 8,
                 {admitAt(0s, 3), admitAt(1s, 4, -1, 3), leaveEarly(4), admitAt(2s, 4),
                  expiredAt(5s, 3), deadlineIs(7s), expiredAt(6s, -1), expiredAt(7s, 4)}},
        RoomCase{"ADescriptorServedAtTheFrontAndReused",
                 8,
                 {admitAt(0s, 3), leaveEarly(3), admitAt(1s, 3), deadlineIs(6s), expiredAt(5s, -1),
                  expiredAt(6s, 3)}},
        RoomCase{"ADescriptorTakenAsTheOldestAndReused",
                 8,
                 {admitAt(0s, 3), admitAt(1s, 4, -1, 3), oldestIs(3), admitAt(2s, 3, -1, 4),
                  oldestIs(4), deadlineIs(7s), oldestIs(3)}}));

// When the newest goes, no older one takes its place: with 3 still waiting and 4 gone,
// newestWaiting gives -1. 3 had already joined when 4 came, so it must not be asked to join again.
INSTANTIATE_TEST_SUITE_P(
    Newest, WaitingRoomTest,
    testing::Values(RoomCase{"JoinsTheReadinessSetWhenTheNextComes",
                             8,
                             {admitAt(0s, 3), newestIs(3), admitAt(1s, 4, -1, 3), newestIs(4),
                              admitAt(2s, 5, -1, 4), newestIs(5)}},
                    RoomCase{"ServedEarlyItJoinsNothing",
                             8,
                             {admitAt(0s, 3), admitAt(1s, 4, -1, 3), leaveEarly(4), newestIs(-1),
                              admitAt(2s, 5), newestIs(5)}},
                    RoomCase{
                        "TakenAsTheOldestItJoinsNothing",
                        8,
                        {admitAt(0s, 3), oldestIs(3), newestIs(-1), admitAt(1s, 4), newestIs(4)}},
                    RoomCase{"ExpiredItJoinsNothing",
                             8,
                             {admitAt(0s, 3), expiredAt(5s, 3), newestIs(-1), admitAt(6s, 4)}},
                    RoomCase{"AnOlderOneLeavingLeavesTheNewest",
                             8,
                             {admitAt(0s, 3), admitAt(1s, 4, -1, 3), leaveEarly(3), newestIs(4),
                              admitAt(2s, 5, -1, 4)}}));

// However many come and go early while one waits for long, the queue keeps
// within twice the capacity, and the long waiter keeps its place and its
// deadline.
class WaitingRoomBoundsTest : public testing::TestWithParam<std::size_t> {};

TEST_P(WaitingRoomBoundsTest, QueueStaysWithinBoundsHoweverManyComeAndGoEarly) {
  const std::size_t capacity = GetParam();
  WaitingRoom room = makeWaitingRoom(capacity);
  // This one stays in the room through the whole loop, ahead of all that pass.
  admit(room, 3, start);
  std::size_t longest = 0;
  for (int passing = 0; passing < 10000; ++passing) {
    // The moments run to 9999ms, past the first one's deadline. Admitting does not expire it; only
    // takeExpired takes it out.
    admit(room, 4, start + std::chrono::milliseconds(passing));
    leave(room, 4);
    longest = std::max(longest, room.queue.size());
  }
  EXPECT_LE(longest, 2 * capacity);
  EXPECT_EQ(nextDeadline(room), start + silenceLimit);
  EXPECT_EQ(takeExpired(room, start + silenceLimit), 3);
  EXPECT_FALSE(anyWaiting(room));
  EXPECT_EQ(nextDeadline(room), std::nullopt);
}

// The capacity must be at least 2: in a room of one, admitting 4 would drop 3, the long waiter.
INSTANTIATE_TEST_SUITE_P(Capacities, WaitingRoomBoundsTest, testing::Values(2, 4, 64));

// The table of tickets grows with the descriptors that come, not with those
// the process may have.
TEST(WaitingRoomMemoryTest, TicketTableGrowsAsDescriptorsCome) {
  WaitingRoom room = makeWaitingRoom(waitingLimit);
  EXPECT_TRUE(room.ticketAt.empty());
  admit(room, 5, start);
  // The capacity is checked rather than the size, so storage reserved ahead counts too.
  EXPECT_LE(room.ticketAt.capacity(), 64U);
  admit(room, 1000, start);
  EXPECT_TRUE(isWaiting(room, 1000));
  // 999 is below the largest admitted descriptor and 5000 above it; neither was admitted, so both
  // must be answered with false.
  EXPECT_FALSE(isWaiting(room, 999));
  EXPECT_FALSE(isWaiting(room, 5000));
}

}  // namespace
