// SPDX-License-Identifier: MIT
// Client's listener and send pass against a minimal serial baseline, side by
// side in one run on loopback. Prints each figure for both and their ratio.
// Given an earlier build of Client, it measures that one in the same run
// too, and adds the figures under floods of silent connections, inside a
// network of its own, for both. These are figures, not a test: nothing here
// fails on a timing.
//
//   listener_bench [earlier Client]
//   listener_bench send | notice | line <earlier Client>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "delivery.h"
#include "harness.h"
#include "message.h"
#include "namespaces.h"

namespace {

using harness::ChildProcess;
using harness::Clock;
using harness::milliseconds;
using namespace std::chrono_literals;

constexpr int sequentialPeers = 5000;
constexpr int concurrentSenders = 4;
constexpr int peersPerSender = 1500;
constexpr int latencySamples = 2000;
constexpr int sendPasses = 4000;
// A pass to a server that acknowledges late takes tens of milliseconds.
constexpr int latePasses = 40;
// The segment size of a path over Ethernet, as a server there announces it.
constexpr int ethernetSegment = 1448;
// The send passes come from 127.0.0.40 and the next few addresses.
constexpr int firstPassSource = 40;
constexpr int passSources = 8;
constexpr int rounds = 5;
constexpr int floodSilentPeers = 20;
constexpr int floodSamples = 200;
// A listener that has not printed a talker by then is held by the silent
// peers: the figure says so, and the round goes on without more samples.
constexpr auto floodBound = 2s;
// Late talkers under a sustained silent flood: the flood first runs long
// enough for every silent peer to reach its 5 s, then the talkers connect
// one every talkerSpacing and each sends lateTalkerSilence after its
// connect; a talker counts as printed when its line comes within
// lateTalkerBound of its text.
constexpr int lateTalkers = 32;
constexpr auto floodWarmUp = 5500ms;
constexpr auto talkerSpacing = 50ms;
constexpr auto lateTalkerSilence = 1s;
constexpr auto lateTalkerBound = 2s;
constexpr auto lateTalkerFlood = floodWarmUp + lateTalkers * talkerSpacing + lateTalkerSilence + 1s;
// Long enough after the flood for the last of its peers to be dropped.
constexpr auto floodAftermath = 5500ms;
// The flood that CPU per silent connection is measured under, apart from
// the talkers.
constexpr int cpuFloodPerSecond = 3000;
constexpr auto cpuFloodLength = 4s;

struct Figures {
  double sequentialRate = 0;
  double concurrentRate = 0;
  double latencyMedianUs = 0;
  double latencyP99Us = 0;
  long peakResidentKiB = 0;
  long threads = 0;
  int descriptorsBefore = 0;
  int descriptorsAfter = 0;
  // A talker's latency, connect to line, with silent peers open; 0 when a
  // talker was not printed within floodBound.
  double floodMedianUs = 0;
  double floodP99Us = 0;
  int floodSilentOpen = 0;
};

// One of the two listeners: how to start it on a port.
struct Target {
  const char* name;
  std::function<std::vector<std::string>(int port)> arguments;
  std::string executable;
};

// Connects until the listener answers; only the bench waits like this, to
// find out when a process whose output goes to a file is ready.
void waitUntilListening(int port) {
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    if (harness::connectTo(port)) {
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::fprintf(stderr, "bench: nothing listens on %d\n", port);  // NOLINT(cert-err33-c)
  std::exit(1);                                                  // NOLINT(concurrency-mt-unsafe)
}

// A connection to who at 127.0.0.1:port from source; the bench stops when
// it is refused, since no figure can be had then.
harness::Connection connectOrStop(const char* who, int port, const char* source) {
  auto connection = harness::connectTo(port, source);
  if (!connection) {
    std::fprintf(stderr, "bench: %s refused a connection\n", who);  // NOLINT(cert-err33-c)
    std::exit(1);                                                   // NOLINT(concurrency-mt-unsafe)
  }
  return std::move(*connection);
}

double seconds(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

double percentile(std::vector<double> samples, int percent) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * static_cast<std::size_t>(percent) / 100];
}

milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), 0ms);
}

// Talkers' latency from connect to line while silent peers are open. Every
// connect and wait is bounded by floodBound, so a listener that a silent
// peer holds ends the figure instead of the bench.
void measureFlood(ChildProcess& process, int port, Figures& figures) {
  std::vector<harness::Connection> silent;
  for (int peer = 0; peer < floodSilentPeers; ++peer) {
    silent.push_back(harness::startConnecting(port, "127.0.0.21"));
    if (!silent.back().waitConnected(floodBound)) {
      break;  // the rest would wait in the same full backlog
    }
    ++figures.floodSilentOpen;
  }
  std::vector<double> latencies;
  latencies.reserve(floodSamples);
  for (int sample = 0; sample < floodSamples; ++sample) {
    const std::string line = "Precteno: flood " + std::to_string(sample);
    const auto start = Clock::now();
    const auto deadline = start + floodBound;
    const auto talker = harness::startConnecting(port, "127.0.0.22");
    if (!talker.waitConnected(left(deadline)) || !talker.sendAll(line.substr(10)) ||
        !process.waitForLine([&](const std::string& printed) { return printed == line; },
                             left(deadline))) {
      return;
    }
    latencies.push_back(seconds(Clock::now() - start) * 1e6);
    talker.seesEndOfStream(left(deadline));
  }
  figures.floodMedianUs = percentile(latencies, 50);
  figures.floodP99Us = percentile(latencies, 99);
}

// Paced peers from several loopback addresses, each waiting for its close.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to, how many senders, how many each
double rate(int port, int senders, int peersEach) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(senders));
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([port, sender, peersEach] {
      const std::string source = "127.0.0." + std::to_string(10 + sender);
      for (int peer = 0; peer < peersEach; ++peer) {
        harness::sendAsPacedPeer(port, "peer " + std::to_string(peer), source.c_str());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return senders * peersEach / seconds(Clock::now() - start);
}

Figures measure(const Target& target, const std::string& scratch) {
  Figures figures;
  {
    // Throughput and memory, with standard output going to a file.
    const int port = harness::freePort();
    ChildProcess process(target.arguments(port),
                         {.stdoutPath = scratch, .executable = target.executable});
    waitUntilListening(port);
    figures.descriptorsBefore = harness::openDescriptorCount(process.pid());
    figures.sequentialRate = rate(port, 1, sequentialPeers);
    figures.concurrentRate = rate(port, concurrentSenders, peersPerSender);
    figures.peakResidentKiB = harness::peakResidentKiB(process.pid());
    figures.threads = harness::threadCount(process.pid());
    figures.descriptorsAfter = harness::openDescriptorCount(process.pid());
  }
  {
    // Latency from a peer's write to its line on standard output, a pipe.
    const int port = harness::freePort();
    ChildProcess process(target.arguments(port), {.executable = target.executable});
    process.waitForLineStartingWith("Posloucham: ");
    std::vector<double> latencies;
    latencies.reserve(latencySamples);
    for (int sample = 0; sample < latencySamples; ++sample) {
      const std::string text = "latency " + std::to_string(sample);
      const auto connection = connectOrStop("Client", port, "127.0.0.20");
      const auto start = Clock::now();
      connection.sendAll(text);
      process.waitForLine([&](const std::string& line) { return line == "Precteno: " + text; });
      latencies.push_back(seconds(Clock::now() - start) * 1e6);
      connection.seesEndOfStream();
    }
    figures.latencyMedianUs = percentile(latencies, 50);
    figures.latencyP99Us = percentile(latencies, 99);
  }
  {
    const int port = harness::freePort();
    ChildProcess process(target.arguments(port), {.executable = target.executable});
    process.waitForLineStartingWith("Posloucham: ");
    measureFlood(process, port, figures);
  }
  return figures;
}

// Processor time of every thread of process pid so far, from the
// scheduler's own account in nanoseconds: ticks are too coarse for a few
// microseconds a connection.
double cpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) {
    return 0;
  }
  double total = 0;
  // One thread reads the DIR.
  while (const dirent* entry = readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    double nanoseconds = 0;
    stat >> nanoseconds;
    total += nanoseconds / 1e9;
  }
  closedir(directory);
  return total;
}

// Reads the process's output until deadline, so that it never waits on a
// full pipe meanwhile.
void pumpUntil(ChildProcess& process, Clock::time_point deadline) {
  process.waitUntil([&] { return Clock::now() >= deadline; }, left(deadline) + 1s);
}

struct FloodFigures {
  int printed = 0;
  int talkers = 0;
  // Processor time of Client per silent connection it took in, its drop
  // included; and how many it took in, of how many the flood opened.
  double cpuPerSilentUs = 0;
  long silentTaken = 0;
  int silentOpened = 0;
};

// The silent connections the process has dropped so far, as its reports
// and their summaries count them.
long silentDropped(const ChildProcess& process) {
  const std::string report = harness::failureLine("Chyba pri cteni :(", EAGAIN);
  return harness::countDropReports(process.errorOutput(), report.substr(0, report.size() - 1))
      .dropped();
}

// Fills in the CPU figures for a flood whose connections have all been
// dropped by now.
void countSilentCost(const ChildProcess& process, const harness::SilentFlood& flood,
                     double cpuBefore, FloodFigures& figures) {
  figures.silentTaken = silentDropped(process);
  figures.silentOpened = flood.opened();
  if (figures.silentTaken > 0) {
    figures.cpuPerSilentUs =
        (cpuSeconds(process.pid()) - cpuBefore) / static_cast<double>(figures.silentTaken) * 1e6;
  }
}

// Starts target on a free port and waits until it listens.
std::unique_ptr<ChildProcess> startTarget(const Target& target, int& port) {
  port = harness::freePort();
  auto process = std::make_unique<ChildProcess>(
      target.arguments(port), harness::StartOptions{.executable = target.executable});
  process->waitForLineStartingWith("Posloucham: ");
  return process;
}

// Talkers whose text comes 1 s after their connect, under perSecond silent
// connections a second: how many are printed, and what each silent
// connection costs Client.
FloodFigures measureLateTalkers(const Target& target, int perSecond) {
  int port = 0;
  auto process = startTarget(target, port);
  const double cpuBefore = cpuSeconds(process->pid());
  FloodFigures figures;
  {
    harness::SilentFlood flood(port, perSecond, lateTalkerFlood);
    std::vector<harness::Connection> talkers;
    std::vector<Clock::time_point> connected;
    for (int talker = 0; talker < lateTalkers; ++talker) {
      pumpUntil(*process, flood.start() + floodWarmUp + talker * talkerSpacing);
      talkers.push_back(harness::startConnecting(port, "127.0.0.2"));
      connected.push_back(Clock::now());
    }
    std::vector<std::string> lines;
    for (int talker = 0; talker < lateTalkers; ++talker) {
      pumpUntil(*process, connected[static_cast<std::size_t>(talker)] + lateTalkerSilence);
      const std::string text = "late talker " + std::to_string(talker);
      // A talker whose handshake the full backlog of 5 delayed sends once
      // it is connected, if it soon is.
      const auto& connection = talkers[static_cast<std::size_t>(talker)];
      if (connection.waitConnected(talkerSpacing) && connection.sendAll(text)) {
        lines.push_back("Precteno: " + text);
      }
    }
    const auto deadline = Clock::now() + lateTalkerBound;
    process->waitUntil(
        [&] {
          const auto& printed = process->lines();
          return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return std::find(printed.begin(), printed.end(), line) != printed.end();
          });
        },
        left(deadline));
    const auto& printed = process->lines();
    figures.talkers = lateTalkers;
    figures.printed =
        static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
          return std::find(printed.begin(), printed.end(), line) != printed.end();
        }));
    if (const std::string why = flood.waitUntilOpened(); !why.empty()) {
      std::fprintf(stderr, "bench: %s\n", why.c_str());  // NOLINT(cert-err33-c)
    }
    pumpUntil(*process, flood.start() + lateTalkerFlood + floodAftermath);
    countSilentCost(*process, flood, cpuBefore, figures);
  }
  return figures;
}

// What each silent connection of a fast flood costs Client, its drop
// included, in microseconds of processor time.
FloodFigures cpuPerSilentConnection(const Target& target) {
  int port = 0;
  auto process = startTarget(target, port);
  const double cpuBefore = cpuSeconds(process->pid());
  harness::SilentFlood flood(port, cpuFloodPerSecond, cpuFloodLength);
  // Client's reports are read meanwhile: one that waited on a full pipe
  // would take in fewer connections, not spend less on each.
  pumpUntil(*process, flood.start() + cpuFloodLength);
  if (const std::string why = flood.waitUntilOpened(); !why.empty()) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());  // NOLINT(cert-err33-c)
  }
  pumpUntil(*process, flood.start() + cpuFloodLength + floodAftermath);
  FloodFigures figures;
  countSilentCost(*process, flood, cpuBefore, figures);
  return figures;
}

// A figure of a record, named as a pointer to its member.
template <typename Record, typename Field>
using FigureOf = Field Record::*;

template <typename Record, typename Field>
Field median(std::vector<Record> rounds, FigureOf<Record, Field> field) {
  std::sort(rounds.begin(), rounds.end(),
            [field](const Record& a, const Record& b) { return a.*field < b.*field; });
  return rounds[rounds.size() / 2].*field;
}

Figures medianOf(const std::vector<Figures>& rounds) {
  Figures result;
  result.sequentialRate = median(rounds, &Figures::sequentialRate);
  result.concurrentRate = median(rounds, &Figures::concurrentRate);
  result.latencyMedianUs = median(rounds, &Figures::latencyMedianUs);
  result.latencyP99Us = median(rounds, &Figures::latencyP99Us);
  result.peakResidentKiB = median(rounds, &Figures::peakResidentKiB);
  result.threads = median(rounds, &Figures::threads);
  result.descriptorsBefore = median(rounds, &Figures::descriptorsBefore);
  result.descriptorsAfter = median(rounds, &Figures::descriptorsAfter);
  result.floodMedianUs = median(rounds, &Figures::floodMedianUs);
  result.floodP99Us = median(rounds, &Figures::floodP99Us);
  result.floodSilentOpen = median(rounds, &Figures::floodSilentOpen);
  return result;
}

double threadCpuSeconds() {
  timespec now{};
  // The calling thread's own clock: no failure to report.
  static_cast<void>(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now));
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One pass's connection, and the time the pass's own work took on it.
using SendPass = std::function<void(harness::Connection&)>;

// A server for send passes, which reads each pass's connection to its end
// and says when it has. A prompt one reads as the message comes; a late one
// only once the pass has ended, as a busy server does, so that its system
// acknowledges the end of a message that came in many segments with its
// delayed-ACK timer. segmentBytes as for harness::Server.
class PassServer {
 public:
  PassServer(int segmentBytes, bool readsAtOnce)
      : server_(harness::defaultBacklog, 0, segmentBytes),
        readsAtOnce_(readsAtOnce),
        reader_([this] {
          while (!stop_) {
            if (auto connection = server_.accept(100ms)) {
              if (!readsAtOnce_) {
                passEnded_.acquire();
              }
              connection->readToEnd();
              served_.release();
            }
          }
        }) {}
  PassServer(const PassServer&) = delete;
  PassServer& operator=(const PassServer&) = delete;
  ~PassServer() {
    stop_ = true;
    reader_.join();
  }

  int port() const { return server_.port(); }
  // After each pass: waits until the server has read it to its end.
  void waitServed() {
    if (!readsAtOnce_) {
      passEnded_.release();
    }
    served_.acquire();
  }

 private:
  harness::Server server_;
  bool readsAtOnce_;
  std::counting_semaphore<> passEnded_{0};
  std::counting_semaphore<> served_{0};
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

// What one round of passes cost: this thread's CPU time per pass, and the
// median of each pass's time on the clock, both in microseconds.
struct PassCost {
  double cpuUs = 0;
  double wallUs = 0;
};

// One round of passes, each from building the message to closing the
// connection (the connect is left out), the next one once the server has
// read the last to its end. Passes come from several loopback addresses, so
// that the closed connections waiting out TIME_WAIT cannot use up the ports.
PassCost sendPassCost(PassServer& server, int passes, const SendPass& pass) {
  double cpu = 0;
  std::vector<double> wall;
  wall.reserve(static_cast<std::size_t>(passes));
  for (int index = 0; index < passes; ++index) {
    const std::string source = "127.0.0." + std::to_string(firstPassSource + index % passSources);
    auto connection = connectOrStop("the pass server", server.port(), source.c_str());
    const double start = threadCpuSeconds();
    const auto started = Clock::now();
    pass(connection);
    wall.push_back(seconds(Clock::now() - started) * 1e6);
    cpu += threadCpuSeconds() - start;
    server.waitServed();
  }
  return {cpu / passes * 1e6, percentile(wall, 50)};
}

// One write of the plain pass, all of it at once as a blocking descriptor
// takes it; a pass that cannot write has nothing to measure.
void writeWholeOrExit(int fd, const char* bytes, std::size_t length, const char* what) {
  const ssize_t written = write(fd, bytes, length);
  if (written == static_cast<ssize_t>(length)) {
    return;
  }
  const std::string why = written < 0 ? harness::errorText(errno) : "cut short";
  // NOLINTNEXTLINE(cert-err33-c): the report of the failure itself
  std::fprintf(stderr, "bench: the plain pass's write of %s failed: %s\n", what, why.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

// The median of each cost over rounds.
PassCost medianCost(std::vector<PassCost> rounds) {
  PassCost result;
  std::sort(rounds.begin(), rounds.end(),
            [](const PassCost& a, const PassCost& b) { return a.cpuUs < b.cpuUs; });
  result.cpuUs = rounds[rounds.size() / 2].cpuUs;
  std::sort(rounds.begin(), rounds.end(),
            [](const PassCost& a, const PassCost& b) { return a.wallUs < b.wallUs; });
  result.wallUs = rounds[rounds.size() / 2].wallUs;
  return result;
}

struct SendPassFigures {
  PassCost client;
  PassCost plain;
  // Against a server whose system acknowledges late: a path with Ethernet's
  // segment size, where the message comes in many segments and the server's
  // system acknowledges the end of it with its delayed-ACK timer. On
  // loopback the end goes in a segment of its own, as the acknowledgements
  // of the first segments come back before the shutdown.
  PassCost clientLate;
  PassCost plainLate;
};

// Client's send pass (build the message, echo it through the console line,
// deliver it and close) against a plain build, two writes of the same bytes
// and a close; the median of alternating rounds of each. The echo goes to
// /dev/null.
SendPassFigures sendPassFigures() {
  PassServer prompt(0, true);
  PassServer late(ethernetSegment, false);
  const int savedStdout = dup(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devNull, STDOUT_FILENO);

  std::array<char, 32768> buffer{};
  const SendPass client = [&buffer](harness::Connection& connection) {
    const std::size_t length = buildClientMessage(1234, 'd', buffer);
    const std::string_view message(buffer.data(), length);
    printLine("Posilam: ", message);
    limitStalls(connection.fd(), deliveryStallLimit);
    deliverAll(connection.fd(), message, deliveryTotalLimit);
    buffer.fill('\0');
    connection.closeNow();
  };
  const SendPass plain = [&buffer](harness::Connection& connection) {
    std::memcpy(buffer.data(), "Posilam: 1234#", 14);
    std::memset(buffer.data() + 14, 'd', fillLength);
    buffer[14 + fillLength] = '\n';
    writeWholeOrExit(STDOUT_FILENO, buffer.data(), 15 + fillLength, "the echo");
    writeWholeOrExit(connection.fd(), buffer.data() + 9, 5 + fillLength, "the message");
    connection.closeNow();
  };
  std::vector<PassCost> clientRounds;
  std::vector<PassCost> plainRounds;
  std::vector<PassCost> clientLateRounds;
  std::vector<PassCost> plainLateRounds;
  // Each goes first in every other round, so that neither gains from its place.
  for (int round = 0; round < rounds; ++round) {
    const auto clientRound = [&] {
      clientRounds.push_back(sendPassCost(prompt, sendPasses, client));
      clientLateRounds.push_back(sendPassCost(late, latePasses, client));
    };
    const auto plainRound = [&] {
      plainRounds.push_back(sendPassCost(prompt, sendPasses, plain));
      plainLateRounds.push_back(sendPassCost(late, latePasses, plain));
    };
    if (round % 2 == 0) {
      clientRound();
      plainRound();
    } else {
      plainRound();
      clientRound();
    }
  }

  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(devNull);
  return {medianCost(clientRounds), medianCost(plainRounds), medianCost(clientLateRounds),
          medianCost(plainLateRounds)};
}

void row(const char* figure, double client, double baseline, const char* unit) {
  // NOLINTNEXTLINE(cert-err33-c): the report itself
  std::printf("%-36s %12.1f %12.1f %8.2fx  %s\n", figure, client, baseline,
              baseline != 0 ? client / baseline : 0.0, unit);
}

// A latency as the report shows it; 0 stands for a talker not printed
// within floodBound.
std::string latencyText(double microseconds) {
  if (microseconds == 0) {
    return "timed out";
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", microseconds);  // NOLINT(cert-err33-c)
  return text.data();
}

void floodRow(const char* figure, double client, double baseline) {
  if (client != 0 && baseline != 0) {
    row(figure, client, baseline, "us");
    return;
  }
  // NOLINTNEXTLINE(cert-err33-c): the report itself
  std::printf("%-36s %12s %12s %9s  us, timed out: no line within %lld ms\n", figure,
              latencyText(client).c_str(), latencyText(baseline).c_str(), "-",
              static_cast<long long>(milliseconds(floodBound).count()));
}

// The listener's figures of Client against other's, under otherName.
void listenerTable(const char* otherName, const Figures& ofClient, const Figures& other) {
  // NOLINTNEXTLINE(cert-err33-c): the report itself
  std::printf("%-36s %12s %12s %9s\n", "figure", "Client", otherName, "ratio");
  row("connections/s, sequential peers", ofClient.sequentialRate, other.sequentialRate, "");
  row("connections/s, 4 concurrent peers", ofClient.concurrentRate, other.concurrentRate, "");
  row("latency write to line, median", ofClient.latencyMedianUs, other.latencyMedianUs, "us");
  row("latency write to line, 99th pct", ofClient.latencyP99Us, other.latencyP99Us, "us");
  row("peak resident memory, 11,000 conns", static_cast<double>(ofClient.peakResidentKiB),
      static_cast<double>(other.peakResidentKiB), "KiB");
  row("threads", static_cast<double>(ofClient.threads), static_cast<double>(other.threads), "");
  row("descriptors before", ofClient.descriptorsBefore, other.descriptorsBefore, "");
  row("descriptors after", ofClient.descriptorsAfter, other.descriptorsAfter, "");
  row("silent peers open in the flood", ofClient.floodSilentOpen, other.floodSilentOpen, "");
  floodRow("latency with 20 silent open, median", ofClient.floodMedianUs, other.floodMedianUs);
  floodRow("latency with 20 silent open, 99th", ofClient.floodP99Us, other.floodP99Us);
}

// CPU per silent connection under perSecond, with how many were taken in.
void cpuRow(int perSecond, const FloodFigures& now, const FloodFigures& before) {
  const std::string cpu = std::to_string(perSecond) + "/s: CPU per silent connection";
  // NOLINTNEXTLINE(cert-err33-c): the report itself
  std::printf("%-48s %12.1f %12.1f  us (taken in: %ld of %d, %ld of %d)\n", cpu.c_str(),
              now.cpuPerSilentUs, before.cpuPerSilentUs, now.silentTaken, now.silentOpened,
              before.silentTaken, before.silentOpened);
}

// Late talkers and CPU per silent connection under floods, for Client and
// the earlier build, side by side.
void floodTable(const Target& client, const Target& earlier) {
  // NOLINTNEXTLINE(cert-err33-c): the report itself
  std::printf("\n%-48s %12s %12s\n", "under a flood of silent connections", "Client", "earlier");
  for (const int perSecond : {100, 1000}) {
    const FloodFigures now = measureLateTalkers(client, perSecond);
    const FloodFigures before = measureLateTalkers(earlier, perSecond);
    const std::string printed = std::to_string(perSecond) + "/s: talkers printed, text 1 s late";
    // NOLINTNEXTLINE(cert-err33-c): the report itself
    std::printf("%-48s %9d/%-2d %9d/%-2d\n", printed.c_str(), now.printed, now.talkers,
                before.printed, before.talkers);
    cpuRow(perSecond, now, before);
  }
  cpuRow(cpuFloodPerSecond, cpuPerSilentConnection(client), cpuPerSilentConnection(earlier));
}

// The send pass's rows only, for `listener_bench send`.
void printSendPassRows(const SendPassFigures& pass) {
  row("CPU per send pass (vs plain writes)", pass.client.cpuUs, pass.plain.cpuUs, "us");
  row("send pass time, prompt server", pass.client.wallUs, pass.plain.wallUs, "us, median");
  row("send pass time, server acking late", pass.clientLate.wallUs, pass.plainLate.wallUs,
      "us, median");
  row("CPU per send pass, server acking late", pass.clientLate.cpuUs, pass.plainLate.cpuUs, "us");
}

// --- How soon an acknowledgement brings a delivery back -----------------------

constexpr int noticeSamples = 50;
// As a new connection on a real network takes it: less than one message.
constexpr int smallWindow = 2048;

// A server whose system acknowledges the end of a message in one of the
// ways that can bring a delivery back.
struct NoticeServer {
  const char* name;
  int receiveBuffer;
  int segmentBytes;
  // Reads the message as it comes, 1 KB at a time, else only once the
  // delivery is over.
  bool readsAsItComes;
  // Ends its own stream first, so that nothing is left to read from it.
  bool endsItsStreamFirst;
};

// Milliseconds since fd last received an acknowledgement, to the system's
// clock tick; -1 when the system cannot say.
double millisecondsSinceLastAcknowledgement(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0) {
    return -1;
  }
  return info.tcpi_last_ack_recv;
}

// How long after its last acknowledgement each of noticeSamples deliveries
// to kind came back, as the system's clock counts it: the median and the
// largest, in milliseconds.
std::pair<double, double> noticeLateness(const NoticeServer& kind) {
  std::array<char, 32768> buffer{};
  const std::string_view message(buffer.data(), buildClientMessage(1234, 'd', buffer));
  std::vector<double> late;
  for (int sample = 0; sample < noticeSamples; ++sample) {
    const harness::Server server(harness::defaultBacklog, kind.receiveBuffer, kind.segmentBytes);
    auto client = connectOrStop("the notice server", server.port(), nullptr);
    auto accepted = server.accept();
    if (!accepted) {
      std::fprintf(stderr, "bench: no connection to accept\n");  // NOLINT(cert-err33-c)
      std::exit(1);                                              // NOLINT(concurrency-mt-unsafe)
    }
    if (kind.endsItsStreamFirst) {
      accepted->shutdownWrite();
    }
    std::thread reading;
    if (kind.readsAsItComes) {
      reading = std::thread([&accepted] { accepted->readToEndSlowly(1024, 1ms); });
    }
    limitStalls(client.fd(), deliveryStallLimit);
    const bool delivered = deliverAll(client.fd(), message, deliveryTotalLimit);
    late.push_back(delivered ? millisecondsSinceLastAcknowledgement(client.fd()) : -1);
    if (reading.joinable()) {
      reading.join();
    }
  }
  std::sort(late.begin(), late.end());
  return {late[late.size() / 2], late.back()};
}

// The figures of `listener_bench notice`: -1 stands for a delivery that
// failed.
void noticeTable() {
  constexpr std::array<NoticeServer, 3> kinds{{
      {"acks the end with its delayed-ACK timer", 0, ethernetSegment, false, false},
      {"reads through a small window", smallWindow, 0, true, false},
      {"ends its stream, reads through a window", smallWindow, 0, true, true},
  }};
  // NOLINTNEXTLINE(cert-err33-c): the report itself
  std::printf("%-48s %8s %8s\n", "delivery back after the last ack, server that", "median",
              "largest");
  for (const auto& kind : kinds) {
    const auto [median, largest] = noticeLateness(kind);
    // NOLINTNEXTLINE(cert-err33-c): the report itself
    std::printf("%-48s %8.0f %8.0f  ms of %d\n", kind.name, median, largest, noticeSamples);
  }
}

// --- An 8 KB line on a terminal and on a pipe --------------------------------

constexpr int lineSamples = 1000;
constexpr std::size_t longLineBytes = 8192;

// An 8 KB text of Czech words, whole characters only: on a terminal it is
// counted character by character and broken into rows.
std::string longLine() {
  constexpr std::string_view words =
      "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 \u00fap\u011bl "
      "\u010f\u00e1belsk\u00e9 \u00f3dy ";
  std::string text;
  while (text.size() + words.size() <= longLineBytes) {
    text += words;
  }
  return text + std::string(longLineBytes - text.size(), 'x');
}

// What one 8 KB line costs: the median time from a peer's write to the
// empty line after it, and the processor time Client spends on a line.
struct LineFigures {
  double medianUs = 0;
  double cpuUs = 0;
};

// The 8 KB line's figures with standard output on a terminal of 80 columns
// in a UTF-8 locale, or on a pipe.
LineFigures longLineFigures(const Target& target, bool onTerminal) {
  const std::string text = longLine();
  const int port = harness::freePort();
  ChildProcess process(target.arguments(port), {.stdoutOnTerminal = onTerminal,
                                                .terminalColumns = 80,
                                                .executable = target.executable,
                                                .environment = {"LC_ALL=C.UTF-8"}});
  process.waitForLineStartingWith("Posloucham: ");
  std::vector<double> latencies;
  latencies.reserve(lineSamples);
  const auto cpuBefore = harness::cpuTime(process.pid());
  for (int sample = 0; sample < lineSamples; ++sample) {
    const auto connection = connectOrStop("Client", port, "127.0.0.20");
    const auto start = Clock::now();
    connection.sendAll(text);
    process.waitForLineStartingWith("Precteno: ");
    process.waitForLine([](const std::string& line) { return line.empty(); });
    latencies.push_back(seconds(Clock::now() - start) * 1e6);
    connection.seesEndOfStream();
  }
  const double cpuUs =
      std::chrono::duration<double, std::micro>(harness::cpuTime(process.pid()) - cpuBefore)
          .count() /
      lineSamples;
  return {percentile(latencies, 50), cpuUs};
}

// The 8 KB line's figures for Client and an earlier build, in alternating
// rounds, each the median of its rounds.
void longLineTable(const Target& client, const Target& earlier) {
  for (const bool onTerminal : {true, false}) {
    std::vector<LineFigures> ofClient;
    std::vector<LineFigures> ofEarlier;
    // Each goes first in every other round, so that neither gains from
    // its place.
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        ofClient.push_back(longLineFigures(client, onTerminal));
        ofEarlier.push_back(longLineFigures(earlier, onTerminal));
      } else {
        ofEarlier.push_back(longLineFigures(earlier, onTerminal));
        ofClient.push_back(longLineFigures(client, onTerminal));
      }
    }
    const char* where = onTerminal ? "terminal" : "pipe";
    for (const auto& [name, figure] : {std::pair{"write to its end", &LineFigures::medianUs},
                                       std::pair{"CPU of Client", &LineFigures::cpuUs}}) {
      const double now = median(ofClient, figure);
      const double before = median(ofEarlier, figure);
      // NOLINTNEXTLINE(cert-err33-c): the report itself
      std::printf("8 KB line, %-16s %-8s %9.1f us %9.1f us %8.2fx\n", name, where, now, before,
                  now / before);
    }
  }
}

void printHeader() {
  // NOLINTNEXTLINE(cert-err33-c): the report itself
  std::printf("%-36s %12s %12s %9s\n", "figure", "Client", "baseline", "ratio");
}

}  // namespace

// With the argument "send", only the send pass is measured; with "notice",
// how soon an acknowledgement brings a delivery back; with "line" and an
// earlier Client, only the 8 KB line on a terminal and on a pipe.
int main(int argc, char* argv[]) {
  if (argc > 1 && std::string_view(argv[1]) == "notice") {
    noticeTable();
    return 0;
  }
  if (argc > 2 && std::string_view(argv[1]) == "line") {
    const auto arguments = [](int port) {
      // A server port nothing listens on would end Client: its passes go to
      // a port of this process that takes them and drops them.
      static const harness::Server server = harness::Server::withWait(11);
      return std::vector<std::string>{std::to_string(port), "127.0.0.1",
                                      std::to_string(server.port())};
    };
    // NOLINTNEXTLINE(cert-err33-c): the report itself
    std::printf("%-44s %12s %12s %9s\n", "figure", "Client", "earlier", "ratio");
    longLineTable(Target{"Client", arguments, ""}, Target{"earlier", arguments, argv[2]});
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "send") {
    const SendPassFigures pass = sendPassFigures();
    printHeader();
    printSendPassRows(pass);
    return 0;
  }
  // Floods need more ports and addresses than the machine's loopback should
  // give; the rest of the figures are the same in a network of one's own.
  const std::string noFloodNetwork = harness::enterFloodNetwork();
  // The send loop needs a server; this one takes its passes and drops them.
  const harness::Server server = harness::Server::withWait(11);
  std::atomic<bool> stop = false;
  std::thread passes([&] {
    while (!stop) {
      if (auto connection = server.accept(100ms)) {
        connection->readToEnd();
      }
    }
  });

  const std::string scratch = "/tmp/listener_bench_" + std::to_string(getpid());
  const auto clientArguments = [&server](int port) {
    return std::vector<std::string>{std::to_string(port), "127.0.0.1",
                                    std::to_string(server.port())};
  };
  const Target client{"Client", clientArguments, ""};
  const Target earlier{"earlier", clientArguments, argc > 1 ? argv[1] : ""};
  const Target baseline{"baseline",
                        [](int port) { return std::vector<std::string>{std::to_string(port)}; },
                        BASELINE_EXECUTABLE};
  // Rounds alternate between them, and each figure is the median of its
  // rounds, so that one noisy moment on the machine does not decide it.
  // Who goes first turns with each round: the first of a round measures
  // differently from the rest, so no build may keep that place.
  std::vector<Figures> clientRounds;
  std::vector<Figures> earlierRounds;
  std::vector<Figures> baselineRounds;
  std::vector<std::pair<const Target*, std::vector<Figures>*>> order{{&client, &clientRounds},
                                                                     {&baseline, &baselineRounds}};
  if (argc > 1) {
    order.insert(order.begin() + 1, {&earlier, &earlierRounds});
  }
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [target, figures] : order) {
      figures->push_back(measure(*target, scratch));
    }
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
  const Figures ofClient = medianOf(clientRounds);
  const Figures ofBaseline = medianOf(baselineRounds);
  std::remove(scratch.c_str());  // NOLINT(cert-err33-c): a scratch file
  if (argc > 1) {
    listenerTable("earlier", ofClient, medianOf(earlierRounds));
    if (noFloodNetwork.empty()) {
      floodTable(client, earlier);
    } else {
      // NOLINTNEXTLINE(cert-err33-c): the report itself
      std::printf("flood figures left out: %s\n", noFloodNetwork.c_str());
    }
    std::puts("");  // NOLINT(cert-err33-c): the report itself
  }
  // The send pass figures send standard output to /dev/null for a while;
  // what is printed so far must not go there with it.
  std::fflush(stdout);  // NOLINT(cert-err33-c): the report itself
  stop = true;
  passes.join();
  const SendPassFigures pass = sendPassFigures();

  listenerTable("baseline", ofClient, ofBaseline);
  printSendPassRows(pass);
  return 0;
}
