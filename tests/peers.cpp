#include "peers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "process_control.h"
#include "sockets.h"

namespace harness {

bool sendAsPeer(int port, std::string_view text, const char* sourceAddress) {
  const auto connection = connectTo(port, sourceAddress);
  return connection && connection->sendAll(text);
}

bool sendAsPacedPeer(int port, std::string_view text, const char* sourceAddress) {
  const auto connection = connectTo(port, sourceAddress);
  if (!connection || !connection->sendAll(text)) {
    return false;
  }
  if (text.empty()) {
    connection->shutdownWrite();
  }
  return connection->seesEndOfStream();
}

AcceptCensus acceptCensus(int port) {
  // As /proc/net/tcp writes them: addresses and ports, and states, in
  // hexadecimal.
  constexpr int listenState = 0x0a;
  constexpr int synSentState = 0x02;
  constexpr int synReceivedState = 0x03;
  constexpr int timeWaitState = 0x06;
  std::ostringstream hexPort;
  hexPort << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << port;
  const std::string listeningAddress = "00000000:" + hexPort.str();
  const std::string targetAddress = "0100007F:" + hexPort.str();
  std::ifstream table("/proc/net/tcp");
  if (!table) {
    fail("reading /proc/net/tcp");
  }
  int queued = 0;
  int handshaking = 0;
  int listenerSide = 0;
  int connecting = 0;
  int connected = 0;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "sl local remote state tx_queue:rx_queue ..."
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;
    fields >> slot >> local >> remote >> state >> queues;
    const int stateNumber = std::stoi(state, nullptr, 16);
    if (stateNumber == timeWaitState) {
      continue;  // over on one side, and perhaps gone on the other
    }
    if (local == listeningAddress && stateNumber == listenState) {
      // A listening socket's receive queue is its accept queue.
      queued += std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    } else if (local == targetAddress) {
      ++(stateNumber == synReceivedState ? handshaking : listenerSide);
    } else if (remote == targetAddress) {
      ++(stateNumber == synSentState ? connecting : connected);
    }
  }
  return AcceptCensus{.pending = queued + handshaking + connecting,
                      .accepted = listenerSide - queued,
                      .lost = std::max(connected - listenerSide - handshaking, 0)};
}

// --- SilentFlood -------------------------------------------------------------

SilentFlood::SilentFlood(int port, int perSecond, milliseconds duration) : start_(Clock::now()) {
  raiseOwnDescriptorLimit();
  fds_.reserve(static_cast<std::size_t>(perSecond) *
               static_cast<std::size_t>(duration.count() / 1000 + 1));
  thread_ = std::thread([this, port, perSecond, duration] { run(port, perSecond, duration); });
}

SilentFlood::~SilentFlood() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  for (const int fd : fds_) {
    close(fd);
  }
}

std::string SilentFlood::waitUntilOpened() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return failure_;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to, and how often
void SilentFlood::run(int port, int perSecond, milliseconds duration) {
  const sockaddr_in target = loopback(port);
  const auto total = static_cast<int>(perSecond * duration.count() / 1000);
  for (int index = 0; index < total && !stop_; ++index) {
    // The schedule is kept whatever the listener does; a late start is
    // made up at once.
    std::this_thread::sleep_until(start_ +
                                  index * std::chrono::microseconds(1'000'000 / perSecond));
    // 127.1.0.1 on, a few hundred connections from each address.
    const int host = 1 + index % 4000;
    const std::string source =
        "127.1." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback(0, source.c_str());
    sockaddr_in to = target;
    if (fd < 0 || bind(fd, asSockaddr(&from), sizeof from) < 0 ||
        (connect(fd, asSockaddr(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
      failure_ =
          "flood connection " + std::to_string(index) + " from " + source + ": " + errorText(errno);
      if (fd >= 0) {
        close(fd);
      }
      return;
    }
    fds_.push_back(fd);
    ++opened_;
  }
}

}  // namespace harness
