// SPDX-License-Identifier: MIT
// Client's standard output as users run it: logged to a disk that fills, on
// /dev/full, into a reader that is slow or gone, on a pipe that does not
// block, with SIGPIPE ignored; and its fatal reports, whatever the output is
// doing.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "namespaces.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::Server;
using harness::smallWindow;
using namespace std::chrono_literals;

constexpr std::string_view outputFailure = "Nejde zapsat na standardni vystup :(";

std::string outputFailureLine(int errnum) {
  return harness::failureLine(outputFailure, errnum);
}

std::vector<std::string> arguments(const Server& server) {
  return {"0", "127.0.0.1", std::to_string(server.port())};
}

// Accepts one pass and reads it to its end, so that Client goes on to its
// wait; false when no pass came or it did not end cleanly. For the first
// pass, with firstEchoReader, the echo is read first: a small pipe holds the
// echo, and so the pass, until the test reads it.
bool takePass(const Server& server, ChildProcess* firstEchoReader = nullptr) {
  const auto connection = server.accept();
  // Whether or not it came before the listening line.
  if (firstEchoReader != nullptr && !firstEchoReader->waitUntilPrinted("Posilam: ")) {
    return false;
  }
  return connection && connection->readToEnd().has_value();
}

TEST(OutputFailureTest, FullDeviceIsReportedOnceAndClientGoesOnSendingAndListening) {
  const Server server = Server::withWait(2);
  ChildProcess client(arguments(server), {.stdoutPath = "/dev/full"});
  // Three passes: every line of two of them has failed by the third.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(takePass(server)) << "pass " << pass << ": " << client.errorOutput();
  }
  ASSERT_TRUE(client.waitForErrorText(outputFailure));
  const auto ports = harness::listeningPorts(client.pid());
  ASSERT_EQ(ports.size(), 1U);
  EXPECT_TRUE(harness::sendAsPacedPeer(ports[0], "still listening"));
  EXPECT_EQ(client.errorOutput(), outputFailureLine(ENOSPC));
  EXPECT_TRUE(client.isRunning());
}

// With SIGPIPE ignored, a reader that has gone is a failure like any other;
// at its default, SIGPIPE ends Client as it ends any program in a pipeline.
TEST(GoneReaderTest, WithSigpipeIgnoredIsReportedOnceAndClientGoesOn) {
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(server.port(), {.sigpipeIgnored = true});
  ChildProcess& client = *listening.client;
  client.closeStandardOutput();
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(takePass(server)) << "pass " << pass << ": " << client.errorOutput();
  }
  ASSERT_TRUE(client.waitForErrorText(outputFailure));
  EXPECT_TRUE(harness::sendAsPacedPeer(listening.port, "still listening"));
  EXPECT_EQ(client.errorOutput(), outputFailureLine(EPIPE));
  EXPECT_TRUE(client.isRunning());
}

TEST(GoneReaderTest, WithSigpipeAtItsDefaultEndsClientBySigpipe) {
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(server.port());
  ChildProcess& client = *listening.client;
  client.closeStandardOutput();
  // Its next line at the latest, the wait line after this pass, meets the
  // gone reader.
  takePass(server);
  const auto status = client.waitForExit();
  ASSERT_TRUE(status) << "Client did not end";
  EXPECT_EQ(harness::endingOf(status), "signal " + std::to_string(SIGPIPE));
  EXPECT_EQ(client.errorOutput(), "");
}

// --- A disk that fills --------------------------------------------------------

constexpr std::size_t smallDiskBytes = std::size_t{100} * 1024;
// The room left for the log: about half of the first echo fits.
constexpr off_t roomForTheLog = 8192;

// Fills the disk with the file at path until no byte more fits, then gives
// back room bytes of it. False when the file cannot be written or cut.
bool fillDiskLeaving(const std::string& path, off_t room) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const std::string block(4096, '\0');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  const off_t size = lseek(fd, 0, SEEK_END);
  const bool cut = size >= room && ftruncate(fd, size - room) == 0;
  close(fd);
  return full && cut;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The small disk of the test's own, and nothing of it left afterwards.
class FillingDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = harness::mountSmallDisk(smallDiskBytes, disk_); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  void TearDown() override {
    client_.reset();
    if (!disk_.empty()) {
      EXPECT_EQ(harness::removeSmallDisk(disk_), "");
    }
  }

  std::string disk_;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(FillingDiskTest, LogGoesOnOnceThereIsRoomAndEachRunOfFailuresIsReportedOnce) {
  const std::string log = disk_ + "/client.log";
  const std::string filler = disk_ + "/filler";
  ASSERT_TRUE(fillDiskLeaving(filler, roomForTheLog)) << harness::errorText(errno);
  const Server server = Server::withWait(2);
  client_ =
      std::make_unique<ChildProcess>(arguments(server), harness::StartOptions{.stdoutPath = log});
  ChildProcess& client = *client_;

  // The first echo is cut short by the full disk, and the next pass's lines
  // fail too: one report for them all.
  ASSERT_TRUE(takePass(server)) << client.errorOutput();
  ASSERT_TRUE(client.waitForErrorText(outputFailure));
  ASSERT_TRUE(takePass(server)) << client.errorOutput();
  EXPECT_EQ(client.errorOutput(), outputFailureLine(ENOSPC));

  // With room again, the next lines are written, each on a line of its own.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  const std::string echo = "Posilam: " + harness::expectedMessage(0, server.port());
  const auto wholeEchoes = [&] {
    const auto lines = linesOf(log);
    return std::count(lines.begin(), lines.end(), echo);
  };
  for (int pass = 0; pass < 3 && wholeEchoes() == 0; ++pass) {
    ASSERT_TRUE(takePass(server)) << client.errorOutput();
    client.waitUntil([&] { return wholeEchoes() > 0; }, 1s);
  }
  ASSERT_GT(wholeEchoes(), 0) << "the log never went on";
  int cutShort = 0;
  for (const auto& line : linesOf(log)) {
    if (line != "Posloucham: 0" && line != echo && line != "Cekam 2s") {
      EXPECT_TRUE(echo.starts_with(line)) << "not a line of Client's: " << line.substr(0, 40);
      ++cutShort;
    }
  }
  EXPECT_EQ(cutShort, 1) << "the first echo, and only it, is cut short";
  EXPECT_EQ(client.errorTextCount(outputFailure), 1);

  // A new run of failures is reported again.
  ASSERT_TRUE(fillDiskLeaving(filler, 0));
  ASSERT_TRUE(takePass(server)) << client.errorOutput();
  EXPECT_TRUE(client.waitForErrorText(outputFailure, 2));
  EXPECT_EQ(client.errorOutput(), outputFailureLine(ENOSPC) + outputFailureLine(ENOSPC));
  EXPECT_TRUE(client.isRunning());
}

// --- A reader that stalls -----------------------------------------------------

constexpr int smallPipe = 4096;
// A reader that is late, played: the test reads nothing this long.
constexpr auto lateReader = 1s;
// A wait that sleeps costs next to nothing of it; a spin costs all of it.
constexpr auto cpuWhileWaiting = 200ms;

std::string peerText(int peer) {
  return std::to_string(peer) + ":" + std::string(10'000, 'y');
}

// The most peers that holdListenerInALongLine sends: no more than the
// listener's backlog keeps.
constexpr int mostHoldingPeers = 4;

// Peers send long texts until the listener is held in a line that the pipe
// cannot take: one read may bring only part of a text, and its line may fit.
// False when the pipe never filled, or Client ended first.
bool holdListenerInALongLine(ChildProcess& client, int port) {
  for (int peer = 0; peer < mostHoldingPeers; ++peer) {
    if (!harness::sendAsPeer(port, peerText(peer)) ||
        client.waitUntil([&] { return !client.isRunning() || client.standardOutputIsFull(); },
                         300ms)) {
      return client.isRunning() && client.standardOutputIsFull();
    }
  }
  return false;
}

// Starts Client against server with options, lets its first pass end, so
// that the line the pipe holds is a peer's, and holds the listener in a line
// longer than the pipe, which nobody reads.
void startHeldInALongLine(const Server& server, const harness::StartOptions& options,
                          harness::Listening& listening) {
  listening = harness::startOnPortZero(server.port(), options);
  ChildProcess& client = *listening.client;
  ASSERT_TRUE(client.waitUntilPrinted("Cekam " +
                                      std::to_string(harness::expectedWait(server.port())) + "s"));
  client.holdStandardOutput(true);
  ASSERT_TRUE(holdListenerInALongLine(client, listening.port))
      << "the peers' lines never filled the pipe";
}

struct StalledReaderCase {
  const char* name;
  bool nonBlocking;
  friend void PrintTo(const StalledReaderCase& c, std::ostream* os) { *os << c.name; }
};

class StalledReaderTest : public testing::TestWithParam<StalledReaderCase> {};

// Lines that meet a full pipe wait for the reader, on a pipe that blocks and
// on one that does not alike: nothing is lost and nothing reported.
TEST_P(StalledReaderTest, LinesHeldBackArriveWholeOnceTheReaderDrains) {
  const Server server = Server::withWait(2);
  auto listening = harness::startOnPortZero(
      server.port(),
      {.stdoutPipeCapacity = smallPipe, .stdoutNonBlocking = GetParam().nonBlocking});
  ChildProcess& client = *listening.client;
  client.holdStandardOutput(true);
  // The peers' lines fill the pipe, and so may the first echo. No more peers
  // than the listener's backlog, so that each connection is kept.
  constexpr int peers = 3;
  for (int peer = 0; peer < peers; ++peer) {
    ASSERT_TRUE(harness::sendAsPeer(listening.port, peerText(peer)));
  }
  ASSERT_TRUE(client.waitUntil([&] { return client.standardOutputIsFull(); }))
      << "the pipe never filled";
  const auto cpuBefore = harness::cpuTime(client.pid());
  std::this_thread::sleep_for(lateReader);  // the reader's lateness, played
  EXPECT_LT(harness::cpuTime(client.pid()) - cpuBefore, cpuWhileWaiting)
      << "a full pipe is waited for in a spin";

  client.holdStandardOutput(false);
  ASSERT_TRUE(client.waitUntilPrinted("Posilam: "));
  ASSERT_TRUE(takePass(server));
  ASSERT_TRUE(client.waitUntilPrinted("Cekam 2s"));
  for (int peer = 0; peer < peers; ++peer) {
    EXPECT_TRUE(client.waitUntilPrinted("Precteno: " + peerText(peer)))
        << "peer " << peer << "'s line never came";
  }
  const auto& lines = client.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Posilam: " + harness::expectedMessage(0, server.port())),
            lines.end())
      << "the echo is not whole";
  for (int peer = 0; peer < peers; ++peer) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Precteno: " + peerText(peer)), lines.end())
        << "peer " << peer << "'s line is not whole";
  }
  EXPECT_EQ(client.errorOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(Pipes, StalledReaderTest,
                         testing::Values(StalledReaderCase{"Blocking", false},
                                         StalledReaderCase{"NonBlocking", true}),
                         [](const testing::TestParamInfo<StalledReaderCase>& info) {
                           return info.param.name;
                         });

// How long a line waits at most for room on a pipe that does not block.
constexpr auto stalledOutputLimit = 5s;

TEST(StalledReaderTest, NonBlockingPipeFullPastTheLimitIsReportedAndLaterLinesGoOn) {
  const Server server = Server::withWait(11);
  harness::Listening listening;
  // One line held, cut short within its only part.
  ASSERT_NO_FATAL_FAILURE(startHeldInALongLine(
      server, {.stdoutPipeCapacity = smallPipe, .stdoutNonBlocking = true}, listening));
  ChildProcess& client = *listening.client;
  const auto full = Clock::now();
  ASSERT_TRUE(client.waitForErrorText(outputFailure, 1, stalledOutputLimit + 5s));
  const auto waited = Clock::now() - full;
  EXPECT_GE(waited, stalledOutputLimit - 500ms) << "gave up before the limit";
  EXPECT_LT(waited, stalledOutputLimit + 1s) << "held past the limit";
  EXPECT_EQ(client.errorOutput(), outputFailureLine(EAGAIN));

  // The next line is written, and starts on a line of its own.
  client.holdStandardOutput(false);
  ASSERT_TRUE(harness::sendAsPeer(listening.port, "after the stall"));
  EXPECT_TRUE(client.waitUntilPrinted("Precteno: after the stall"));
  EXPECT_TRUE(client.isRunning());
}

// Both streams in one pipe that does not block, as `2>&1` into one has them,
// stalled past the limit while a long line is written: the cut line is
// ended before the report of its failure, which never reads as part of the
// peer's text, and the line and its report wait one limit, not two.
TEST(StalledReaderTest, OnePipeForBothStreamsEndsTheCutLineBeforeItsReport) {
  const Server server = Server::withWait(11);
  harness::Listening listening;
  ASSERT_NO_FATAL_FAILURE(startHeldInALongLine(
      server,
      {.stdoutPipeCapacity = smallPipe, .stderrIntoStdout = true, .stdoutNonBlocking = true},
      listening));
  ChildProcess& client = *listening.client;
  const auto full = Clock::now();
  // The held peer's connection is closed once its line and the report are
  // done with.
  ASSERT_TRUE(
      client.waitUntil([&] { return harness::connectionCount(client.pid(), listening.port) == 0; },
                       2 * stalledOutputLimit + 5s));
  const auto waited = Clock::now() - full;
  EXPECT_GE(waited, stalledOutputLimit - 500ms) << "gave up before the limit";
  EXPECT_LT(waited, stalledOutputLimit + 1s) << "the line and its report waited two limits";

  client.holdStandardOutput(false);
  ASSERT_TRUE(harness::sendAsPeer(listening.port, "after the stall"));
  ASSERT_TRUE(client.waitUntilPrinted("Precteno: after the stall"));
  const auto& lines = client.lines();
  const auto report = std::find(lines.begin(), lines.end(),
                                std::string(outputFailure) + ": " + harness::errorText(EAGAIN));
  ASSERT_NE(report, lines.end()) << "no report on a line of its own";
  ASSERT_NE(report, lines.begin());
  const std::string& cut = *(report - 1);
  EXPECT_TRUE(cut.starts_with("Precteno: ") &&
              cut.find_first_not_of('y', cut.find(':', 10) + 1) == std::string::npos)
      << "the report does not follow the cut line: " << cut.substr(0, 40);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find(outputFailure) != std::string::npos;
                          }),
            1)
      << "reported more than once, or glued into a line";
  EXPECT_TRUE(client.isRunning());
}

// --- Fatal failures, whatever the output does --------------------------------

// How long a fatal failure may take to be reported once it has happened.
constexpr auto lastWordsLimit = 1s;
// What a loaded machine may add to it.
constexpr auto schedulingSlack = 500ms;

// These tests close their server so that the next pass is refused. In a
// network of the test's own no other process can take its port meanwhile.
class FatalReportTest : public testing::Test {
 protected:
  // The server's port makes Client wait this long between passes.
  static constexpr std::chrono::seconds wait{2};

  void SetUp() override {
    if (const std::string why = harness::enterOwnNetwork(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  // Starts Client with options, lets one pass through and refuses the next,
  // so that a fatal failure comes a wait after that pass; then holds the
  // listener in a line longer than the pipe that nobody reads. waitBegan
  // tells when the wait began.
  void startAndHoldTheListener(const harness::StartOptions& options) {
    auto server = std::make_unique<Server>(Server::withWait(static_cast<int>(wait.count())));
    listening_ = harness::startOnPortZero(server->port(), options);
    ChildProcess& client = *listening_.client;
    ASSERT_TRUE(takePass(*server, &client));
    // The wait line and the sleep follow the end of the pass at once.
    waitBegan_ = Clock::now();
    server.reset();  // the next pass is refused
    ASSERT_TRUE(client.waitUntilPrinted("Cekam "));
    client.holdStandardOutput(true);
    ASSERT_TRUE(holdListenerInALongLine(client, listening_.port))
        << "the peers' lines never filled the pipe";
  }

  // True when Client has ended the time a fatal report may take after the
  // failure.
  bool endedInTime() const {
    return Clock::now() - waitBegan_ < wait + lastWordsLimit + schedulingSlack;
  }

  harness::Listening listening_;
  Clock::time_point waitBegan_;
};

TEST_F(FatalReportTest, IsReportedAndEndsClientWhileAnotherLineIsHeldInAStalledPipe) {
  ASSERT_NO_FATAL_FAILURE(startAndHoldTheListener({.stdoutPipeCapacity = smallPipe}));
  ChildProcess& client = *listening_.client;
  ASSERT_EQ(client.errorOutput(), "") << "the next pass came before the listener was held";

  ASSERT_TRUE(client.waitForErrorText("Chyba pripojeni", 1, 10s)) << "the failure was held back";
  EXPECT_TRUE(endedInTime()) << "the report came late";
  EXPECT_EQ(client.errorOutput(), harness::failureLine("Chyba pripojeni", ECONNREFUSED));
  client.holdStandardOutput(false);
  EXPECT_EQ(harness::endingOf(client.waitForExit()), "exit 1");
}

// Both streams in one stalled pipe, as a terminal paused with Ctrl-S has
// them: the report cannot be written, and Client ends all the same.
TEST_F(FatalReportTest, EndsClientInTimeWhenTheReportItselfCannotBeWritten) {
  ASSERT_NO_FATAL_FAILURE(
      startAndHoldTheListener({.stdoutPipeCapacity = smallPipe, .stderrIntoStdout = true}));
  ChildProcess& client = *listening_.client;

  ASSERT_TRUE(client.waitUntil([&] { return !client.isRunning(); }, 10s))
      << "a stalled standard error kept Client alive";
  EXPECT_TRUE(endedInTime()) << "Client ended late";
  EXPECT_EQ(harness::endingOf(client.waitForExit(0ms)), "exit 1");
}

// Both streams in one pipe, as `2>&1 | less` has them, while long lines of
// peers go through it: the fatal report stands on a line of its own.
TEST_F(FatalReportTest, ReportOnAMergedPipeNeverLandsInsideAnotherLine) {
  auto server = std::make_unique<Server>(Server::withWait(2));
  auto listening = harness::startOnPortZero(
      server->port(), {.stdoutPipeCapacity = smallPipe, .stderrIntoStdout = true});
  ChildProcess& client = *listening.client;
  ASSERT_TRUE(takePass(*server, &client));
  server.reset();  // the next pass is refused

  // Peers keep the listener writing long lines until Client has ended.
  const std::string text(30'000, 'y');
  std::atomic<bool> stop = false;
  std::thread peers([&] {
    for (const auto until = Clock::now() + 10s; !stop && Clock::now() < until;) {
      harness::sendAsPacedPeer(listening.port, text, "127.0.0.2");
    }
  });
  const auto status = client.waitForExit();
  stop = true;
  peers.join();
  EXPECT_EQ(harness::endingOf(status), "exit 1");

  const std::string report = "Chyba pripojeni: " + harness::errorText(ECONNREFUSED);
  int reports = 0;
  for (const auto& line : client.lines()) {
    if (line == report) {
      ++reports;
      continue;
    }
    const bool isPeers =
        line.starts_with("Precteno: ") && line.find_first_not_of('y', 10) == std::string::npos;
    const bool isOwn = line.empty() || line.starts_with("Posloucham: ") ||
                       line.starts_with("Posilam: ") || line == "Cekam 2s";
    EXPECT_TRUE(isPeers || isOwn) << "a line mixed with another: " << line.substr(0, 40) << "..."
                                  << line.substr(line.size() > 60 ? line.size() - 60 : 0);
  }
  EXPECT_EQ(reports, 1);
}

// --- A fatal report while the other thread is inside a line ------------------

// How long a fatal report waits at most for the other thread's line to end.
constexpr auto consoleWaitLimit = 500ms;

// The sender's report of the reset, without its line end.
std::string resetReport() {
  return "Nejde zapsat do socketu :(: " + harness::errorText(ECONNRESET);
}

// True while Client's sending thread sleeps in a wait that no room on its
// output can end, one for time or for a lock: it waits for the other
// thread's line to end, not to write its own. False while it runs, or waits
// on a socket or for room on a stream.
bool sendingThreadWaitsForTheConsole(const ChildProcess& client) {
  const std::string thread = std::to_string(client.pid());
  const std::string path = "/proc/" + thread + "/task/" + thread + "/syscall";
  std::ifstream call(path);
  if (!call.is_open()) {
    ADD_FAILURE() << "cannot tell where the sending thread waits: no " << path;
    return false;
  }
  long number = -1;
  // "running" when it is not in a system call.
  if (!(call >> number)) {
    return false;
  }
  return number == SYS_clock_nanosleep || number == SYS_nanosleep || number == SYS_futex;
}

// The listener held inside a line that nobody reads, and a fatal failure of
// the sender at a moment the test chooses: the server takes the pass through
// a small window and resets it while the delivery waits for the rest to be
// acknowledged. The failure cannot come before the reset.
class HeldLineFatalReportTest : public testing::Test {
 protected:
  // Starts Client with options, lets its echo through and holds the
  // listener in a line longer than the pipe, while the delivery waits.
  void startAndHoldTheListener(const harness::StartOptions& options) {
    listening_ = harness::startOnPortZero(server_.port(), options);
    ChildProcess& client = *listening_.client;
    auto accepted = server_.accept();
    ASSERT_TRUE(accepted) << "no pass came";
    pass_.emplace(std::move(*accepted));
    ASSERT_TRUE(client.waitUntilPrinted("Posilam: "));
    client.holdStandardOutput(true);
    ASSERT_TRUE(holdListenerInALongLine(client, listening_.port))
        << "the peers' lines never filled the pipe";
    ASSERT_TRUE(client.isRunning()) << "the delivery ended before the listener was held";
  }

  // Resets the pass's connection, so that the sender fails; returns a moment
  // before the reset.
  Clock::time_point failTheDelivery() {
    const auto failed = Clock::now();
    pass_->reset();
    return failed;
  }

  const Server server_{harness::defaultBacklog, smallWindow};
  harness::Listening listening_;
  std::optional<harness::Connection> pass_;
};

// The line stays held, so the report can only go out once the console's
// wait is over, however late Client sees the reset; and it still goes out,
// and Client ends, within the last words' time.
TEST_F(HeldLineFatalReportTest, WaitsForTheHeldLineUpToItsLimitAndThenEndsClientInTime) {
  ASSERT_NO_FATAL_FAILURE(startAndHoldTheListener({.stdoutPipeCapacity = smallPipe}));
  ChildProcess& client = *listening_.client;
  const auto failed = failTheDelivery();

  ASSERT_TRUE(client.waitForErrorText("Nejde zapsat do socketu :(", 1, 10s))
      << "the failure was held back";
  const auto reported = Clock::now();
  ASSERT_TRUE(client.waitUntil([&] { return !client.isRunning(); }, 10s)) << "Client went on";
  const auto ended = Clock::now();
  EXPECT_GE(reported - failed, consoleWaitLimit) << "the report did not wait for the held line";
  EXPECT_LT(ended - failed, lastWordsLimit + schedulingSlack) << "Client ended late";
  EXPECT_EQ(client.errorOutput(), resetReport() + "\n");
  EXPECT_EQ(harness::endingOf(client.waitForExit(0ms)), "exit 1");
}

// Both streams in one pipe, released while the report waits for the held
// line: the line comes whole, and the report after it on a line of its own.
TEST_F(HeldLineFatalReportTest, OnAMergedPipeComesAfterTheHeldLineOnceItEnds) {
  ASSERT_NO_FATAL_FAILURE(
      startAndHoldTheListener({.stdoutPipeCapacity = smallPipe, .stderrIntoStdout = true}));
  ChildProcess& client = *listening_.client;
  const auto failed = failTheDelivery();

  ASSERT_TRUE(client.waitUntil(
      [&] { return !client.isRunning() || sendingThreadWaitsForTheConsole(client); }, 10s));
  ASSERT_TRUE(client.isRunning()) << "the report did not wait for the held line";
  const auto released = Clock::now();
  client.holdStandardOutput(false);
  EXPECT_EQ(harness::endingOf(client.waitForExit()), "exit 1");
  // Past the console's wait the report would cut the line: this run could
  // not tell.
  ASSERT_LT(released - failed, consoleWaitLimit) << "the pipe was released too late";

  const auto& lines = client.lines();
  ASSERT_EQ(std::count(lines.begin(), lines.end(), resetReport()), 1) << "no report of its own";
  ASSERT_EQ(lines.back(), resetReport()) << "a line followed the report";
  const auto isPeers = [](const std::string& line) {
    for (int peer = 0; peer < mostHoldingPeers; ++peer) {
      if (line == "Precteno: " + peerText(peer)) {
        return true;
      }
    }
    return false;
  };
  // The line before the report, past the empty line that follows a peer's.
  const auto held = std::find_if(lines.rbegin() + 1, lines.rend(),
                                 [](const std::string& line) { return !line.empty(); });
  ASSERT_NE(held, lines.rend());
  EXPECT_TRUE(isPeers(*held)) << "the held line is not whole: " << held->substr(0, 40);
  for (const auto& line : lines) {
    const bool isOwn = line.empty() || line.starts_with("Posloucham: ") ||
                       line == "Posilam: " + harness::expectedMessage(0, server_.port()) ||
                       line == resetReport();
    EXPECT_TRUE(isPeers(line) || isOwn) << "a line mixed with another: " << line.substr(0, 40);
  }
}

}  // namespace
