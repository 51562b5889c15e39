#include "listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console.h"
#include "dropreports.h"
#include "failures.h"
#include "received.h"
#include "settings.h"
#include "socketio.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer that connects and sends nothing must not hold a descriptor for ever.
constexpr std::chrono::seconds silenceLimit{5};

// Descriptors the rest of the process may still open while connections
// wait, beyond those open before the listener starts: the listening socket,
// the readiness set and its wake-up for the sender, the connection being
// accepted, the sender's socket and the files and sockets the resolver opens.
constexpr long descriptorsForTheRest = 13;

// The descriptors open before the listener started, those a parent handed
// down included; -1 until counted.
long descriptorsOpenAtStart = -1;

// How long the sender waits at most for the listener to make room, which may
// first have to finish a line on a stalled console.
constexpr std::chrono::seconds roomAnswerLimit{11};

// How long the listener keeps from taking descriptors once it has made room,
// so that the one freed goes to the sender; its one call takes microseconds.
constexpr std::chrono::milliseconds handOverLimit{100};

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
// buffer, reused for every peer, the form its text is shown in, the text as
// a terminal is shown it, built there and reused for every peer too, and the
// reports of the connections dropped so far.
struct Reception {
  std::array<char, bufferSize> buffer{};
  TextForm form = TextForm::asSent;
  std::string shown;
  DropReports drops;
};

// The sender's requests for a descriptor that a waiting connection holds.
// The listener publishes whether any connection waits; the sender asks only
// then, and the listener, woken through wake in its readiness set, drops the
// oldest, answers, and takes no descriptor until the sender has made its
// call again.
struct RoomRequests {
  std::mutex mutex;
  std::condition_variable answered;
  int wake = -1;
  bool anyWaiting = false;
  bool asked = false;
  bool done = false;
  bool made = false;
  bool retried = false;
};
RoomRequests roomRequests;

// Tells the sender whether connections wait; a request that can no longer be
// met is answered at once.
void publishWaiting(bool anyWaiting) {
  const std::lock_guard lock(roomRequests.mutex);
  roomRequests.anyWaiting = anyWaiting;
  if (!anyWaiting && roomRequests.asked) {
    roomRequests.asked = false;
    roomRequests.done = true;
    roomRequests.made = false;
    roomRequests.answered.notify_all();
  }
}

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

// The number of descriptors open now, below openMax. Read from the process's
// own descriptor list; where that cannot be read, each is asked for.
long openDescriptorCount(long openMax) {
  if (openMax < 0) {
    return 0;  // no limit to count against
  }
  if (DIR* list = opendir("/proc/self/fd"); list != nullptr) {
    long count = 0;
    // readdir from this thread alone; "." and ".." are no descriptors.
    while (const dirent* entry = readdir(list)) {  // NOLINT(concurrency-mt-unsafe)
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(list);
    return count - 1;  // the list's own
  }
  long count = 0;
  for (int fd = 0; fd < openMax; ++fd) {
    count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  }
  return count;
}

// The most connections that may wait at once: waitingLimit, but never so many
// that the send loop and the resolver are left without descriptors. Counted
// from the descriptors really free, since a parent may have handed down any
// number of them.
std::size_t waitingCapacity() {
  const long openMax = sysconf(_SC_OPEN_MAX);  // -1 when there is no limit
  const long allowed =
      openMax < 0 ? waitingLimit : openMax - descriptorsOpenAtStart - descriptorsForTheRest;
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
    // The width is asked for each line, so that a resize counts; never on a pipe.
    const int columns =
        reception.form == TextForm::asSent ? defaultTerminalColumns : standardOutputColumns();
    // On a pipe the text is written from the buffer itself.
    const ReceivedLineParts line = receivedLineParts(
        std::string_view(reception.buffer.data(), used), reception.form, columns, reception.shown);
    printLine(line.prefix, line.text, line.ending);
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
  if (--waiting.count == 0) {
    publishWaiting(false);
  }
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
// cannot be added (the system is short of memory or of watches), the
// shortage is reported within the drop reports' limit and the connection
// closed.
void watchNewest(Waiting& waiting, DropReports& drops) {
  const int connection = waiting.newest;
  epoll_event event{.events = EPOLLIN, .data = {.fd = connection}};
  if (epoll_ctl(waiting.readiness, EPOLL_CTL_ADD, connection, &event) < 0) {
    reportShortage(drops);
    stopWaiting(waiting, connection);
    closeSocket(connection);
  }
  waiting.newest = -1;
}

// Makes connection the newest of the waiting ones, the one before it
// joining the readiness set.
void startWaiting(Waiting& waiting, int connection, Clock::time_point deadline,
                  DropReports& drops) {
  if (waiting.newest >= 0) {
    watchNewest(waiting, drops);
  }
  const auto at = static_cast<std::size_t>(connection);
  if (at >= waiting.ticketAt.size()) {
    waiting.ticketAt.resize(at + 1, 0);
  }
  waiting.ticketAt[at] = ++waiting.lastTicket;
  if (++waiting.count == 1) {
    publishWaiting(true);
  }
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
  roomRequests.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{.events = EPOLLIN, .data = {.fd = roomRequests.wake}};
  if (roomRequests.wake < 0 ||
      epoll_ctl(waiting.readiness, EPOLL_CTL_ADD, roomRequests.wake, &event) < 0) {
    error("Chyba pri prijmu :(");
  }
  waiting.capacity = waitingCapacity();
  // Sized once for every descriptor the process may have.
  waiting.ticketAt.assign(waiting.capacity +
                              static_cast<std::size_t>(std::max(descriptorsOpenAtStart, 0L)) +
                              descriptorsForTheRest,
                          0);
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
void waitForActivity(int listening, Waiting& waiting, DropReports& drops, Activity& activity) {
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
  if (waiting.ticketAt[static_cast<std::size_t>(fd)] == 0) {
    return;
  }
  if (serveConnection(fd, reception, WhenSilent::KeepWaiting)) {
    stopWaiting(waiting, fd);
  }
}

// Drops the connection that has waited longest for the sender, which has
// asked for its descriptor, and answers it.
void makeRequestedRoom(Waiting& waiting, Reception& reception) {
  std::uint64_t requests = 0;
  if (read(roomRequests.wake, &requests, sizeof requests) < 0 && errno != EAGAIN) {
    error("Chyba pri prijmu :(");
  }
  {
    const std::lock_guard lock(roomRequests.mutex);
    if (!roomRequests.asked) {
      return;
    }
    // Taken: dropping the last one must not answer it as unmet.
    roomRequests.asked = false;
  }
  const bool made = waiting.count > 0;
  if (made) {
    dropOldest(waiting, reception);
  }
  std::unique_lock lock(roomRequests.mutex);
  roomRequests.done = true;
  roomRequests.made = made;
  roomRequests.retried = false;
  roomRequests.answered.notify_all();
  if (made) {
    roomRequests.answered.wait_for(lock, handOverLimit, [] { return roomRequests.retried; });
  }
}

// Serves the waiting connections that the wait found readable, and the
// sender's request for room.
void serveActive(Waiting& waiting, const Activity& activity, Reception& reception) {
  for (int index = 0; index < activity.readable; ++index) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): epoll's own union
    const int fd = activity.events.at(static_cast<std::size_t>(index)).data.fd;
    if (fd == roomRequests.wake) {
      makeRequestedRoom(waiting, reception);
    } else {
      serveReadable(waiting, fd, reception);
    }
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
  if (fd < 0 && isOutOfDescriptors(errno) && waiting.count > 0) {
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
  startWaiting(waiting, connection, accepted + silenceLimit, reception.drops);
}

}  // namespace

void raiseDescriptorLimit() {
  descriptorsOpenAtStart = openDescriptorCount(sysconf(_SC_OPEN_MAX));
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

int openWithRoomMade(int (*open)()) {
  const int errnum = errno;
  std::unique_lock lock(roomRequests.mutex);
  if (!roomRequests.anyWaiting) {
    return -1;
  }
  roomRequests.asked = true;
  roomRequests.done = false;
  const std::uint64_t one = 1;
  if (write(roomRequests.wake, &one, sizeof one) < 0) {
    roomRequests.asked = false;
    errno = errnum;
    return -1;
  }
  roomRequests.answered.wait_for(lock, roomAnswerLimit, [] { return roomRequests.done; });
  const bool made = roomRequests.done && roomRequests.made;
  roomRequests.asked = false;
  roomRequests.done = false;
  if (!made) {
    // The caller reports its own failure.
    errno = errnum;
    return -1;
  }
  const int fd = open();
  roomRequests.retried = true;
  roomRequests.answered.notify_all();
  return fd;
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
