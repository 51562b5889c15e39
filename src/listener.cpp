#include "listener.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "console.h"
#include "descriptors.h"
#include "dropreports.h"
#include "failures.h"
#include "handover.h"
#include "received.h"
#include "settings.h"
#include "socketio.h"
#include "waitingroom.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long to wait before accepting again when descriptors or memory have
// run out, so that the listener does not spin while they are short.
constexpr std::chrono::milliseconds resourceRetryPause{100};

// How many readiness events one wait takes in.
constexpr int eventsPerWait = 64;

// The connections that wait for their text, and what the listener watches
// them with.
struct Waiting {
  WaitingRoom room;
  // The readiness set of every waiting connection but the newest, so that a
  // wait costs the same however many wait, and of the sender's requests.
  int readiness = -1;
  // Where the sender's requests for a descriptor come in.
  int requests = -1;
  // Whether the sender was last told that connections wait.
  bool announced = false;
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

// The listening socket blocks: accept is made either when no connection
// waits, or when poll has found one pending, and a pending
// connection stays queued until it is accepted, even when its peer resets it.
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
enum class WhenSilent : std::uint8_t { KeepWaiting, GiveUp };

// Reports message with the text of errno, or counts it for the next summary
// when many drops and shortages have been reported this second.
void reportLimited(DropReports& drops, std::string_view message) {
  const int errnum = errno;
  const DropDecision decision = noteDrop(drops, Clock::now());
  if (decision.summaryFirst > 0) {
    printErrorLine(dropSummaryLine(decision.summaryFirst));
  }
  if (decision.reportThis) {
    errno = errnum;
    report(message);
  }
}

// A failed read, "Chyba pri cteni :(", within the limit.
void reportFailedRead(DropReports& drops) {
  reportLimited(drops, readFailureMessage);
}

// The listener's shortage of descriptors or memory, "Chyba pri prijmu :(",
// within the same limit: a flood cannot bury the screen in them either.
void reportShortage(DropReports& drops) {
  reportLimited(drops, "Chyba pri prijmu :(");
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
    reportFailedRead(reception.drops);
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

// Tells the sender whether connections wait, when that has changed since
// it was last told.
void announce(Waiting& waiting) {
  const bool any = anyWaiting(waiting.room);
  if (any != waiting.announced) {
    waiting.announced = any;
    publishWaiting(any);
  }
}

// Takes the connection on fd out of the waiting ones.
void stopWaiting(Waiting& waiting, int fd) {
  leave(waiting.room, fd);
  announce(waiting);
}

// Gives a connection taken out of the room its last chance to be read.
void giveUp(Waiting& waiting, int fd, Reception& reception) {
  announce(waiting);
  serveConnection(fd, reception, WhenSilent::GiveUp);
}

// Gives the connection that has waited longest its last chance to be read,
// to make room for another; nothing when none waits.
void dropOldest(Waiting& waiting, Reception& reception) {
  const int oldest = takeOldest(waiting.room);
  if (oldest >= 0) {
    giveUp(waiting, oldest, reception);
  }
}

// Adds a waiting connection to the readiness set. When it cannot be added
// (the system is short of memory or of watches), the shortage is reported
// within the drop reports' limit and the connection closed.
void watch(Waiting& waiting, int connection, DropReports& drops) {
  epoll_event event{.events = EPOLLIN, .data = {.fd = connection}};
  if (epoll_ctl(waiting.readiness, EPOLL_CTL_ADD, connection, &event) < 0) {
    reportShortage(drops);
    stopWaiting(waiting, connection);
    closeSocket(connection);
  }
}

// Makes connection, accepted at accepted, the newest of the waiting ones:
// the oldest makes room when the room is full, and the one that was newest
// joins the readiness set.
void startWaiting(Waiting& waiting, int connection, Clock::time_point accepted,
                  Reception& reception) {
  const Admission admission = admit(waiting.room, connection, accepted);
  if (admission.dropped >= 0) {
    giveUp(waiting, admission.dropped, reception);
  }
  if (admission.joining >= 0) {
    watch(waiting, admission.joining, reception.drops);
  }
  announce(waiting);
}

// The readiness set with the sender's requests in it, and an empty room; a
// failure ends the process.
Waiting openWaiting() {
  Waiting waiting;
  waiting.readiness = epoll_create1(EPOLL_CLOEXEC);
  if (waiting.readiness < 0) {
    error("Chyba pri prijmu :(");
  }
  waiting.requests = openRoomRequests();
  epoll_event event{.events = EPOLLIN, .data = {.fd = waiting.requests}};
  if (waiting.requests < 0 ||
      epoll_ctl(waiting.readiness, EPOLL_CTL_ADD, waiting.requests, &event) < 0) {
    error("Chyba pri prijmu :(");
  }
  waiting.room = makeWaitingRoom(waitingCapacity());
  return waiting;
}

// The nearest of the oldest waiting connection's deadline and the due
// summary of dropped ones; something must be waiting or due.
Clock::time_point nextDeadline(const Waiting& waiting, const DropReports& drops) {
  const auto oldest = nextDeadline(waiting.room);
  const auto summary = summaryDue(drops);
  if (!oldest) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): nothing waits, so a summary is due
    return *summary;
  }
  return summary ? std::min(*oldest, *summary) : *oldest;
}

// What one wait found: whether a connection is pending, and the waiting
// connections that have become readable.
struct Activity {
  bool pending = false;
  bool newestReadable = false;
  std::array<epoll_event, eventsPerWait> events{};
  int readable = 0;
};

// Waits until a connection is pending, a waiting one is readable or the next
// deadline passes, and puts what it found into activity. The listening
// socket, the readiness set and the newest connection are polled together,
// three descriptors however many wait. A shortage is reported and waited
// out; any other failure ends the process.
void waitForActivity(int listening, const Waiting& waiting, DropReports& drops,
                     Activity& activity) {
  std::array<pollfd, 3> polled{
      {{.fd = listening, .events = POLLIN, .revents = 0},
       {.fd = waiting.readiness, .events = POLLIN, .revents = 0},
       {.fd = newestWaiting(waiting.room), .events = POLLIN, .revents = 0}}};
  activity.readable = 0;
  const int ready = poll(polled.data(), polled.size(), pollTimeout(nextDeadline(waiting, drops)));
  if (ready < 0) {
    activity.pending = false;
    activity.newestReadable = false;
    if (errno == EINTR) {
      return;
    }
    if (!isShortOfResources(errno)) {
      error("Chyba pri prijmu :(");
    }
    reportShortage(drops);
    std::this_thread::sleep_for(resourceRetryPause);
    return;
  }
  activity.pending = polled[0].revents != 0;
  activity.newestReadable = polled[2].revents != 0;
  if (polled[1].revents == 0) {
    return;
  }
  // Without waiting: poll has found events there.
  activity.readable = epoll_wait(waiting.readiness, activity.events.data(), eventsPerWait, 0);
  if (activity.readable < 0) {
    activity.readable = 0;
    if (errno != EINTR) {
      error("Chyba pri prijmu :(");
    }
  }
}

// Serves the waiting connection on fd, which has become readable, if its
// text is there.
void serveReadable(Waiting& waiting, int fd, Reception& reception) {
  if (!isWaiting(waiting.room, fd)) {
    return;
  }
  if (serveConnection(fd, reception, WhenSilent::KeepWaiting)) {
    stopWaiting(waiting, fd);
  }
}

// Drops the connection that has waited longest for the sender, which has
// asked for its descriptor, and answers it.
void makeRequestedRoom(Waiting& waiting, Reception& reception) {
  if (!takeRoomRequest()) {
    return;
  }
  const bool made = anyWaiting(waiting.room);
  dropOldest(waiting, reception);
  answerRoomRequest(made);
}

// Serves the waiting connections that the wait found readable, and the
// sender's request for room.
void serveActive(Waiting& waiting, const Activity& activity, Reception& reception) {
  for (int index = 0; index < activity.readable; ++index) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): epoll's own union
    const int fd = activity.events.at(static_cast<std::size_t>(index)).data.fd;
    if (fd == waiting.requests) {
      makeRequestedRoom(waiting, reception);
    } else {
      serveReadable(waiting, fd, reception);
    }
  }
  // Serving the others leaves the newest as it was, unless it was dropped.
  const int newest = newestWaiting(waiting.room);
  if (activity.newestReadable && newest >= 0) {
    serveReadable(waiting, newest, reception);
  }
}

// Gives the connections whose time is up their last read, oldest first.
void serveExpired(Waiting& waiting, Reception& reception) {
  const auto now = Clock::now();
  for (int fd = takeExpired(waiting.room, now); fd >= 0; fd = takeExpired(waiting.room, now)) {
    giveUp(waiting, fd, reception);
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
// one peer are passed over. Out of descriptors, the oldest waiting
// connection makes room and the accept is tried once more; a shortage that
// remains is reported within the drop reports' limit, then the oldest
// waiting connection makes room, or the listener pauses when none waits.
// Anything else ends the process.
int acceptConnection(int listening, Waiting& waiting, Reception& reception) {
  int fd = acceptPending(listening);
  if (fd < 0 && isOutOfDescriptors(errno) && anyWaiting(waiting.room)) {
    dropOldest(waiting, reception);
    fd = acceptPending(listening);
  }
  if (fd >= 0 || isFailureOfOneConnection(errno)) {
    return fd;
  }
  if (!isShortOfResources(errno)) {
    error("Chyba pri prijmu :(");
  }
  reportShortage(reception.drops);
  if (anyWaiting(waiting.room)) {
    dropOldest(waiting, reception);
  } else {
    std::this_thread::sleep_for(resourceRetryPause);
  }
  return -1;
}

// Accepts a pending connection and serves it at once when its text is
// there; otherwise it joins the waiting ones.
void acceptAndServe(int listening, Waiting& waiting, Reception& reception) {
  const int connection = acceptConnection(listening, waiting, reception);
  if (connection < 0) {
    return;
  }
  const auto accepted = Clock::now();
  if (serveConnection(connection, reception, WhenSilent::KeepWaiting)) {
    return;
  }
  startWaiting(waiting, connection, accepted, reception);
}

}  // namespace

void* listen(void* /*unused*/) {
  const int listening = openListeningSocket();
  Waiting waiting = openWaiting();
  printLine("Posloucham: " + std::to_string(clientPort));
  // On this thread's stack, and reused for every peer.
  Reception reception;
  // Asked once, not for every peer: the pipe path pays nothing.
  reception.set = standardOutputCharacterSet();
  Activity activity;
  for (;;) {
    // With no connection waiting and no summary due, the listener blocks in
    // accept as a plain serial listener does, and the common case pays for
    // no poll.
    if (!anyWaiting(waiting.room) && !summaryDue(reception.drops)) {
      acceptAndServe(listening, waiting, reception);
      continue;
    }
    waitForActivity(listening, waiting, reception.drops, activity);
    serveActive(waiting, activity, reception);
    serveExpired(waiting, reception);
    printDueSummary(reception.drops);
    if (activity.pending) {
      acceptAndServe(listening, waiting, reception);
    }
  }
}
