#include "descriptors.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>

#include "waitingroom.h"

namespace {

struct CapacityCase {
  const char* name;
  long openMax;
  long openAtStart;
  std::size_t capacity;
  friend void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }
};

class WaitingCapacityTest : public testing::TestWithParam<CapacityCase> {};

TEST_P(WaitingCapacityTest, LeavesTheRestOfTheProcessItsDescriptors) {
  EXPECT_EQ(waitingCapacityFor(GetParam().openMax, GetParam().openAtStart), GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WaitingCapacityTest,
    testing::Values(
        CapacityCase{"NoLimitAllowsTheMost", -1, 3, waitingLimit},
        CapacityCase{"TheLimitLessThoseOpenAndThoseKept", 1024, 3, 1024 - 3 - descriptorReserve},
        CapacityCase{"DescriptorsHandedDownAreLeftToTheirOwners", 1024, 500,
                     1024 - 500 - descriptorReserve},
        CapacityCase{"AHighLimitAllowsTheMost", 1048576, 3, waitingLimit},
        CapacityCase{"JustEnoughForTheMost", waitingLimit + 3 + descriptorReserve, 3, waitingLimit},
        CapacityCase{"OneShortOfTheMost", waitingLimit + 2 + descriptorReserve, 3,
                     waitingLimit - 1},
        CapacityCase{"RoomForOne", 4 + descriptorReserve, 3, 1},
        CapacityCase{"RoomForTwo", 5 + descriptorReserve, 3, 2},
        CapacityCase{"NoneLeftStillLetsOneWait", 3 + descriptorReserve, 3, 1},
        CapacityCase{"FewerThanAreOpenStillLetsOneWait", 64, 200, 1}));

}  // namespace
