#include "dropreports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One thing that happens to the reports, at a moment after the start.
struct Event {
  std::chrono::milliseconds at;
  // A drop, with what it prints; a shortage when shortage is set; or, when
  // takes is set, the listener's look for a due summary, with the number it
  // takes.
  bool takes = false;
  bool shortage = false;
  // Read only for a drop: summaryFirst is the number of earlier counted drops whose summary must
  // come before this drop's own line, 0 for none.
  bool reported = false;
  long summaryFirst = 0;
  // Read only when takes is set; 0 means that no summary may be due at that moment.
  long taken = 0;
};

Event drop(std::chrono::milliseconds at, bool reported, long summaryFirst = 0) {
  return Event{.at = at, .takes = false, .reported = reported, .summaryFirst = summaryFirst};
}

// A shortage of the listener's own, which is no connection.
Event shortage(std::chrono::milliseconds at, bool reported, long summaryFirst = 0) {
  return Event{.at = at, .shortage = true, .reported = reported, .summaryFirst = summaryFirst};
}

Event take(std::chrono::milliseconds at, long taken) {
  return Event{.at = at, .takes = true, .taken = taken};
}

struct DropReportCase {
  const char* name;
  std::vector<Event> events;
  friend void PrintTo(const DropReportCase& c, std::ostream* os) { *os << c.name; }
};

class DropReportsTest : public testing::TestWithParam<DropReportCase> {};

TEST_P(DropReportsTest, ReportsTheFirstFewEachSecondAndSumsUpTheRest) {
  const auto start = Clock::now();
  DropReports reports;
  long dropped = 0;
  long accounted = 0;
  for (const Event& event : GetParam().events) {
    const auto now = start + event.at;
    SCOPED_TRACE(testing::Message() << "at " << event.at.count() << " ms");
    if (event.takes) {
      EXPECT_EQ(takeDueSummary(reports, now), event.taken);
      accounted += event.taken;
      continue;
    }
    const DropDecision decision =
        event.shortage ? noteShortage(reports, now) : noteDrop(reports, now);
    EXPECT_EQ(decision.reportThis, event.reported);
    EXPECT_EQ(decision.summaryFirst, event.summaryFirst);
    // Connections only: a shortage's line is no drop.
    dropped += event.shortage ? 0 : 1;
    accounted += (decision.reportThis && !event.shortage ? 1 : 0) + decision.summaryFirst;
  }
  // Whatever is still counted comes with the next summary.
  accounted += reports.counted;
  EXPECT_EQ(accounted, dropped) << "a drop is neither reported nor counted";
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DropReportsTest,
    testing::Values(
        DropReportCase{"OneDropIsReportedAndLeavesNoSummary", {drop(0ms, true), take(5000ms, 0)}},
        DropReportCase{
            "FivePerSecondAreAllReported",
            {drop(0ms, true), drop(100ms, true), drop(200ms, true), drop(300ms, true),
             drop(999ms, true), drop(1000ms, true), drop(1001ms, true), drop(1002ms, true),
             drop(1003ms, true), drop(1004ms, true), take(3000ms, 0)}},
        DropReportCase{"TheSixthIsCountedAndSummedUpWhenItsSecondIsOver",
                       {drop(0ms, true), drop(1ms, true), drop(2ms, true), drop(3ms, true),
                        drop(4ms, true), drop(5ms, false), drop(900ms, false), take(999ms, 0),
                        take(1000ms, 2), take(1001ms, 0)}},
        DropReportCase{
            "AfterTheSummaryTheNextSecondReportsAgain",
            {drop(0ms, true), drop(0ms, true), drop(0ms, true), drop(0ms, true), drop(0ms, true),
             drop(0ms, false), take(1000ms, 1), drop(1000ms, true), drop(1500ms, true)}},
        DropReportCase{
            "ASummaryNotYetTakenComesBeforeTheNextSecond",
            {drop(0ms, true), drop(0ms, true), drop(0ms, true), drop(0ms, true), drop(0ms, true),
             drop(10ms, false), drop(20ms, false), drop(1200ms, true, 2), take(2500ms, 0)}},
        DropReportCase{"ASecondBeginsWithTheFirstDropAfterAQuietOne",
                       {drop(0ms, true), drop(2500ms, true), drop(2600ms, true), drop(2700ms, true),
                        drop(2800ms, true), drop(3400ms, true), drop(3499ms, false),
                        drop(3500ms, true, 1), take(3500ms, 0)}},
        DropReportCase{
            "ShortagesShareTheLinesOfASecond",
            {shortage(0ms, true), shortage(1ms, true), drop(2ms, true), shortage(3ms, true),
             shortage(4ms, true), drop(5ms, false), take(1000ms, 1)}},
        DropReportCase{
            "ShortagesPastTheLinesAreNotCountedAsConnections",
            {shortage(0ms, true), shortage(0ms, true), shortage(0ms, true), shortage(0ms, true),
             shortage(0ms, true), shortage(1ms, false), shortage(999ms, false), take(1000ms, 0),
             drop(1000ms, true), shortage(1500ms, true)}},
        DropReportCase{
            "AShortageBringsTheSummaryNotYetTaken",
            {drop(0ms, true), drop(0ms, true), drop(0ms, true), drop(0ms, true), drop(0ms, true),
             drop(10ms, false), shortage(1200ms, true, 1), take(2500ms, 0)}}),
    [](const testing::TestParamInfo<DropReportCase>& info) { return info.param.name; });

// The due time counts from the drop that opened the second, not from the first one counted: a drop
// counted at 300 ms is due at start + dropReportPeriod.
TEST(DropReportsTest, SummaryIsDueWhenItsSecondEnds) {
  const auto start = Clock::now();
  DropReports reports;
  for (int drop = 0; drop < dropReportsPerSecond; ++drop) {
    noteDrop(reports, start);
    EXPECT_FALSE(summaryDue(reports)) << "nothing is counted while drops are reported";
  }
  noteDrop(reports, start + 300ms);
  EXPECT_EQ(summaryDue(reports), start + dropReportPeriod);
  EXPECT_EQ(takeDueSummary(reports, start + dropReportPeriod), 1);
  EXPECT_FALSE(summaryDue(reports)) << "a summary taken is not due again";
}

// The wording stays the same for one and for many, and the number has no digit grouping.
TEST(DropReportsTest, SummaryLineGivesTheNumber) {
  EXPECT_EQ(dropSummaryLine(1), "Chyba pri cteni :( jeste u 1 spojeni");
  EXPECT_EQ(dropSummaryLine(123456), "Chyba pri cteni :( jeste u 123456 spojeni");
}

}  // namespace
