#include "listener.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Client.h"
#include "console.h"
#include "dropreports.h"
#include "received.h"
#include "socketio.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer that connects and sends nothing must not hold a descriptor for ever.
constexpr std::chrono::seconds silenceLimit{5};

// Descriptors the rest of the process needs while connections wait: the
// standard three, the listening socket, the readiness set, the connection
// being accepted, the sender's socket and the files the resolver opens.
constexpr long descriptorsForTheRest = 16;

// How long to wait before accepting again when descriptors or memory have
// run out, so that the listener does not spin while they are short.
constexpr std::chrono::milliseconds resourceRetryPause{100};

// How many readiness events one wait takes in.
constexpr int eventsPerWait = 64;

// A connection that has sent nothing yet, and when its time is up. The
// ticket tells it from a later connection that has its descriptor.
struct WaitingConnection {
  int fd;
  std::uint64_t ticket;
  Clock::time_point deadline;
};

// The connections that wait for their text. The queue is in accept order,
// which is also the order of their deadlines; a connection served before its
// time stays in it, no longer waiting, until it reaches the front, so that
// serving one costs no search.
struct Waiting {
  // The readiness set of every waiting connection but the newest, so that a
  // wait costs the same however many wait.
  int readiness = -1;
  // The newest waiting connection, -1 when none: it joins the readiness set
  // only when another comes, so that the common peer, whose text follows
  // its accept closely and which waits alone, costs no change to the set.
  int newest = -1;
  std::deque<WaitingConnection> queue;
  // By descriptor: the ticket of the connection waiting there, 0 when none.
  std::vector<std::uint64_t> ticketAt;
  std::size_t count = 0;
  std::size_t capacity = 0;
  std::uint64_t lastTicket = 0;
};

// What serving a connection needs besides the connection: the receive
// buffer, reused for every peer, the form its text is shown in, and the
// reports of the connections dropped so far.
struct Reception {
  std::array<char, bufferSize> buffer{};
  TextForm form = TextForm::asSent;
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

// The most connections that may wait at once: waitingLimit, but never so many
// that the send loop and the resolver are left without descriptors.
std::size_t waitingCapacity() {
  const long openMax = sysconf(_SC_OPEN_MAX);  // -1 when there is no limit
  const long allowed = openMax < 0 ? waitingLimit : openMax - descriptorsForTheRest;
  return static_cast<std::size_t>(std::clamp(allowed, 1L, static_cast<long>(waitingLimit)));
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

// Reports a failed read as "Chyba pri cteni :(" with the text of errno, or
// counts it for the next summary when many have been reported this second.
void reportFailedRead(DropReports& drops) {
  const int errnum = errno;
  const DropDecision decision = noteDrop(drops, Clock::now());
  if (decision.summaryFirst > 0) {
    printErrorLine(dropSummaryLine(decision.summaryFirst));
  }
  if (decision.reportThis) {
    errno = errnum;
    report(readFailureMessage);
  }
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
// reception's form. Its buffer is all zeros on entry and is left so: only the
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
    printLine(receivedLine(std::string_view(reception.buffer.data(), used), reception.form));
    std::fill_n(reception.buffer.begin(), used, '\0');
  }
  closeSocket(connection);
  return true;
}

bool isWaiting(const Waiting& waiting, const WaitingConnection& connection) {
  return waiting.ticketAt[static_cast<std::size_t>(connection.fd)] == connection.ticket;
}

// Takes the connection on fd out of the waiting ones; its queue entry stays.
void stopWaiting(Waiting& waiting, int fd) {
  waiting.ticketAt[static_cast<std::size_t>(fd)] = 0;
  --waiting.count;
  if (fd == waiting.newest) {
    waiting.newest = -1;
  }
}

// Removes the entries of connections no longer waiting from the front, so
// that the front, if any, is the one that has waited longest.
void trimFront(Waiting& waiting) {
  while (!waiting.queue.empty() && !isWaiting(waiting, waiting.queue.front())) {
    waiting.queue.pop_front();
  }
}

// Gives the connection that has waited longest its last chance to be read,
// to make room for another; some connection must be waiting.
void dropOldest(Waiting& waiting, Reception& reception) {
  trimFront(waiting);
  const WaitingConnection oldest = waiting.queue.front();
  waiting.queue.pop_front();
  stopWaiting(waiting, oldest.fd);
  serveConnection(oldest.fd, reception, WhenSilent::GiveUp);
}

// Moves the newest waiting connection into the readiness set. When it
// cannot be added, the failure is reported and the connection closed.
void watchNewest(Waiting& waiting) {
  const int connection = waiting.newest;
  epoll_event event{.events = EPOLLIN, .data = {.fd = connection}};
  if (epoll_ctl(waiting.readiness, EPOLL_CTL_ADD, connection, &event) < 0) {
    report("Chyba pri prijmu :(");
    stopWaiting(waiting, connection);
    closeSocket(connection);
  }
  waiting.newest = -1;
}

// Makes connection the newest of the waiting ones, the one before it
// joining the readiness set.
void startWaiting(Waiting& waiting, int connection, Clock::time_point deadline) {
  if (waiting.newest >= 0) {
    watchNewest(waiting);
  }
  const auto at = static_cast<std::size_t>(connection);
  if (at >= waiting.ticketAt.size()) {
    waiting.ticketAt.resize(at + 1, 0);
  }
  waiting.ticketAt[at] = ++waiting.lastTicket;
  ++waiting.count;
  waiting.newest = connection;
  // Entries left behind by connections served early are cleared out once
  // they outnumber the waiting ones, so the queue stays within bounds
  // however many come and go.
  if (waiting.queue.size() >= 2 * waiting.capacity) {
    std::erase_if(waiting.queue,
                  [&](const WaitingConnection& entry) { return !isWaiting(waiting, entry); });
  }
  waiting.queue.push_back(
      WaitingConnection{.fd = connection, .ticket = waiting.lastTicket, .deadline = deadline});
}

// The readiness set, empty; a failure ends the process.
Waiting openWaiting() {
  Waiting waiting;
  waiting.readiness = epoll_create1(EPOLL_CLOEXEC);
  if (waiting.readiness < 0) {
    error("Chyba pri prijmu :(");
  }
  waiting.capacity = waitingCapacity();
  // Sized once for every descriptor the process may have.
  waiting.ticketAt.assign(waiting.capacity + descriptorsForTheRest, 0);
  return waiting;
}

// The nearest of the oldest waiting connection's deadline and the due
// summary of dropped ones; something must be waiting or due.
Clock::time_point nextDeadline(Waiting& waiting, const DropReports& drops) {
  trimFront(waiting);
  const auto summary = summaryDue(drops);
  if (waiting.queue.empty()) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): nothing waits, so a summary is due
    return *summary;
  }
  const auto oldest = waiting.queue.front().deadline;
  return summary ? std::min(oldest, *summary) : oldest;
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
void waitForActivity(int listening, Waiting& waiting, const DropReports& drops,
                     Activity& activity) {
  std::array<pollfd, 3> polled{{{.fd = listening, .events = POLLIN, .revents = 0},
                                {.fd = waiting.readiness, .events = POLLIN, .revents = 0},
                                {.fd = waiting.newest, .events = POLLIN, .revents = 0}}};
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
    report("Chyba pri prijmu :(");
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
  if (waiting.ticketAt[static_cast<std::size_t>(fd)] == 0) {
    return;
  }
  if (serveConnection(fd, reception, WhenSilent::KeepWaiting)) {
    stopWaiting(waiting, fd);
  }
}

// Serves the waiting connections that the wait found readable.
void serveActive(Waiting& waiting, const Activity& activity, Reception& reception) {
  for (int index = 0; index < activity.readable; ++index) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): epoll's own union
    serveReadable(waiting, activity.events.at(static_cast<std::size_t>(index)).data.fd, reception);
  }
  // Serving the others leaves the newest as it was.
  if (activity.newestReadable && waiting.newest >= 0) {
    serveReadable(waiting, waiting.newest, reception);
  }
}

// Gives the connections whose time is up their last read, oldest first.
void serveExpired(Waiting& waiting, Reception& reception) {
  const auto now = Clock::now();
  for (trimFront(waiting); !waiting.queue.empty() && waiting.queue.front().deadline <= now;
       trimFront(waiting)) {
    dropOldest(waiting, reception);
  }
}

// The next pending connection, or -1 when it could not be had. Failures of
// one peer are passed over; a shortage is reported, then the oldest waiting
// connection makes room, or the listener pauses when none waits. Anything
// else ends the process.
int acceptConnection(int listening, Waiting& waiting, Reception& reception) {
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
  if (waiting.count == 0) {
    std::this_thread::sleep_for(resourceRetryPause);
  } else {
    dropOldest(waiting, reception);
  }
  return -1;
}

// Accepts a pending connection and serves it at once when its text is
// there; otherwise it joins the waiting ones, the oldest making room when
// they are as many as may wait.
void acceptAndServe(int listening, Waiting& waiting, Reception& reception) {
  const int connection = acceptConnection(listening, waiting, reception);
  if (connection < 0) {
    return;
  }
  const auto accepted = Clock::now();
  if (serveConnection(connection, reception, WhenSilent::KeepWaiting)) {
    return;
  }
  if (waiting.count >= waiting.capacity) {
    dropOldest(waiting, reception);
  }
  startWaiting(waiting, connection, accepted + silenceLimit);
}

}  // namespace

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) < 0) {
    report("Nejde zvysit pocet deskriptoru");
    return;
  }
  if (limit.rlim_cur == limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
    report("Nejde zvysit pocet deskriptoru");
  }
}

void* listen(void* /*unused*/) {
  const int listening = openListeningSocket();
  Waiting waiting = openWaiting();
  printLine("Posloucham: " + std::to_string(clientPort));
  // On this thread's stack, and reused for every peer.
  Reception reception;
  // Asked once, not for every peer: the pipe path pays nothing.
  reception.form = standardOutputForm();
  Activity activity;
  for (;;) {
    // With no connection waiting and no summary due, the listener blocks in
    // accept as a plain serial listener does, and the common case pays for
    // no poll.
    if (waiting.count == 0 && !summaryDue(reception.drops)) {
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
