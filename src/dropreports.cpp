#include "dropreports.h"

#include "texts.h"

namespace {

// What an event at now prints: a new period begins with it when the last
// one is over, and it gets its own line while the period has lines left.
DropDecision decide(DropReports& reports, std::chrono::steady_clock::time_point now) {
  DropDecision decision;
  if (now >= reports.periodEnd) {
    decision.summaryFirst = reports.counted;
    reports = DropReports{.periodEnd = now + dropReportPeriod, .reportedInPeriod = 0, .counted = 0};
  }
  if (reports.reportedInPeriod < dropReportsPerSecond) {
    ++reports.reportedInPeriod;
    decision.reportThis = true;
  }
  return decision;
}

}  // namespace

DropDecision noteDrop(DropReports& reports, std::chrono::steady_clock::time_point now) {
  const DropDecision decision = decide(reports, now);
  if (!decision.reportThis) {
    ++reports.counted;
  }
  return decision;
}

DropDecision noteShortage(DropReports& reports, std::chrono::steady_clock::time_point now) {
  return decide(reports, now);
}

std::optional<std::chrono::steady_clock::time_point> summaryDue(const DropReports& reports) {
  if (reports.counted == 0) {
    return std::nullopt;
  }
  return reports.periodEnd;
}

long takeDueSummary(DropReports& reports, std::chrono::steady_clock::time_point now) {
  if (reports.counted == 0 || now < reports.periodEnd) {
    return 0;
  }
  const long count = reports.counted;
  // periodEnd stays, so the next drop opens a new period with summaryFirst 0.
  reports.counted = 0;
  return count;
}

std::string dropSummaryLine(long count) {
  std::string line(readFailure);
  line += dropSummaryBeforeCount;
  line += std::to_string(count);
  line += dropSummaryAfterCount;
  return line;
}
