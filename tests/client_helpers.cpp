#include "client_helpers.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "process_sockets.h"

namespace harness {

namespace {

// How Client's summary of drops it did not report singly begins and ends.
constexpr std::string_view dropSummaryStart = "Chyba pri cteni :( jeste u ";
constexpr std::string_view dropSummaryEnd = " spojeni";

}  // namespace

std::string failureLine(std::string_view message, int errnum) {
  return std::string(message) + ": " + errorText(errnum) + "\n";
}

// These draw as Client does, with the C library's generator; tests that use
// them draw on one thread.
unsigned char expectedFill(int serverPort) {
  std::srand(static_cast<unsigned>(serverPort));  // NOLINT(concurrency-mt-unsafe)
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return static_cast<unsigned char>(std::rand() % 96 + 33);
}

int expectedWait(int serverPort) {
  std::srand(static_cast<unsigned>(serverPort));  // NOLINT(concurrency-mt-unsafe)
  std::rand();                  // NOLINT(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return std::rand() % 10 + 2;  // NOLINT(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
}

std::string expectedMessage(int clientPort, int serverPort) {
  return std::to_string(clientPort) + "#" +
         std::string(16000, static_cast<char>(expectedFill(serverPort)));
}

namespace {

// The first of up to `attempts` candidates that make gives whose port has
// what Client derives from it as wanted.
template <typename Make, typename PortOf>
auto firstWhosePort(const std::function<bool(int port)>& isWanted, int attempts,
                    const std::string& wanted, Make make, PortOf portOf) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto candidate = make();
    if (isWanted(portOf(candidate))) {
      return candidate;
    }
  }
  throw std::runtime_error("no free port gives the wanted " + wanted);
}

// For a server port: whether Client waits `wait` seconds between passes.
// One port in ten gives any one wait; a few hundred tries cannot all miss.
std::function<bool(int port)> waitIs(int wait) {
  return [wait](int port) { return expectedWait(port) == wait; };
}

}  // namespace

int freePortWithWait(int wait) {
  // Below the range the system takes ports 0 and outgoing connections from,
  // so that no other process is handed it meanwhile, and tried in turn from
  // a random one: the system's own choice narrows to a few ports once
  // thousands of closed connections wait out TIME_WAIT in that range.
  const int first = 1024;
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  const int end = ephemeral > first ? ephemeral : 65536;
  const int count = end - first;
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
  for (int step = 0; step < count; ++step) {
    const int port = first + (start + step) % count;
    if (expectedWait(port) != wait) {
      continue;
    }
    if (isFree(port)) {
      return port;
    }
  }
  throw std::runtime_error("no free port gives the wanted wait");
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a wait in seconds and a size in bytes
Server Server::withWait(int wait, int receiveBufferBytes) {
  return firstWhosePort(
      waitIs(wait), 500, "wait", [=] { return Server(defaultBacklog, receiveBufferBytes); },
      [](const Server& server) { return server.port(); });
}

Server Server::withFill(unsigned char fill) {
  // One port in 96 gives any one fill byte; 3000 tries all miss once in 10^13.
  return firstWhosePort([fill](int port) { return expectedFill(port) == fill; }, 3000, "fill byte",
                        [] { return Server(); },
                        [](const Server& server) { return server.port(); });
}

Listening startOnFreePort(const std::function<std::vector<std::string>(int port)>& makeArguments,
                          std::string_view readyPrefix, const StartOptions& options,
                          const std::function<int()>& pickPort) {
  std::string said;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = pickPort();
    auto child = std::make_unique<ChildProcess>(makeArguments(port), options);
    if (auto line = child->waitForLineStartingWith(readyPrefix)) {
      return Listening{std::move(child), port, *line};
    }
    // A program that lost its port has ended, its output with it; one still
    // running without the line is not a lost port but a fault.
    if (!child->waitForExit(milliseconds{0})) {
      throw std::runtime_error("no line '" + std::string(readyPrefix) + "' in time");
    }
    said += child->errorOutput();
  }
  throw std::runtime_error("every free port was taken before the program could bind it: " + said);
}

Listening startListening(const std::function<std::vector<std::string>(int port)>& makeArguments,
                         const StartOptions& options) {
  return startOnFreePort(makeArguments, "Posloucham: ", options);
}

Listening startOnPortZero(int serverPort, const StartOptions& options) {
  auto client = std::make_unique<ChildProcess>(
      std::vector<std::string>{"0", "127.0.0.1", std::to_string(serverPort)}, options);
  auto line = client->waitForLineStartingWith("Posloucham: ");
  if (!line) {
    throw std::runtime_error("Client did not listen: " + client->errorOutput());
  }
  // The line comes once the socket listens, so the system's table has it.
  const auto ports = listeningPorts(client->pid());
  if (ports.size() != 1) {
    throw std::runtime_error("Client does not listen on exactly one port");
  }
  return Listening{std::move(client), ports[0], *line};
}

int descriptorCountBetweenPasses(ChildProcess& client) {
  for (int pass = 0; pass < 5; ++pass) {
    if (!client.waitForLineStartingWith("Cekam ")) {
      throw std::runtime_error("no Cekam line in time");
    }
    const auto census = descriptorCensus(client.pid());
    if (census.outgoingSockets == 0) {
      return census.open;
    }
  }
  throw std::runtime_error("the send loop held a socket at every count");
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): what was said, and which line to look for
DropReportCount countDropReports(std::string_view errorOutput, std::string_view reportLine) {
  DropReportCount count;
  std::istringstream lines{std::string(errorOutput)};
  for (std::string line; std::getline(lines, line);) {
    if (line == reportLine) {
      ++count.reportLines;
    } else if (line.starts_with(dropSummaryStart) && line.ends_with(dropSummaryEnd) &&
               line.size() > dropSummaryStart.size() + dropSummaryEnd.size()) {
      const std::string number = line.substr(
          dropSummaryStart.size(), line.size() - dropSummaryStart.size() - dropSummaryEnd.size());
      if (number.find_first_not_of("0123456789") != std::string::npos) {
        ++count.otherLines;
        continue;
      }
      ++count.summaryLines;
      count.summed += std::stol(number);
    } else {
      ++count.otherLines;
    }
  }
  return count;
}

std::string dropSummaryLine(long count) {
  return std::string(dropSummaryStart) + std::to_string(count) + std::string(dropSummaryEnd) + "\n";
}

}  // namespace harness
