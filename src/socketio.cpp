#include "socketio.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

sockaddr_in ipv4Address(in_addr address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<std::uint16_t>(port));
  result.sin_addr = address;
  return result;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// No event tells when the peer acknowledges, so the send queue is looked at
// again after a pause that starts short, for a prompt peer, and grows, so
// that a slow one costs few looks.
constexpr std::chrono::milliseconds firstAcknowledgementPause{1};
constexpr std::chrono::milliseconds longestAcknowledgementPause{50};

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

// Waits until fd takes more data or deadline passes (false, ETIMEDOUT).
bool waitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return failWith(ETIMEDOUT);
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// writeAll within deadline. The data is marked as followed by more, the end
// of the stream, so that the end goes in the last data segment and the peer
// acknowledges both at once rather than the end after its delayed-ack timer.
bool writeAllBefore(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t written =
        send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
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

enum class PeerStream { open, ended, failed };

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
  return PeerStream::open;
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

// Waits, after the end of our stream, until the peer has acknowledged all of
// it; false with errno set when the connection ends first or deadline passes.
bool awaitAcknowledgement(int fd, Clock::time_point deadline) {
  PeerStream peer = PeerStream::open;
  for (auto pause = firstAcknowledgementPause;;
       pause = std::min(pause * 2, longestAcknowledgementPause)) {
    int failure = 0;
    if (peer == PeerStream::open) {
      peer = discardPending(fd);
      failure = peer == PeerStream::failed ? errno : 0;
    } else {
      // Once the peer's stream has ended, a read tells no more, not even a
      // reset; the socket's error does.
      failure = takeSocketError(fd);
      if (failure < 0) {
        return false;
      }
    }
    const int left = unacknowledged(fd);
    if (left < 0) {
      return false;
    }
    // Acknowledged is delivered, whatever the connection met afterwards.
    if (left == 0) {
      return true;
    }
    if (failure != 0) {
      return failConnection(fd, failure);
    }
    if (Clock::now() >= deadline) {
      return failWith(ETIMEDOUT);
    }
    // Once both ends are shut poll reports a hang-up at once, so after the
    // peer's end of stream there is nothing left to watch: it only pauses.
    pollfd entry{peer == PeerStream::open ? fd : -1, POLLIN, 0};
    const int timeout = std::min(pollTimeout(deadline), static_cast<int>(pause.count()));
    if (poll(&entry, 1, timeout) < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max(left.count(), std::chrono::milliseconds::rep{0}));
}

bool deliverAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!writeAllBefore(fd, data, deadline)) {
    return false;
  }
  if (shutdown(fd, SHUT_WR) < 0) {
    return failConnection(fd, errno);
  }
  return awaitAcknowledgement(fd, deadline);
}

ssize_t readOnce(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}
