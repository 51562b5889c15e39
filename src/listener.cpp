#include "listener.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "descriptors.h"
#include "dropreports.h"
#include "failures.h"
#include "received.h"
#include "settings.h"
#include "socketio.h"
#include "texts.h"
#include "waitingroom.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long accepts pause when descriptors or memory have run out and the
// room has none to give back, so that the listener does not spin while they
// are short.
constexpr std::chrono::milliseconds acceptPause{100};

// How many readiness events one wait takes in.
constexpr int eventsPerWait = 64;

// The listening socket, the connections that wait for their text, and the
// one readiness set that holds them all.
struct Listener {
  int listening = -1;
  int readiness = -1;
  WaitingRoom room;
  // While accepts pause for a shortage, when they resume; the listening
  // socket is out of the readiness set meanwhile.
  std::optional<Clock::time_point> acceptsResume;
};

// What serving a connection needs besides the connection: the receive
// buffer, reused for every peer, the character set it is shown in, the text as
// a terminal is shown it, built there and reused for every peer too, and the
// reports of the connections dropped so far.
struct Reception {
  std::array<char, bufferSize> buffer{};
  CharacterSet set = CharacterSet::none;
  std::string shown;
  DropReports drops;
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

// The listening socket blocks: accept is made either when nothing waits, or
// when the readiness set has found a connection pending, and a pending
// connection stays queued until it is accepted, even when its peer resets it.
int openListeningSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);  // NOLINT(android-cloexec-socket): no exec here
  if (fd < 0) {
    error(socketOpenFailure);
  }
  const sockaddr_in address = ipv4Address(in_addr{.s_addr = htonl(INADDR_ANY)}, clientPort);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    error(portListenFailure);
  }
  ::listen(fd, listenBacklog);  // its result is not examined: bind has settled the port
  return fd;
}

// What serveConnection does with a connection that has sent nothing yet.
enum class WhenSilent : std::uint8_t { KeepWaiting, GiveUp };

// Prints decision's summary of earlier drops, then message with the text of
// errno when decision reports this one.
void printDecided(const DropDecision& decision, std::string_view message) {
  const int errnum = errno;
  if (decision.summaryFirst > 0) {
    printErrorLine(dropSummaryLine(decision.summaryFirst));
  }
  if (decision.reportThis) {
    errno = errnum;
    report(message);
  }
}

// A connection ended without its text, reported with message and the text of
// errno, or counted for the next summary when many have been this second.
void reportDrop(DropReports& drops, std::string_view message) {
  printDecided(noteDrop(drops, Clock::now()), message);
}

// The listener's own shortage of descriptors or memory, "Chyba pri prijmu
// :(", within the same few lines a second, and never counted as a
// connection: a flood cannot bury the screen in them either.
void reportShortage(DropReports& drops) {
  printDecided(noteShortage(drops, Clock::now()), acceptFailure);
}

// Prints the summary of the drops counted in a period that has ended.
void printDueSummary(DropReports& drops) {
  const long count = takeDueSummary(drops, Clock::now());
  if (count > 0) {
    printErrorLine(dropSummaryLine(count));
  }
}

// Makes the connection's one read without waiting for it. Its text (or end of
// stream) is printed, a failed read reported and passed over, and the
// connection closed; returns true. Returns false, with the connection left
// open, when nothing has arrived and whenSilent is KeepWaiting; with GiveUp
// the silence is reported as the failed read it is. The text is shown in
// reception.set. Its buffer is all zeros on entry and is left so: only the
// bytes a read wrote are cleared, not all 32 KB for every peer.
bool serveConnection(int connection, Reception& reception, WhenSilent whenSilent) {
  const ssize_t count = readOnce(connection, reception.buffer.data(), reception.buffer.size());
  if (count < 0 && errno == EAGAIN && whenSilent == WhenSilent::KeepWaiting) {
    return false;
  }
  if (count < 0) {
    reportDrop(reception.drops, readFailure);
  } else {
    const auto used = static_cast<std::size_t>(count);
    // The width is asked for each line, so that a resize counts; never on a pipe.
    const int columns =
        reception.set == CharacterSet::none ? defaultTerminalColumns : standardOutputColumns();
    // On a pipe the text is written from the buffer itself.
    const ReceivedLineParts line = receivedLineParts(
        std::string_view(reception.buffer.data(), used), reception.set, columns, reception.shown);
    printLine(line.prefix, line.text, line.ending);
    std::fill_n(reception.buffer.begin(), used, '\0');
  }
  closeSocket(connection);
  return true;
}

// Gives connections taken out of the room their last read while more than
// most wait, oldest first; returns whether any was given up.
bool dropBeyond(Listener& listener, std::size_t most, Reception& reception) {
  bool dropped = false;
  for (int fd = takeOldestBeyond(listener.room, most); fd >= 0;
       fd = takeOldestBeyond(listener.room, most)) {
    serveConnection(fd, reception, WhenSilent::GiveUp);
    dropped = true;
  }
  return dropped;
}

// Makes connection, accepted at accepted, wait for its text in the readiness
// set. The room first shrinks to one less than the descriptor limit in force
// now allows, oldest first; an empty room asks nothing of the limit, since
// one may always wait. When the connection cannot join the set (the system
// is short of memory or of watches), it is closed and its drop reported.
void startWaiting(Listener& listener, int connection, Clock::time_point accepted,
                  Reception& reception) {
  if (anyWaiting(listener.room)) {
    dropBeyond(listener, waitingCapacity() - 1, reception);
  }
  epoll_event event{.events = EPOLLIN, .data = {.fd = connection}};
  if (epoll_ctl(listener.readiness, EPOLL_CTL_ADD, connection, &event) < 0) {
    reportDrop(reception.drops, acceptFailure);
    closeSocket(connection);
    return;
  }
  admit(listener.room, connection, accepted);
}

// Sets what the readiness set wakes for on the listening socket: a pending
// connection, or nothing while accepts pause. A failure ends the process.
void watchListening(const Listener& listener, std::uint32_t events) {
  epoll_event event{.events = events, .data = {.fd = listener.listening}};
  if (epoll_ctl(listener.readiness, EPOLL_CTL_MOD, listener.listening, &event) < 0) {
    error(acceptFailure);
  }
}

void pauseAccepts(Listener& listener) {
  watchListening(listener, 0);
  listener.acceptsResume = Clock::now() + acceptPause;
}

void resumeAcceptsWhenDue(Listener& listener) {
  if (listener.acceptsResume && Clock::now() >= *listener.acceptsResume) {
    listener.acceptsResume.reset();
    watchListening(listener, EPOLLIN);
  }
}

// Listens on the client port, with the listening socket in a readiness set
// of its own; a failure ends the process.
Listener openListener() {
  Listener listener;
  listener.listening = openListeningSocket();
  listener.readiness = epoll_create1(EPOLL_CLOEXEC);
  if (listener.readiness < 0) {
    error(acceptFailure);
  }
  epoll_event event{.events = EPOLLIN, .data = {.fd = listener.listening}};
  if (epoll_ctl(listener.readiness, EPOLL_CTL_ADD, listener.listening, &event) < 0) {
    error(acceptFailure);
  }
  return listener;
}

// Whether the listener has nothing to wait for but the next connection.
bool onlyAcceptsAhead(const Listener& listener, const DropReports& drops) {
  return !anyWaiting(listener.room) && !summaryDue(drops) && !listener.acceptsResume;
}

// The earlier of two deadlines, either of which may be missing.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> one,
                                         std::optional<Clock::time_point> other) {
  if (!one || !other) {
    return one ? one : other;
  }
  return std::min(*one, *other);
}

// Waits until a connection is pending, a waiting one is readable, or the
// nearest of the oldest waiting connection's deadline, the due summary and
// the end of a pause passes; one of them is due. Returns the number of
// events put into events; a failure ends the process.
int waitForActivity(const Listener& listener, const DropReports& drops,
                    std::array<epoll_event, eventsPerWait>& events) {
  const auto deadline =
      earlier(earlier(nextDeadline(listener.room), summaryDue(drops)), listener.acceptsResume);
  const int ready = epoll_wait(listener.readiness, events.data(), eventsPerWait,
                               pollTimeout(deadline.value_or(Clock::now())));
  if (ready < 0 && errno != EINTR) {
    error(acceptFailure);
  }
  return std::max(ready, 0);
}

// Serves the waiting connection on fd, which has become readable, if its
// text is there.
void serveReadable(Listener& listener, int fd, Reception& reception) {
  if (isWaiting(listener.room, fd) && serveConnection(fd, reception, WhenSilent::KeepWaiting)) {
    leave(listener.room, fd);
  }
}

// Gives the connections whose time is up their last read, oldest first.
void serveExpired(Listener& listener, Reception& reception) {
  const auto now = Clock::now();
  for (int fd = takeExpired(listener.room, now); fd >= 0; fd = takeExpired(listener.room, now)) {
    serveConnection(fd, reception, WhenSilent::GiveUp);
  }
}

bool isOutOfDescriptors(int errnum) {
  return errnum == EMFILE || errnum == ENFILE;
}

// accept4 of the next pending connection, which does not block either: its
// one read is made only once its text is there.
int acceptPending(int listening) {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  return accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK);
}

// The next pending connection, or -1 when it could not be had. Failures of
// one peer are passed over. Out of descriptors, the room shrinks to what the
// limit in force now allows, and when that gave any back the accept is tried
// once more. A shortage that remains is reported within the drop reports'
// limit, and accepts pause. Anything else ends the process.
int acceptConnection(Listener& listener, Reception& reception) {
  int fd = acceptPending(listener.listening);
  if (fd < 0 && isOutOfDescriptors(errno)) {
    const int errnum = errno;
    if (dropBeyond(listener, waitingCapacity(), reception)) {
      fd = acceptPending(listener.listening);
    } else {
      errno = errnum;
    }
  }
  if (fd >= 0 || isFailureOfOneConnection(errno)) {
    return fd;
  }
  if (!isShortOfResources(errno)) {
    error(acceptFailure);
  }
  reportShortage(reception.drops);
  pauseAccepts(listener);
  return -1;
}

// Accepts a pending connection and serves it at once when its text is
// there; otherwise it waits for it.
void acceptAndServe(Listener& listener, Reception& reception) {
  const int connection = acceptConnection(listener, reception);
  if (connection < 0) {
    return;
  }
  const auto accepted = Clock::now();
  if (!serveConnection(connection, reception, WhenSilent::KeepWaiting)) {
    startWaiting(listener, connection, accepted, reception);
  }
}

}  // namespace

void* listen(void* /*unused*/) {
  Listener listener = openListener();
  printLine(listeningPrefix, std::to_string(clientPort));
  // On this thread's stack, and reused for every peer.
  Reception reception;
  // Asked once, not for every peer: the pipe path pays nothing.
  reception.set = standardOutputCharacterSet();
  std::array<epoll_event, eventsPerWait> events{};
  for (;;) {
    // With nothing else ahead, the listener blocks in accept as a plain
    // serial listener does, and the common peer costs no wait besides.
    if (onlyAcceptsAhead(listener, reception.drops)) {
      acceptAndServe(listener, reception);
      continue;
    }
    const int ready = waitForActivity(listener, reception.drops, events);
    bool pending = false;
    for (int index = 0; index < ready; ++index) {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): epoll's own union
      const int fd = events.at(static_cast<std::size_t>(index)).data.fd;
      if (fd == listener.listening) {
        pending = true;
      } else {
        serveReadable(listener, fd, reception);
      }
    }
    // Those that waited are served before a newcomer whose text came later.
    if (pending) {
      acceptAndServe(listener, reception);
    }
    serveExpired(listener, reception);
    printDueSummary(reception.drops);
    resumeAcceptsWhenDue(listener);
  }
}
