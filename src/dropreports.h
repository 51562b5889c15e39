// SPDX-License-Identifier: MIT
// How the listener reports the connections it ends without their text: the
// first few each second on a line of their own, as a single failing peer is
// reported, and the rest counted and summed up in one line a second, so that
// a flood cannot bury the screen and still every one is accounted for. Its
// own shortages (an accept without a descriptor or memory) share those few
// lines a second, but are no connections: past them, they are not counted.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// How many drops of one second are reported on a line each.
inline constexpr int dropReportsPerSecond = 5;

// The span that dropReportsPerSecond and each summary line cover.
inline constexpr std::chrono::seconds dropReportPeriod{1};

// The reports of the current period: it begins with the first drop after the
// last one ended.
struct DropReports {
  std::chrono::steady_clock::time_point periodEnd{};
  int reportedInPeriod = 0;
  // Drops of the period not reported on a line of their own.
  long counted = 0;
};

// What to print for one drop.
struct DropDecision {
  // Drops counted in a period that has ended without its summary, to be
  // summed up before anything of this one; 0 when there are none.
  long summaryFirst = 0;
  // Whether this drop gets its own report line; else it is counted.
  bool reportThis = false;
};

// Decides what a drop at now prints, and accounts for it.
DropDecision noteDrop(DropReports& reports, std::chrono::steady_clock::time_point now);

// Decides what a shortage at now prints: its own line within the period's
// few, else nothing; it is never counted for a summary.
DropDecision noteShortage(DropReports& reports, std::chrono::steady_clock::time_point now);

// When the summary of the counted drops is due; nullopt when none are counted.
std::optional<std::chrono::steady_clock::time_point> summaryDue(const DropReports& reports);

// The number of counted drops whose summary is due at now, which are then no
// longer counted; 0 when no summary is due.
long takeDueSummary(DropReports& reports, std::chrono::steady_clock::time_point now);

// The summary line for count drops: the read failure message and their number.
std::string dropSummaryLine(long count);
