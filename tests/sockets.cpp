#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace harness {

sockaddr_in loopback(int port, const char* address) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

sockaddr* asSockaddr(sockaddr_in* address) {
  return reinterpret_cast<sockaddr*>(address);
}

namespace {

// More than loopback hands over in one read.
constexpr std::size_t wholeRead = 65536;

// Reads fd until end of stream, at most chunk bytes a read, pausing after
// each; nullopt on a read error or when deadline passes.
std::optional<std::string> readToEndPaced(int fd, Clock::time_point deadline, std::size_t chunk,
                                          milliseconds pause) {
  std::string data;
  std::vector<char> piece(chunk);
  for (;;) {
    if (!waitReadable(fd, deadline)) {
      return std::nullopt;
    }
    const ssize_t count = recv(fd, piece.data(), piece.size(), 0);
    if (count == 0) {
      return data;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    data.append(piece.data(), static_cast<std::size_t>(count));
    // The pace of a slow server played, not a wait for something to happen;
    // only a reset ends it early, since the next read would fail with it.
    pollfd failure{fd, 0, 0};
    if (pause > milliseconds{0} && poll(&failure, 1, static_cast<int>(pause.count())) > 0 &&
        (failure.revents & POLLERR) != 0) {
      return std::nullopt;
    }
  }
}

}  // namespace

bool isFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = fd >= 0 && bind(fd, asSockaddr(&address), sizeof address) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return bound;
}

int freePort() {
  // Bound the way Client binds, on every interface: a port that is free on
  // 127.0.0.1 alone may still be held on 127.0.0.2 by a peer's connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, asSockaddr(&address), sizeof address) < 0 ||
      getsockname(fd, asSockaddr(&address), &length) < 0) {
    fail("probe for a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// --- Connection --------------------------------------------------------------

Connection::~Connection() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool Connection::sendAll(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> Connection::readToEnd(milliseconds timeout) const {
  return readToEndPaced(fd_, Clock::now() + timeout, wholeRead, milliseconds{0});
}

std::optional<std::string> Connection::readToEndSlowly(std::size_t chunk, milliseconds pause,
                                                       milliseconds timeout) const {
  return readToEndPaced(fd_, Clock::now() + timeout, chunk, pause);
}

std::optional<std::string> Connection::readExactly(std::size_t count, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string data(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    if (!waitReadable(fd_, deadline)) {
      return std::nullopt;
    }
    const ssize_t got = recv(fd_, data.data() + have, count - have, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    have += static_cast<std::size_t>(got);
  }
  return data;
}

bool Connection::waitForReset(milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // A reset leaves an error on the socket and ends both directions; a normal
  // end of stream from the other side does neither.
  for (;;) {
    pollfd entry{fd_, 0, 0};
    const int ready = poll(&entry, 1, remainingMs(deadline));
    if (ready > 0 && (entry.revents & POLLERR) != 0) {
      return true;
    }
    if (ready == 0 || (ready < 0 && errno != EINTR)) {
      return false;
    }
  }
}

bool Connection::seesEndOfStream(milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  char byte = 0;
  if (!waitReadable(fd_, deadline)) {
    return false;
  }
  return recv(fd_, &byte, 1, 0) == 0;
}

int Connection::pendingError() const {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
    fail("getsockopt SO_ERROR");
  }
  return pending;
}

void Connection::shutdownWrite() const {
  shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  const linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd_);
  fd_ = -1;
}

void Connection::closeNow() {
  close(fd_);
  fd_ = -1;
}

namespace {

// A TCP socket with flags, bound to sourceAddress when one is given.
int peerSocket(int flags, const char* sourceAddress) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) {
    fail("socket");
  }
  if (sourceAddress != nullptr) {
    sockaddr_in source = loopback(0, sourceAddress);
    if (bind(fd, asSockaddr(&source), sizeof source) < 0) {
      close(fd);
      fail("bind to source address");
    }
  }
  return fd;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): from where and to where, named apart
std::optional<Connection> connectTo(int port, const char* sourceAddress, const char* address) {
  Connection connection(peerSocket(0, sourceAddress));
  sockaddr_in target = loopback(port, address);
  if (connect(connection.fd(), asSockaddr(&target), sizeof target) < 0) {
    if (errno == ECONNREFUSED) {
      return std::nullopt;
    }
    fail("connect");
  }
  return connection;
}

Connection startConnecting(int port, const char* sourceAddress) {
  Connection connection(peerSocket(SOCK_NONBLOCK, sourceAddress));
  sockaddr_in target = loopback(port);
  if (connect(connection.fd(), asSockaddr(&target), sizeof target) < 0 && errno != EINPROGRESS) {
    fail("connect");
  }
  return connection;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a port and a text, named apart
bool sendWithTheHandshake(int port, std::string_view text) {
  Connection connection(peerSocket(0, nullptr));
  const int seconds = 1;
  if (setsockopt(connection.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) < 0) {
    fail("setsockopt TCP_DEFER_ACCEPT");
  }
  sockaddr_in target = loopback(port);
  if (connect(connection.fd(), asSockaddr(&target), sizeof target) < 0) {
    return false;
  }
  return connection.sendAll(text);
}

bool Connection::waitConnected(milliseconds timeout) const {
  pollfd entry{fd_, POLLOUT, 0};
  if (poll(&entry, 1, remainingMs(Clock::now() + timeout)) <= 0) {
    return false;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  return pendingError() == 0 && getpeername(fd_, asSockaddr(&peer), &length) == 0;
}

// --- Server ------------------------------------------------------------------

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a count and two sizes, as named
Server::Server(int backlog, int receiveBufferBytes, int segmentBytes, const char* address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail("socket");
  }
  if (receiveBufferBytes != 0 &&
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes) < 0) {
    fail("setsockopt SO_RCVBUF");
  }
  // Announced in the handshake, so it binds the sender from its first segment.
  if (segmentBytes != 0 &&
      setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segmentBytes, sizeof segmentBytes) < 0) {
    fail("setsockopt TCP_MAXSEG");
  }
  sockaddr_in local = loopback(0, address);
  if (bind(fd_, asSockaddr(&local), sizeof local) < 0 || ::listen(fd_, backlog) < 0) {
    fail("bind or listen");
  }
  socklen_t length = sizeof local;
  getsockname(fd_, asSockaddr(&local), &length);
  port_ = ntohs(local.sin_port);
}

Server::~Server() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

std::optional<Connection> Server::accept(milliseconds timeout) const {
  if (!waitReadable(fd_, Clock::now() + timeout)) {
    return std::nullopt;
  }
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    fail("accept");
  }
  return Connection(fd);
}

bool Server::hasPendingConnection() const {
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

}  // namespace harness
