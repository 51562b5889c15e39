#include "listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Client.h"
#include "console.h"
#include "received.h"
#include "socketio.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer that connects and sends nothing must not hold a descriptor for ever.
constexpr std::chrono::seconds silenceLimit{5};

// Descriptors the rest of the process needs while connections wait: the
// standard three, the listening socket, the connection being accepted, the
// sender's socket and the files the resolver opens.
constexpr long descriptorsForTheRest = 16;

// How long to wait before accepting again when descriptors or memory have
// run out, so that the listener does not spin while they are short.
constexpr std::chrono::milliseconds resourceRetryPause{100};

// A connection that has sent nothing yet, and when its time is up.
struct WaitingConnection {
  int fd;
  Clock::time_point deadline;
};

// The connections that wait for their text, in accept order, which is also
// the order of their deadlines.
using WaitingConnections = std::vector<WaitingConnection>;

// What serving a connection needs besides the connection: the receive
// buffer, reused for every peer, and the form its text is shown in.
struct Reception {
  std::array<char, bufferSize> buffer{};
  TextForm form = TextForm::asSent;
};

// accept failures that belong to one pending connection, not to the socket:
// the next accept goes on with the next peer.
bool isFailureOfOneConnection(int errnum) {
  switch (errnum) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    // Linux passes these network errors of the pending connection through.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool isShortOfResources(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// The most connections that may wait at once: waitingLimit, but never so many
// that the send loop and the resolver are left without descriptors.
std::size_t waitingCapacity() {
  const long openMax = sysconf(_SC_OPEN_MAX);  // -1 when there is no limit
  const long allowed = openMax < 0 ? waitingLimit : openMax - descriptorsForTheRest;
  return static_cast<std::size_t>(std::clamp(allowed, 1L, static_cast<long>(waitingLimit)));
}

// The listening socket blocks: accept is made either when no connection
// waits, or when poll has found one pending, and a pending connection stays
// queued until it is accepted, even when its peer resets it.
int openListeningSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);  // NOLINT(android-cloexec-socket): no exec here
  if (fd < 0) {
    error("Chyba otevreni socketu");
  }
  const sockaddr_in address = ipv4Address(in_addr{.s_addr = htonl(INADDR_ANY)}, clientPort);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    error("Nejde poslouchat na portu :(");
  }
  ::listen(fd, listenBacklog);  // its result is not examined: bind has settled the port
  return fd;
}

// What serveConnection does with a connection that has sent nothing yet.
enum class WhenSilent { KeepWaiting, GiveUp };

// Makes the connection's one read without waiting for it. Its text (or end of
// stream) is printed, a failed read reported and passed over, and the
// connection closed; returns true. Returns false, with the connection left
// open, when nothing has arrived and whenSilent is KeepWaiting; with GiveUp
// the silence is reported as the failed read it is. The text is shown in
// reception's form. Its buffer is all zeros on entry and is left so: only the
// bytes a read wrote are cleared, not all 32 KB for every peer.
bool serveConnection(int connection, Reception& reception, WhenSilent whenSilent) {
  const ssize_t count = readOnce(connection, reception.buffer.data(), reception.buffer.size());
  if (count < 0 && errno == EAGAIN && whenSilent == WhenSilent::KeepWaiting) {
    return false;
  }
  if (count < 0) {
    report("Chyba pri cteni :(");
  } else {
    const auto used = static_cast<std::size_t>(count);
    printLine(receivedLine(std::string_view(reception.buffer.data(), used), reception.form));
    std::fill_n(reception.buffer.begin(), used, '\0');
  }
  closeSocket(connection);
  return true;
}

// Gives the oldest waiting connection its last chance to be read, to make
// room for another.
void dropOldest(WaitingConnections& waiting, Reception& reception) {
  serveConnection(waiting.front().fd, reception, WhenSilent::GiveUp);
  waiting.erase(waiting.begin());
}

// Waits until a connection is pending, a waiting one is readable or the
// nearest deadline passes; some connection must be waiting. polled gets one entry for the listening
// socket and then one for each waiting connection, in their order. A shortage is reported and
// waited out; any other failure ends the process.
void waitForActivity(int listening, const WaitingConnections& waiting,
                     std::vector<pollfd>& polled) {
  polled.clear();
  polled.push_back(pollfd{.fd = listening, .events = POLLIN, .revents = 0});
  for (const WaitingConnection& connection : waiting) {
    polled.push_back(pollfd{.fd = connection.fd, .events = POLLIN, .revents = 0});
  }
  if (poll(polled.data(), polled.size(), pollTimeout(waiting.front().deadline)) >= 0 ||
      errno == EINTR) {
    return;
  }
  if (!isShortOfResources(errno)) {
    error("Chyba pri prijmu :(");
  }
  report("Chyba pri prijmu :(");
  std::this_thread::sleep_for(resourceRetryPause);
}

// Serves, in accept order, the waiting connections that poll found readable
// and those whose time is up; the others go on waiting.
void serveWaiting(WaitingConnections& waiting, const std::vector<pollfd>& polled,
                  Reception& reception) {
  const auto now = Clock::now();
  std::size_t kept = 0;
  for (std::size_t index = 0; index < waiting.size(); ++index) {
    const WaitingConnection connection = waiting[index];
    const bool readable = polled[index + 1].revents != 0;
    const WhenSilent whenSilent =
        connection.deadline <= now ? WhenSilent::GiveUp : WhenSilent::KeepWaiting;
    if ((!readable && whenSilent == WhenSilent::KeepWaiting) ||
        !serveConnection(connection.fd, reception, whenSilent)) {
      waiting[kept++] = connection;
    }
  }
  waiting.resize(kept);
}

// The next pending connection, or -1 when it could not be had. Failures of
// one peer are passed over; a shortage is reported, then the oldest waiting
// connection makes room, or the listener pauses when none waits. Anything
// else ends the process.
int acceptConnection(int listening, WaitingConnections& waiting, Reception& reception) {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  // The connection does not block either: its one read is made only once
  // its text is there.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  const int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK);
  if (fd >= 0 || isFailureOfOneConnection(errno)) {
    return fd;
  }
  if (!isShortOfResources(errno)) {
    error("Chyba pri prijmu :(");
  }
  report("Chyba pri prijmu :(");
  if (waiting.empty()) {
    std::this_thread::sleep_for(resourceRetryPause);
  } else {
    dropOldest(waiting, reception);
  }
  return -1;
}

// Accepts a pending connection and serves it at once when its text is
// there; otherwise it joins the waiting ones, the oldest making room when
// they are as many as may wait.
void acceptAndServe(int listening, WaitingConnections& waiting, std::size_t capacity,
                    Reception& reception) {
  const int connection = acceptConnection(listening, waiting, reception);
  if (connection < 0) {
    return;
  }
  const auto accepted = Clock::now();
  if (serveConnection(connection, reception, WhenSilent::KeepWaiting)) {
    return;
  }
  if (waiting.size() >= capacity) {
    dropOldest(waiting, reception);
  }
  waiting.push_back(WaitingConnection{.fd = connection, .deadline = accepted + silenceLimit});
}

}  // namespace

void* listen(void* /*unused*/) {
  const int listening = openListeningSocket();
  printLine("Posloucham: " + std::to_string(clientPort));
  // On this thread's stack, and reused for every peer.
  Reception reception;
  // Asked once, not for every peer: the pipe path pays nothing.
  reception.form = standardOutputForm();
  // Reserved once, so that no peer costs an allocation.
  const std::size_t capacity = waitingCapacity();
  WaitingConnections waiting;
  waiting.reserve(capacity);
  std::vector<pollfd> polled;
  polled.reserve(capacity + 1);
  for (;;) {
    // With no connection waiting, the listener blocks in accept as a plain
    // serial listener does, and the common case pays for no poll.
    if (waiting.empty()) {
      acceptAndServe(listening, waiting, capacity, reception);
      continue;
    }
    waitForActivity(listening, waiting, polled);
    serveWaiting(waiting, polled, reception);
    if (polled.front().revents != 0) {
      acceptAndServe(listening, waiting, capacity, reception);
    }
  }
}
