// SPDX-License-Identifier: MIT
#include "delivery.h"

#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "socketio.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads of what the peer sent between two looks at the send queue: a peer
// that never stops sending must not keep the wait past its deadline.
constexpr int discardReadsPerLook = 16;

bool failWith(int errnum) {
  errno = errnum;
  return false;
}

// The error a socket holds, taken off it; 0 when none, -1 with errno set
// when it cannot be read.
int takeSocketError(int fd) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
    return -1;
  }
  return pending;
}

// Fails with the error that stands for callErrno, a failed call's errno on
// fd. The peer ending the connection shows as ECONNRESET whichever call met
// it first: that call may see ECONNRESET, EPIPE (a reset after the peer's end
// of stream, or one already taken) or ENOTCONN (a reset before a shutdown),
// and for the last two the socket's own error says what really happened.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a socket and an errno, as named
bool failConnection(int fd, int callErrno) {
  if (callErrno != EPIPE && callErrno != ENOTCONN) {
    return failWith(callErrno);
  }
  const int pending = takeSocketError(fd);
  if (pending < 0) {
    return false;
  }
  return failWith(pending == 0 || pending == EPIPE ? ECONNRESET : pending);
}

// Sends what of data fd takes now, without waiting, asking the system to put
// a notice on fd's error queue once the peer has acknowledged the last byte
// sent, which poll reports as POLLERR: the wait for the acknowledgement then
// sleeps until it comes. Asked for with each send rather than once for the
// socket, it costs no system call of its own. The data is marked as followed
// by more, the end of the stream, so that the end goes in the last data
// segment and the peer acknowledges both at once. Returns send's result.
ssize_t sendNoticed(int fd, std::string_view data) {
  iovec part{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(unsigned))> control{};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* request = CMSG_FIRSTHDR(&message);
  request->cmsg_level = SOL_SOCKET;
  request->cmsg_type = SO_TIMESTAMPING;
  request->cmsg_len = CMSG_LEN(sizeof(unsigned));
  const unsigned noticeOnAcknowledgement = SOF_TIMESTAMPING_TX_ACK;
  std::memcpy(CMSG_DATA(request), &noticeOnAcknowledgement, sizeof noticeOnAcknowledgement);
  return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
}

// Takes every notice off fd's error queue; each only says that the send
// queue is worth a look. False with errno set when the queue cannot be read.
bool takeNotices(int fd) {
  for (;;) {
    std::array<char, 256> control{};
    msghdr notice{};
    notice.msg_control = control.data();
    notice.msg_controllen = control.size();
    if (recvmsg(fd, &notice, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      }
      if (errno != EINTR) {
        return false;
      }
    }
  }
}

// Bytes of ours the peer has not acknowledged yet, the end of the stream
// counted as one; -1 with errno set when the count cannot be had.
int unacknowledged(int fd) {
  int count = 0;
  if (ioctl(fd, SIOCOUTQ, &count) < 0) {
    return -1;
  }
  return count;
}

// True, with errno set to ETIMEDOUT, once deadline has passed.
bool pastDeadline(Clock::time_point deadline) {
  if (Clock::now() < deadline) {
    return false;
  }
  errno = ETIMEDOUT;
  return true;
}

// Waits until fd may take more data, or has an error for the next send to
// meet; false with errno set when the delivery fails first (ETIMEDOUT when
// deadline passed).
bool waitWritable(int fd, Clock::time_point deadline) {
  while (!pastDeadline(deadline)) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, pollTimeout(deadline));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (ready > 0) {
      // A notice only, or the socket's error: the next send tells which.
      return (entry.revents & POLLERR) == 0 || takeNotices(fd);
    }
  }
  return false;
}

// Writes all of data to fd by deadline.
bool writeAllBy(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t written = sendNoticed(fd, data);
    if (written >= 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWritable(fd, deadline)) {
        return false;
      }
    } else if (errno != EINTR) {
      return failConnection(fd, errno);
    }
  }
  return true;
}

// What the peer's own stream has come to: open with nothing to read now,
// open with more perhaps still unread when one look's reads ran out, ended,
// or failed.
enum class PeerStream : std::uint8_t { open, unread, ended, failed };

// Reads and drops what the peer has sent so far, without waiting: it is
// never data for us, and left unread it would turn the close into a reset.
// On failed, errno is set.
PeerStream discardPending(int fd) {
  std::array<char, 4096> scratch{};
  for (int attempt = 0; attempt < discardReadsPerLook; ++attempt) {
    const ssize_t count = recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (count == 0) {
      return PeerStream::ended;
    }
    if (count < 0 && errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? PeerStream::open : PeerStream::failed;
    }
  }
  return PeerStream::unread;
}

enum class Look : std::uint8_t { delivered, failed, waiting };

// One look at a delivery whose end of stream has been sent: drops what the
// peer sent, then sees whether all is acknowledged, the connection has
// failed or deadline has passed. While waiting, left is how many bytes are
// still unacknowledged, the end counted as one. On failed, errno is set.
Look lookAfterTheEnd(int fd, Clock::time_point deadline, PeerStream& peer, int& left) {
  int failure = 0;
  if (peer == PeerStream::open || peer == PeerStream::unread) {
    peer = discardPending(fd);
    failure = peer == PeerStream::failed ? errno : 0;
  } else {
    // Once the peer's stream has ended, a read tells no more, not even a
    // reset; the socket's error does.
    failure = takeSocketError(fd);
    if (failure < 0) {
      return Look::failed;
    }
  }
  left = unacknowledged(fd);
  if (left < 0) {
    return Look::failed;
  }
  // Acknowledged is delivered, whatever the connection met afterwards.
  if (left == 0) {
    return Look::delivered;
  }
  if (failure != 0) {
    failConnection(fd, failure);
    return Look::failed;
  }
  return pastDeadline(deadline) ? Look::failed : Look::waiting;
}

// An epoll set that reports every change of fd's state, each once: the
// peer's data, the notice of an acknowledgement, an error, and the
// acknowledgement of our end, which only changes the connection's state.
// Such a change wakes the socket's waiters without naming an event, and
// after our end of stream fd is always writable, so asking for EPOLLOUT
// edge-triggered reports it. A plain poll cannot wait for it: it would see
// the lasting writability, or once both ends are shut the hang-up, at once.
// Returns the set, or -1 with errno set.
int watchStateChanges(int fd) {
  const int changes = epoll_create1(EPOLL_CLOEXEC);
  if (changes < 0) {
    return -1;
  }
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  interest.data.fd = fd;
  if (epoll_ctl(changes, EPOLL_CTL_ADD, fd, &interest) < 0) {
    const int failed = errno;
    close(changes);
    errno = failed;
    return -1;
  }
  return changes;
}

// Waits until fd's state changes, as changes reports it, or until; takes
// the notices off fd's error queue. False with errno set on failure.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the epoll set and its socket, as named
bool waitForChange(int changes, int fd, Clock::time_point until) {
  epoll_event event{};
  const int ready = epoll_wait(changes, &event, 1, pollTimeout(until));
  if (ready < 0) {
    return errno == EINTR;
  }
  return ready == 0 || (event.events & EPOLLERR) == 0 || takeNotices(fd);
}

// Waits until the peer sends, the notice of an acknowledgement comes, fd
// fails or until; takes the notices off fd's error queue. False with errno
// set on failure.
bool waitForNotice(int fd, Clock::time_point until) {
  pollfd entry{fd, POLLIN, 0};
  const int ready = poll(&entry, 1, pollTimeout(until));
  if (ready < 0) {
    return errno == EINTR;
  }
  return (entry.revents & POLLERR) == 0 || takeNotices(fd);
}

// Waits, after the end of our stream, until the peer has acknowledged all of
// it; false with errno set when the connection ends first or deadline
// passes. Between looks it sleeps until something changes that can change
// the answer: never on a timer but the deadline's.
bool awaitAcknowledgement(int fd, Clock::time_point deadline) {
  PeerStream peer = PeerStream::open;
  int left = 0;
  Look look = lookAfterTheEnd(fd, deadline, peer, left);
  // Made only when needed: most deliveries never wait for the end alone.
  int changes = -1;
  while (look == Look::waiting) {
    bool waited = false;
    // While more than the end is left, the notice for the last byte of data
    // is still to come, and a plain poll wakes for it, for the peer's data
    // and for an error. None comes for an end that went alone (the system
    // may send the last data segment before the shutdown), and once the
    // peer's stream has ended poll reports it at once: then only the
    // connection's state tells.
    if (left > 1 && peer != PeerStream::ended) {
      waited = waitForNotice(fd, deadline);
    } else {
      if (changes < 0) {
        changes = watchStateChanges(fd);
      }
      // What one look left unread brings no new change: it is read at once.
      if (changes >= 0) {
        waited = waitForChange(changes, fd, peer == PeerStream::unread ? Clock::now() : deadline);
      }
    }
    look = waited ? lookAfterTheEnd(fd, deadline, peer, left) : Look::failed;
  }
  const int failed = errno;
  if (changes >= 0 && close(changes) < 0) {
    return false;
  }
  errno = failed;
  return look == Look::delivered;
}

}  // namespace

bool limitStalls(int fd, std::chrono::milliseconds stallLimit) {
  const auto limit = static_cast<unsigned>(stallLimit.count());
  return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) == 0;
}

bool deliverAll(int fd, std::string_view data, std::chrono::milliseconds total) {
  const Clock::time_point deadline = Clock::now() + total;
  if (!writeAllBy(fd, data, deadline)) {
    return false;
  }
  if (shutdown(fd, SHUT_WR) < 0) {
    return failConnection(fd, errno);
  }
  return awaitAcknowledgement(fd, deadline);
}
