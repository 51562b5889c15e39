// SPDX-License-Identifier: MIT
// Loopback TCP for the tests: connections to play Client's server and its
// peers with, listening servers, and free ports.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "basics.h"

namespace harness {

// The IPv4 address address:port.
sockaddr_in loopback(int port, const char* address = "127.0.0.1");
sockaddr* asSockaddr(sockaddr_in* address);

// A port that is free on every interface right now (bound to 0, read back,
// closed).
int freePort();

// True when port can be bound on every interface right now, as Client binds.
bool isFree(int port);

// An open TCP connection, closed when it goes out of scope.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }
  bool sendAll(std::string_view data) const;
  // Reads until end of stream; nullopt on a read error or when timeout passes.
  std::optional<std::string> readToEnd(milliseconds timeout = defaultTimeout) const;
  // Reads until end of stream the way a slow server does, at most chunk bytes
  // a read and a pause after each; nullopt as for readToEnd.
  std::optional<std::string> readToEndSlowly(std::size_t chunk, milliseconds pause,
                                             milliseconds timeout = defaultTimeout) const;
  // Reads exactly count bytes; nullopt when the stream ends, fails or timeout
  // passes first.
  std::optional<std::string> readExactly(std::size_t count,
                                         milliseconds timeout = defaultTimeout) const;
  // Waits until a reset from the other end has arrived; false when timeout
  // passes first.
  bool waitForReset(milliseconds timeout = defaultTimeout) const;
  // True when the peer ended the stream normally (a read of 0) within timeout.
  bool seesEndOfStream(milliseconds timeout = defaultTimeout) const;
  // The error the socket holds, 0 when none: ECONNRESET once a reset has
  // arrived, even after a normal end of stream was read.
  int pendingError() const;
  // True once a connection begun by startConnecting is set up; false when
  // it failed or timeout passed first.
  bool waitConnected(milliseconds timeout = defaultTimeout) const;
  // Half-closes the sending side.
  void shutdownWrite() const;
  // Closes with a reset instead of a normal end of stream.
  void reset();
  // Closes now, as the destructor would: a reset when data lies unread.
  void closeNow();

 private:
  int fd_;
};

// Connects to address:port, from sourceAddress when one is given; nullopt
// when the connection is refused.
std::optional<Connection> connectTo(int port, const char* sourceAddress = nullptr,
                                    const char* address = "127.0.0.1");

// Enough pending connections for any test's burst of peers.
inline constexpr int defaultBacklog = 64;

// A server's receive buffer as a new connection on a real network has it:
// less than one message, which then arrives in small pieces.
inline constexpr int smallWindow = 2048;

// Begins connecting to 127.0.0.1:port and returns at once, so that a
// listener whose backlog is full cannot hold the caller; see waitConnected.
// The connection does not block: sendAll suits short texts only.
Connection startConnecting(int port, const char* sourceAddress = nullptr);

// Connects to 127.0.0.1:port and sends text, the system holding back the
// handshake's last ACK for it (TCP_DEFER_ACCEPT on the connecting side), so
// that the text is there when the listener accepts. False when the
// connection or the send failed.
bool sendWithTheHandshake(int port, std::string_view text);

// A listening TCP socket on 127.0.0.1 and a port the system chose.
class Server {
 public:
  // backlog 0 holds one pending connection; while it is held, the system
  // drops further connection attempts and their connect blocks. A
  // receiveBufferBytes other than 0 is the receive buffer of every accepted
  // connection, set before listening so that the window offered from the
  // first segment on is that small. A segmentBytes other than 0 is the most
  // each accepted connection takes in one segment, as a path with a smaller
  // MTU than loopback's has: a message then comes in many segments.
  // address is the loopback address it listens on.
  explicit Server(int backlog = defaultBacklog, int receiveBufferBytes = 0, int segmentBytes = 0,
                  const char* address = "127.0.0.1");
  // A server whose port makes Client wait `wait` seconds between passes.
  // This and withFill follow Client's rule for ports (client_helpers.cpp).
  static Server withWait(int wait, int receiveBufferBytes = 0);
  // A server whose port makes Client fill its message with fill.
  static Server withFill(unsigned char fill);
  Server(Server&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  ~Server();

  int port() const { return port_; }
  int fd() const { return fd_; }
  std::optional<Connection> accept(milliseconds timeout = defaultTimeout) const;
  // True when a connection is waiting to be accepted right now.
  bool hasPendingConnection() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace harness
