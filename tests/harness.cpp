#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// This C library's <sys/pidfd.h> lacks the C++ linkage guards its other
// headers have.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace harness {

namespace {

// Reads errno itself, so a caller that holds an error number, such as the result of posix_spawn,
// has to store it in errno first.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + errorText(errno));
}

// Takes the port in host byte order. Port 0 is valid for bind and lets the system choose, which
// Server and peerSocket rely on.
sockaddr_in loopback(int port, const char* address = "127.0.0.1") {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

sockaddr* asSockaddr(sockaddr_in* address) {
  return reinterpret_cast<sockaddr*>(address);
}

// Waits until fd is readable; false when deadline passes first.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The time left is worked out anew on each turn, so a signal that interrupts poll cannot
    // stretch the wait. After the deadline it is 0, and poll still looks once without sleeping.
    const int ready = poll(&entry, 1, remainingMs(deadline));
    // poll reports POLLHUP and POLLERR unasked, so true means that a read will not block, not that
    // there are bytes to read.
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      fail("poll");
    }
  }
}

// A pseudo-terminal for a child's standard output: the master end to read,
// the slave end to hand over. The slave is raw, so that no line end is
// rewritten on the way (no CR added before LF).
std::array<int, 2> openRawTerminal() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
    fail("openpty");
  }
  termios mode{};
  if (tcgetattr(slave, &mode) < 0) {
    fail("tcgetattr");
  }
  cfmakeraw(&mode);
  // openpty takes no close-on-exec flag, so it is set on both ends afterwards. The copy that dup2
  // makes as the child's standard output does not carry the flag and survives exec.
  if (tcsetattr(slave, TCSANOW, &mode) < 0 || fcntl(master, F_SETFD, FD_CLOEXEC) < 0 ||
      fcntl(slave, F_SETFD, FD_CLOEXEC) < 0) {
    fail("tcsetattr or FD_CLOEXEC");
  }
  return {master, slave};
}

// Gives the terminal whose master end is fd rows of columns.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the terminal, then its width
void setTerminalColumns(int fd, int columns) {
  constexpr unsigned short rows = 24;
  const winsize size{.ws_row = rows,
                     .ws_col = static_cast<unsigned short>(columns),
                     .ws_xpixel = 0,
                     .ws_ypixel = 0};
  if (ioctl(fd, TIOCSWINSZ, &size) < 0) {
    fail("TIOCSWINSZ");
  }
}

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
    // The orderly end of stream is the one exit that hands the data over. If the other side keeps
    // the stream open until the deadline, what was collected is dropped and the caller gets
    // nullopt.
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

// The result is meant for poll, which takes a negative timeout as endless, so a passed deadline
// becomes 0. The cast cuts off fractions: with 0.9 ms left the result is already 0.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Inherited entries whose name is set anew are left out and the settings are appended. With A=1
// and B=2 inherited and A=3 given, the result is B=2, A=3. Leaving both A entries in would let the
// child find the old one first.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> result;
  // Without '=' the find gives npos, and substr then takes the whole text as the name.
  const auto nameOf = [](std::string_view setting) { return setting.substr(0, setting.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view existing(*entry);
    if (std::none_of(settings.begin(), settings.end(), [&](const std::string& setting) {
          return nameOf(setting) == nameOf(existing);
        })) {
      result.emplace_back(existing);
    }
  }
  result.insert(result.end(), settings.begin(), settings.end());
  return result;
}

std::string errorText(int errnum) {
  std::array<char, 256> text{};
  // The returned pointer may refer to a constant string rather than to the buffer, so the buffer
  // must not be read in its place.
  return strerror_r(errnum, text.data(), text.size());  // the GNU one, returning the text
}

std::string failureLine(std::string_view message, int errnum) {
  return std::string(message) + ": " + errorText(errnum) + "\n";
}

// These draw as Client does, with the C library's generator; tests that use
// them draw on one thread.
unsigned char expectedFill(int serverPort) {
  // Seeding with the port makes the first draw depend on the port alone, so repeated calls agree.
  // The result lies in 33 to 128: remainder 0 gives 33 and remainder 95 gives 128.
  std::srand(static_cast<unsigned>(serverPort));  // NOLINT(concurrency-mt-unsafe)
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return static_cast<unsigned char>(std::rand() % 96 + 33);
}

int expectedWait(int serverPort) {
  std::srand(static_cast<unsigned>(serverPort));  // NOLINT(concurrency-mt-unsafe)
  // The first draw after seeding is the one expectedFill uses, so it is thrown away here. The
  // second gives the wait, from 2 to 11.
  std::rand();                  // NOLINT(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return std::rand() % 10 + 2;  // NOLINT(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
}

// For client port 5000 and fill byte 'A' this is "5000#" followed by 16000 times 'A', 16005 bytes
// in all.
std::string expectedMessage(int clientPort, int serverPort) {
  return std::to_string(clientPort) + "#" +
         std::string(16000, static_cast<char>(expectedFill(serverPort)));
}

int freePort() {
  // Bound the way Client binds, on every interface: a port that is free on
  // 127.0.0.1 alone may still be held on 127.0.0.2 by a peer's connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port field stays 0, so bind picks a free port and getsockname writes it back into the same
  // structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, asSockaddr(&address), sizeof address) < 0 ||
      getsockname(fd, asSockaddr(&address), &length) < 0) {
    fail("probe for a free port");
  }
  // Closing the probe gives the port up before the caller can bind it, so another process may take
  // it in between. startOnFreePort tries again for that reason.
  close(fd);
  return ntohs(address.sin_port);
}

namespace {

// The first of up to `attempts` candidates that make gives whose port has
// what Client derives from it as wanted.
template <typename Make, typename PortOf>
auto firstWhosePort(const std::function<bool(int port)>& isWanted, int attempts,
                    const std::string& wanted, Make make, PortOf portOf) {
  // A rejected candidate is destroyed at the end of its turn. For a Server that closes the
  // listening socket before the next one is opened, so the tries do not pile up descriptors.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto candidate = make();
    if (isWanted(portOf(candidate))) {
      return candidate;
    }
  }
  throw std::runtime_error("no free port gives the wanted " + wanted);
}

// For a server port: whether Client waits `wait` seconds between passes.
// One port in ten gives any one wait; a few hundred tries cannot all miss.
std::function<bool(int port)> waitIs(int wait) {
  return [wait](int port) { return expectedWait(port) == wait; };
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

int freePortWithWait(int wait) {
  // Below the range the system takes ports 0 and outgoing connections from,
  // so that no other process is handed it meanwhile, and tried in turn from
  // a random one: the system's own choice narrows to a few ports once
  // thousands of closed connections wait out TIME_WAIT in that range.
  const int first = 1024;
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  const int end = ephemeral > first ? ephemeral : 65536;
  const int count = end - first;
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
  for (int step = 0; step < count; ++step) {
    const int port = first + (start + step) % count;
    if (expectedWait(port) != wait) {
      continue;
    }
    if (isFree(port)) {
      return port;
    }
  }
  throw std::runtime_error("no free port gives the wanted wait");
}

// --- Connection --------------------------------------------------------------

Connection::~Connection() {
  // reset and closeNow leave -1 here. Closing the old number a second time could hit a descriptor
  // opened since under the same number.
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool Connection::sendAll(std::string_view data) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a connection that the other side has ended into an EPIPE
    // error, hence false. Without it SIGPIPE would by default end the test process.
    const ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // send may accept only a part. If it takes 10000 of 16005 bytes, the next turn sends the
    // remaining 6005.
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> Connection::readToEnd(milliseconds timeout) const {
  return readToEndPaced(fd_, Clock::now() + timeout, wholeRead, milliseconds{0});
}

std::optional<std::string> Connection::readToEndSlowly(std::size_t chunk, milliseconds pause,
                                                       milliseconds timeout) const {
  // The timeout covers the pauses too. Reading 16000 bytes in chunks of 1000 with a pause of 10 ms
  // takes at least 16 reads, so some 160 ms go to pausing alone.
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
    // Only the missing bytes are asked for, so whatever follows them stays in the socket for the
    // next read. A count of 0 never gets here and returns an empty string.
    const ssize_t got = recv(fd_, data.data() + have, count - have, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // The stream ended or failed before count bytes had come. The part already read is dropped
    // with it.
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
    // Asking for no events keeps unread data from waking poll, while errors are reported
    // regardless. The received data stays untouched for a later read.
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
  // Data that is waiting makes this false and loses its first byte, so call it where nothing more
  // than the end is expected. A read error gives false as well.
  return recv(fd_, &byte, 1, 0) == 0;
}

// Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up.
int Connection::pendingError() const {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
    fail("getsockopt SO_ERROR");
  }
  return pending;
}

// Ends only the sending direction: the other side reads an end of stream, while this side can
// still receive its answer.
void Connection::shutdownWrite() const {
  shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
  // of the normal end. It has to be set before the close, which is what acts on it.
  const linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd_);
  fd_ = -1;
}

void Connection::closeNow() {
  // Without the linger option, data already handed to the system is still delivered after the
  // close. Linux sends a reset here too, however, if received data was left unread.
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
  // The Connection owns the descriptor before connect is tried, so both the early return and the
  // exception close it.
  Connection connection(peerSocket(0, sourceAddress));
  sockaddr_in target = loopback(port, address);
  if (connect(connection.fd(), asSockaddr(&target), sizeof target) < 0) {
    // A refusal just means that nothing listens on the port, which callers may expect, so it is a
    // value. Other errors throw.
    if (errno == ECONNREFUSED) {
      return std::nullopt;
    }
    fail("connect");
  }
  return connection;
}

Connection startConnecting(int port, const char* sourceAddress) {
  // The socket stays non-blocking after the connection is made. sendAll on it returns false once
  // the send buffer is full, instead of waiting for room.
  Connection connection(peerSocket(SOCK_NONBLOCK, sourceAddress));
  sockaddr_in target = loopback(port);
  // EINPROGRESS is the normal answer of a non-blocking connect. Whether the attempt succeeds shows
  // later, in waitConnected.
  if (connect(connection.fd(), asSockaddr(&target), sizeof target) < 0 && errno != EINPROGRESS) {
    fail("connect");
  }
  return connection;
}

bool Connection::waitConnected(milliseconds timeout) const {
  pollfd entry{fd_, POLLOUT, 0};
  if (poll(&entry, 1, remainingMs(Clock::now() + timeout)) <= 0) {
    return false;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // A socket becomes writable when connecting fails as well, so the pending error is what tells
  // the outcomes apart. It can be read only after the poll, being 0 while the handshake still
  // runs. getpeername confirms that there is a peer.
  return pendingError() == 0 && getpeername(fd_, asSockaddr(&peer), &length) == 0;
}

// --- Server ------------------------------------------------------------------

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a count and two sizes, as named
Server::Server(int backlog, int receiveBufferBytes, int segmentBytes, const char* address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail("socket");
  }
  // Set before listen because accepted connections take the buffer size over, and the window scale
  // is settled during the handshake. A value of 0 keeps the system's default.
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
  // The socket was bound to port 0, so the number the system chose is known only from here on.
  getsockname(fd_, asSockaddr(&local), &length);
  port_ = ntohs(local.sin_port);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a wait in seconds and a size in bytes
Server Server::withWait(int wait, int receiveBufferBytes) {
  // The chosen Server is already listening when it is returned. Unlike with freePortWithWait,
  // there is no moment in which another process could take the port.
  return firstWhosePort(
      waitIs(wait), 500, "wait", [=] { return Server(defaultBacklog, receiveBufferBytes); },
      [](const Server& server) { return server.port(); });
}

// The fill byte has to lie in 33 to 128, the range of expectedFill. For any other value all tries
// fail and an exception ends the search.
Server Server::withFill(unsigned char fill) {
  // One port in 96 gives any one fill byte; 3000 tries all miss once in 10^13.
  return firstWhosePort([fill](int port) { return expectedFill(port) == fill; }, 3000, "fill byte",
                        [] { return Server(); },
                        [](const Server& server) { return server.port(); });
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
  // Close-on-exec belongs to the single descriptor and does not pass from the listening socket, so
  // it is asked for again. Otherwise a program started later could hold the connection open.
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    fail("accept");
  }
  return Connection(fd);
}

// Only looks, with a timeout of 0. The connection stays in the queue for a later accept.
bool Server::hasPendingConnection() const {
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

// --- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const StartOptions& options) {
  // Index 0 is the end read here and index 1 the one for the child, the same order as master and
  // slave from openRawTerminal. Both pairs are made even if a stream goes elsewhere, so the
  // clean-up below is the same for all options.
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (options.stdoutOnTerminal) {
    // Read like a pipe; a read of EIO after the child has ended is the end.
    out = openRawTerminal();
    // Set before the child starts, so that the width is there when it first asks.
    if (options.terminalColumns > 0) {
      setTerminalColumns(out[0], options.terminalColumns);
    }
  } else if (pipe2(out.data(), O_CLOEXEC) < 0) {
    fail("pipe");
  }
  if (pipe2(err.data(), O_CLOEXEC) < 0) {
    fail("pipe");
  }
  // The system rounds the capacity up, to a page at least, so a pipe asked to hold 1 byte holds
  // 4096 where pages are of that size. On a terminal this call fails, so the two options exclude
  // each other.
  if (options.stdoutPipeCapacity > 0 &&
      fcntl(out[1], F_SETPIPE_SZ, options.stdoutPipeCapacity) < 0) {
    fail("F_SETPIPE_SZ");
  }
  // The flag belongs to the open file, which the child's copy of this end shares, so the child
  // finds its standard output non-blocking. The end read here is a separate open file and is not
  // affected.
  if (options.stdoutNonBlocking && fcntl(out[1], F_SETFL, O_NONBLOCK) < 0) {
    fail("O_NONBLOCK on the standard output pipe");
  }

  // The child carries these actions out in the order in which they are added. Standard output is
  // therefore settled before standard error may copy it, and the closing of everything else comes
  // last.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.closeStdin) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  }
  if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (!options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  if (options.closeStderr) {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else if (options.stderrIntoStdout) {
    // Copies whatever standard output has become by now: pipe, terminal or file. It needs that
    // stream open, so it does not go together with closeStdout.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  // Client starts with the standard three only, whatever the test runner
  // left open, and those the test hands down on purpose: copies of one
  // descriptor on /dev/null that lies above them, so that the close after
  // the copies takes it too.
  const int firstClosed = STDERR_FILENO + 1 + options.inheritedDescriptors;
  int handedDown = -1;
  if (options.inheritedDescriptors > 0) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    handedDown = null < 0 ? -1 : fcntl(null, F_DUPFD_CLOEXEC, firstClosed);
    if (handedDown < 0) {
      fail("/dev/null to hand down");
    }
    close(null);
  }
  // With 2 descriptors to hand down, firstClosed is 5: the child gets copies at 3 and 4, and the
  // source lies at 5 or above. Pipe ends that happen to have the numbers 3 or 4 may be
  // overwritten, as they were already copied to 1 and 2.
  for (int fd = STDERR_FILENO + 1; fd < firstClosed; ++fd) {
    posix_spawn_file_actions_adddup2(&actions, handedDown, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);

  const std::string executable =
      options.executable.empty() ? std::string(CLIENT_EXECUTABLE) : options.executable;
  std::vector<std::string> words{executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of words, so words must not change or go away before the
  // spawn is done. The same holds for settings and envp.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  const std::vector<std::string> settings = environmentWith(options.environment);
  std::vector<char*> envp;
  envp.reserve(settings.size() + 1);
  for (const auto& setting : settings) {
    envp.push_back(const_cast<char*>(setting.c_str()));  // NOLINT: posix_spawn only reads it
  }
  envp.push_back(nullptr);

  // An ignored signal stays ignored across exec, so SIGPIPE is ignored here
  // while the child starts; otherwise the child gets it at its default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t sigpipeOnly;
  sigemptyset(&sigpipeOnly);
  sigaddset(&sigpipeOnly, SIGPIPE);
  struct sigaction savedSigpipe = {};
  if (options.sigpipeIgnored) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // Signal dispositions belong to the whole process, so the test process ignores SIGPIPE as well
    // until the saved action is put back after the spawn.
    sigaction(SIGPIPE, &ignore, &savedSigpipe);
  } else {
    posix_spawnattr_setsigdefault(&attributes, &sigpipeOnly);
    // Without this flag the signal set has no effect, and a SIGPIPE ignored by the test process
    // would stay ignored in the child.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }

  // A hard limit cannot be raised again once lowered, so prlimit sets both
  // for the child alone and then becomes the program, keeping its process.
  const std::string nofile = "--nofile=" + std::to_string(options.descriptorLimit);
  std::array<std::string, 3> limiter{"prlimit", nofile, "--"};
  if (options.descriptorLimit > 0) {
    // With a limit of 64 the command becomes "prlimit --nofile=64 -- program arguments". The "--"
    // keeps prlimit from taking the program's arguments for its own options.
    argv.insert(argv.begin(), {limiter[0].data(), limiter[1].data(), limiter[2].data()});
  }
  // The child inherits the soft limit; the test process gets its own back
  // at once.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // Lowered only now, after the pipes and /dev/null are open, because the limit holds for the test
  // process too and could make those calls fail. The hard limit is left as it is, which is what
  // allows raising the soft one again.
  if (options.softDescriptorLimit > 0) {
    const rlimit limited{static_cast<rlim_t>(options.softDescriptorLimit), saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &limited);
  }
  // posix_spawnp looks prlimit up in PATH, while the program itself is started by its path. Both
  // return the error number instead of setting errno, so it is kept until the clean-up is over.
  const int spawned =
      options.descriptorLimit > 0
          ? posix_spawnp(&pid_, limiter[0].c_str(), &actions, &attributes, argv.data(), envp.data())
          : posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  setrlimit(RLIMIT_NOFILE, &saved);
  if (options.sigpipeIgnored) {
    sigaction(SIGPIPE, &savedSigpipe, nullptr);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (handedDown >= 0) {
    close(handedDown);
  }
  // The child has its own copies of these ends. If they stayed open here, the pipes would never
  // report an end after the child is gone, and waitForExit would drain until its deadline.
  close(out[1]);
  close(err[1]);
  stdout_ = out[0];
  stderr_fd_ = err[0];
  // A stream that goes elsewhere counts as ended from the start, so that pump does not wait for
  // output on a pipe nobody writes to.
  stdoutOpen_ = !options.closeStdout && options.stdoutPath.empty();
  stderrOpen_ = !options.closeStderr && !options.stderrIntoStdout;
  if (spawned != 0) {
    errno = spawned;
    fail("posix_spawn");
  }
}

ChildProcess::~ChildProcess() {
  // A stored status means the child has been reaped and its number may belong to another process
  // by now, so nothing is killed. Otherwise the waitpid after the kill keeps it from staying
  // behind as a zombie.
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  close(stdout_);
  close(stderr_fd_);
}

// Waits for output once, reads at most one chunk from each ready stream and files it under lines_
// or stderr_. False means that the deadline came first or that both streams are at their end;
// callers that care look at the open flags. True may also come without new text.
bool ChildProcess::pump(Clock::time_point deadline) {
  // poll skips an entry whose descriptor is -1 and leaves its revents at 0. While stdoutHeld_ is
  // set, standard output is thus left unread, though it still counts as open.
  std::array<pollfd, 2> entries{{{stdoutOpen_ && !stdoutHeld_ ? stdout_ : -1, POLLIN, 0},
                                 {stderrOpen_ ? stderr_fd_ : -1, POLLIN, 0}}};
  if (!stdoutOpen_ && !stderrOpen_) {
    return false;
  }
  const int ready = poll(entries.data(), entries.size(), remainingMs(deadline));
  // After an interruption no revents are set, so the loop below reads nothing and the caller
  // simply pumps again.
  if (ready < 0 && errno != EINTR) {
    fail("poll");
  }
  if (ready == 0) {
    return false;
  }
  std::array<char, 65536> chunk{};
  for (auto& entry : entries) {
    // Once the writers are gone and the pipe is empty, POLLHUP comes without POLLIN. It has to
    // lead to a read all the same, since only the read's result marks the stream as ended.
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    const bool isStdout = entry.fd == stdout_;
    const ssize_t count = read(entry.fd, chunk.data(), chunk.size());
    // A pipe ends with 0, a terminal with an error, so both results count as the end.
    if (count <= 0) {
      (isStdout ? stdoutOpen_ : stderrOpen_) = false;
      continue;
    }
    if (!isStdout) {
      stderr_.append(chunk.data(), static_cast<std::size_t>(count));
      continue;
    }
    // A read may stop in the middle of a line. "ab\ncd" files "ab" and keeps "cd", and a following
    // "e\n" completes it to "cde". Lines are stored without their newline, and text that never
    // gets one stays out of lines_.
    partial_.append(chunk.data(), static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n', start)) {
      lines_.push_back(partial_.substr(start, end - start));
      start = end + 1;
    }
    partial_.erase(0, start);
  }
  return stdoutOpen_ || stderrOpen_;
}

std::optional<std::string> ChildProcess::waitForLine(
    const std::function<bool(const std::string&)>& matches, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // nextLine_ is shared by all line waits and moves past each line looked at, matching or not. A
    // later wait therefore does not find a line that an earlier one skipped, so waits have to
    // follow the order of the output.
    for (; nextLine_ < lines_.size(); ++nextLine_) {
      if (matches(lines_[nextLine_])) {
        return lines_[nextLine_++];
      }
    }
    // Lines already gathered are searched first, so they are found even with a timeout of 0. A
    // pump that returns false has added no line, so nothing is missed by stopping here.
    if (Clock::now() >= deadline || !pump(deadline)) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::waitForLineStartingWith(std::string_view prefix,
                                                                 milliseconds timeout) {
  return waitForLine([prefix](const std::string& line) { return line.starts_with(prefix); },
                     timeout);
}

std::optional<std::string> ChildProcess::waitForLinesStartingWith(std::string_view prefix,
                                                                  std::size_t lineCount,
                                                                  milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto first = waitForLineStartingWith(prefix, timeout);
  if (!first) {
    return std::nullopt;
  }
  std::string lines = *first + "\n";
  // Only the first line has to start with the prefix; the following ones are taken whatever they
  // say. With lineCount 3 two more are added, each with its newline put back.
  for (std::size_t line = 1; line < lineCount; ++line) {
    // All lines share one deadline. The time left may be negative by now, and a line already
    // gathered is still taken then.
    const auto next =
        waitForLine([](const std::string&) { return true; },
                    std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!next) {
      return std::nullopt;
    }
    lines += *next + "\n";
  }
  return lines;
}

// Needs a child started with stdoutOnTerminal. On a pipe the call fails and throws.
void ChildProcess::resizeTerminal(int columns) const {
  setTerminalColumns(stdout_, columns);
}

// Also searches lines that earlier waits have passed, and leaves nextLine_ alone if it finds one
// there. Otherwise it waits like any line wait and moves nextLine_ past the match.
bool ChildProcess::waitUntilPrinted(std::string_view prefix, milliseconds timeout) {
  const bool printed = std::any_of(lines_.begin(), lines_.end(), [prefix](const std::string& line) {
    return line.starts_with(prefix);
  });
  return printed || waitForLineStartingWith(prefix, timeout).has_value();
}

int ChildProcess::errorTextCount(std::string_view text) const {
  int found = 0;
  // Going on one character after each hit counts overlapping ones too: "aa" occurs twice in "aaa".
  for (auto at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1)) {
    ++found;
  }
  return found;
}

// The occurrences are counted over all error output since the start, not from this call on. To
// wait for one more, pass the present errorTextCount plus one.
bool ChildProcess::waitForErrorText(std::string_view text, int occurrences, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (errorTextCount(text) >= occurrences) {
      return true;
    }
    if (Clock::now() >= deadline || !pump(deadline)) {
      return false;
    }
  }
}

// Reads nothing, so the output stays in the pipe and keeps taking up room there. An ended stream
// counts as readable too.
bool ChildProcess::waitForUnreadOutput(milliseconds timeout) const {
  return stdoutOpen_ && waitReadable(stdout_, Clock::now() + timeout);
}

bool ChildProcess::standardOutputIsFull() const {
  // Asked of the process's own descriptor: a pipe whose unread bytes
  // start within a page can be full with less than its capacity in it.
  const int process = pidfd_open(pid_, 0);
  const int copy = process < 0 ? -1 : pidfd_getfd(process, STDOUT_FILENO, 0);
  if (copy < 0) {
    fail("pidfd_getfd of standard output");
  }
  // With a timeout of 0, a result of 0 means not writable, hence full. A pipe without a reader
  // reports an error event instead and does not count as full.
  pollfd entry{copy, POLLOUT, 0};
  const int ready = poll(&entry, 1, 0);
  // The copy is a writing end held by the test process. Left open, it would keep the pipe from
  // ending along with the child.
  close(copy);
  close(process);
  if (ready < 0) {
    fail("poll");
  }
  return ready == 0;
}

// With the reading end of a pipe gone, the child's next write raises SIGPIPE or, where that is
// ignored, fails with EPIPE. Clearing the open flag keeps pump from polling the closed number.
void ChildProcess::closeStandardOutput() {
  close(stdout_);
  stdout_ = -1;
  stdoutOpen_ = false;
}

bool ChildProcess::isRunning() {
  if (status_) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // This waitpid has reaped the child, and its status can be had only once. It is kept for
    // waitForExit and tells the destructor not to kill.
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::waitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Drain both pipes so the process never blocks on a full one; they end
  // when it does.
  while (pump(deadline)) {
  }
  if (!status_) {
    // If both streams have ended, the child is as a rule just ending, and asking without waiting
    // could come a moment too early, so waitpid blocks. If one is still open, the deadline ended
    // the drain and the child is only asked.
    const bool ended = !stdoutOpen_ && !stderrOpen_;
    int status = 0;
    if (waitpid(pid_, &status, ended ? 0 : WNOHANG) == pid_) {
      status_ = status;
    }
  }
  // This is the raw status of waitpid, to be taken apart with WIFEXITED and its relatives, not the
  // exit code. It is nullopt while the child still runs.
  return status_;
}

int ChildProcess::descriptorCount() const {
  const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) {
    fail("opendir " + path);
  }
  int count = 0;
  // One thread reads each DIR, which glibc's readdir allows.
  while (const dirent* entry = readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    // Skips "." and ".."; the other entries are named by descriptor number. The directory opened
    // here belongs to the test process and does not add to the child's count.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(directory);
  return count;
}

ChildProcess::DescriptorLimits ChildProcess::descriptorLimits() const {
  rlimit limits{};
  if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &limits) < 0) {
    fail("prlimit");
  }
  // An unlimited value, the largest unsigned number, comes out as -1 after the cast.
  return DescriptorLimits{static_cast<long>(limits.rlim_cur), static_cast<long>(limits.rlim_max)};
}

bool ChildProcess::waitUntil(const std::function<bool()>& holds, milliseconds timeout) {
  // No event tells when such a state is reached, so it is checked again
  // after each short wait on the process's output.
  constexpr milliseconds interval{1};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The condition is checked before the clock, so it is tried at least once even with a timeout
    // of 0.
    if (holds()) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    // Waiting through pump also takes in the child's output, so that it does not get stuck on a
    // full pipe before reaching the state. The result is ignored because ended streams do not rule
    // the state out.
    pump(std::min(deadline, Clock::now() + interval));
  }
}

bool ChildProcess::waitForDescriptorCount(int count, milliseconds timeout) {
  return waitUntil([&] { return descriptorCount() == count; }, timeout);
}

long ChildProcess::statusNumber(std::string_view name) const {
  return statusNumber("/proc/" + std::to_string(pid_) + "/status", name);
}

long ChildProcess::statusNumber(const std::string& path, std::string_view name) {
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    // The name should include its colon, since the number is parsed right after it. For "Threads:"
    // and the line "Threads:\t4" stol skips the tab and returns 4; a unit after the number is
    // ignored.
    if (line.starts_with(name)) {
      return std::stol(line.substr(name.size()));
    }
  }
  throw std::runtime_error("no " + std::string(name) + " for the process");
}

namespace {

// The processor time, user and system, in a /proc stat file.
milliseconds cpuTimeInStat(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold blanks; the fields after it do not.
  const auto nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) {
    throw std::runtime_error("no stat in " + path);
  }
  std::istringstream fields(line.substr(nameEnd + 1));
  // utime and stime are the 14th and 15th fields, the name being the 2nd.
  constexpr int fieldsBeforeUserTime = 11;
  std::string skipped;
  // The first field after the parenthesis is the 3rd, the state. Skipping 11 passes fields 3 to
  // 13, so the next two read are the 14th and 15th.
  for (int field = 0; field < fieldsBeforeUserTime; ++field) {
    fields >> skipped;
  }
  long userTicks = 0;
  long systemTicks = 0;
  fields >> userTicks >> systemTicks;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Multiplying first keeps the fractions of a second: 25 ticks at 100 per second give 250 ms,
  // where dividing first would give 0.
  return milliseconds{(userTicks + systemTicks) * 1000 / ticksPerSecond};
}

}  // namespace

milliseconds ChildProcess::cpuTime() const {
  return cpuTimeInStat("/proc/" + std::to_string(pid_) + "/stat");
}

// The main thread's number equals that of the process, hence pid twice in the path. The stat file
// under task covers this one thread, while the one cpuTime reads covers them all.
milliseconds ChildProcess::mainThreadCpuTime() const {
  const std::string pid = std::to_string(pid_);
  return cpuTimeInStat("/proc/" + pid + "/task/" + pid + "/stat");
}

// Counts how often the main thread gave up the processor of its own accord, as it does to wait.
// The number only grows, so the difference of two readings tells how often it went to sleep in
// between.
long ChildProcess::mainThreadWakeUps() const {
  const std::string pid = std::to_string(pid_);
  return statusNumber("/proc/" + pid + "/task/" + pid + "/status", "voluntary_ctxt_switches:");
}

std::string ChildProcess::descriptorTarget(int fd) const {
  const std::string path = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
  std::array<char, 256> target{};
  // readlink does not terminate the text, so its length is passed on. A descriptor that does not
  // exist gives an empty string rather than an exception.
  const ssize_t length = readlink(path.c_str(), target.data(), target.size());
  return length < 0 ? std::string() : std::string(target.data(), static_cast<std::size_t>(length));
}

// Changes the soft limit of the running child and returns the former one, so that a second call
// can put it back. The hard limit stays, and a value above it makes the call fail.
long ChildProcess::setDescriptorLimit(long limit) const {
  rlimit old{};
  if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &old) < 0) {
    fail("prlimit");
  }
  const rlimit changed{static_cast<rlim_t>(limit), old.rlim_max};
  if (prlimit(pid_, RLIMIT_NOFILE, &changed, nullptr) < 0) {
    fail("prlimit");
  }
  return static_cast<long>(old.rlim_cur);
}

// A snapshot: threads may start or end while the caller works through the list. The main thread is
// in it under the number of the process.
std::vector<pid_t> ChildProcess::threadIds() const {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  DIR* threads = opendir(tasks.c_str());
  if (threads == nullptr) {
    fail("opendir " + tasks);
  }
  std::vector<pid_t> ids;
  // One thread reads each DIR, which glibc's readdir allows.
  while (const dirent* entry = readdir(threads)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] != '.') {
      ids.push_back(std::stoi(entry->d_name));
    }
  }
  closedir(threads);
  return ids;
}

void ChildProcess::runOnOneProcessor(bool mainThreadIdle) const {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The processor is chosen from those the test process itself may use, the lowest first: with 2
  // and 3 allowed it is 2. A fixed number could be one that is not available here.
  if (sched_getaffinity(0, sizeof allowed, &allowed) < 0) {
    fail("sched_getaffinity");
  }
  int processor = 0;
  while (processor < CPU_SETSIZE - 1 && !CPU_ISSET(processor, &allowed)) {
    ++processor;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  const sched_param none{};
  for (const pid_t thread : threadIds()) {
    // Compares two truths. With mainThreadIdle set, the main thread becomes idle and the others
    // normal; without it, the other way round. On a shared processor the idle ones get hardly any
    // time while a normal one wants to run.
    const bool idle = (thread == pid_) == mainThreadIdle;
    // Affinity and policy belong to single threads, so each is set in turn. Threads created later
    // inherit both from the thread that creates them.
    if (sched_setaffinity(thread, sizeof one, &one) < 0 ||
        sched_setscheduler(thread, idle ? SCHED_IDLE : SCHED_OTHER, &none) < 0) {
      fail("sched_setaffinity or sched_setscheduler");
    }
  }
}

void ChildProcess::favourMainThreadOnOneProcessor() const {
  runOnOneProcessor(false);
}

void ChildProcess::favourOtherThreadsOnOneProcessor() const {
  runOnOneProcessor(true);
}

// Brings back the normal policy only. The threads remain bound to the one processor that
// runOnOneProcessor chose.
void ChildProcess::scheduleThreadsNormally() const {
  const sched_param none{};
  for (const pid_t thread : threadIds()) {
    if (sched_setscheduler(thread, SCHED_OTHER, &none) < 0) {
      fail("sched_setscheduler");
    }
  }
}

// Looks at the threads one after another, not at a single instant, so one may wake after it was
// checked. Without other threads the result is true.
bool ChildProcess::otherThreadsAsleep() const {
  for (const pid_t thread : threadIds()) {
    if (thread == pid_) {
      continue;
    }
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(thread) +
                       "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name in parentheses, which may hold blanks.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) {
      continue;  // ended meanwhile
    }
    // In "12 (name) S 1" the state stands two characters after the parenthesis, beyond a blank.
    // 'S' is a sleep that a signal can interrupt; any other state makes the answer false.
    if (line[nameEnd + 2] != 'S') {
      return false;
    }
  }
  return true;
}

// Adds up the counters of the child's eventfd descriptors, that is, what has been written to them
// and not yet read. Reading fdinfo leaves the counters as they are, so the child still gets its
// events.
unsigned long long ChildProcess::pendingEventCount() const {
  const std::string process = "/proc/" + std::to_string(pid_);
  DIR* fds = opendir((process + "/fd").c_str());
  if (fds == nullptr) {
    fail("opendir " + process + "/fd");
  }
  unsigned long long pending = 0;
  // One thread reads each DIR, which glibc's readdir allows.
  while (const dirent* entry = readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] == '.' ||
        descriptorTarget(std::stoi(entry->d_name)) != "anon_inode:[eventfd]") {
      continue;
    }
    std::ifstream info(process + "/fdinfo/" + entry->d_name);
    constexpr std::string_view countField = "eventfd-count:";
    for (std::string line; std::getline(info, line);) {
      // The digits follow after blanks, which stoull skips: "1a" adds 26.
      if (line.starts_with(countField)) {
        // The system writes the count in hexadecimal.
        pending += std::stoull(line.substr(countField.size()), nullptr, 16);
      }
    }
  }
  closedir(fds);
  return pending;
}

std::vector<ChildProcess::Descriptor> ChildProcess::descriptors() const {
  const std::string directory = "/proc/" + std::to_string(pid_) + "/fd";
  const int process = pidfd_open(pid_, 0);
  DIR* fds = opendir(directory.c_str());
  if (process < 0 || fds == nullptr) {
    fail("pidfd_open or opendir " + directory);
  }
  std::vector<Descriptor> found;
  // One thread reads each DIR, which glibc's readdir allows.
  while (const dirent* entry = readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] == '.') {
      continue;
    }
    // Copies the descriptor into the test process, since socket options can be asked only of a
    // descriptor of one's own.
    const int copy = pidfd_getfd(process, std::stoi(entry->d_name), 0);
    if (copy < 0) {
      continue;  // closed meanwhile
    }
    Descriptor descriptor;
    int type = 0;
    int listening = 0;
    socklen_t optionLength = sizeof type;
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    // On anything but a socket the first call fails, and other kinds of sockets fail the later
    // checks. Such a descriptor is still listed, with the initial values of Descriptor, so the
    // size of the result is the number of descriptors copied.
    if (getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &optionLength) == 0 && type == SOCK_STREAM &&
        getsockname(copy, asSockaddr(&address), &addressLength) == 0 &&
        address.sin_family == AF_INET) {
      descriptor.isTcpSocket = true;
      descriptor.localPort = ntohs(address.sin_port);
      // getsockopt writes the length back, so it is set again before each use.
      optionLength = sizeof listening;
      descriptor.listening =
          getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 &&
          listening != 0;
      // For a listening socket the system reports its backlog in tcpi_sacked.
      tcp_info info{};
      socklen_t infoLength = sizeof info;
      if (descriptor.listening &&
          getsockopt(copy, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) {
        descriptor.backlog = static_cast<int>(info.tcpi_sacked);
      }
    }
    // Closed at once, because a copy kept here would hold the connection open after the child has
    // closed its own.
    close(copy);
    found.push_back(descriptor);
  }
  closedir(fds);
  close(process);
  return found;
}

std::vector<ChildProcess::ListeningSocket> ChildProcess::listeningSockets() const {
  std::vector<ListeningSocket> listening;
  for (const auto& descriptor : descriptors()) {
    if (descriptor.listening) {
      listening.push_back({descriptor.localPort, descriptor.backlog});
    }
  }
  return listening;
}

std::vector<int> ChildProcess::listeningPorts() const {
  std::vector<int> ports;
  for (const auto& socket : listeningSockets()) {
    ports.push_back(socket.port);
  }
  return ports;
}

ChildProcess::DescriptorCensus ChildProcess::descriptorCensus() const {
  const auto all = descriptors();
  // Gathered in a pass of its own, because a connection may come before its listening socket in
  // the list.
  std::set<int> listeningPorts;
  for (const auto& descriptor : all) {
    if (descriptor.listening) {
      listeningPorts.insert(descriptor.localPort);
    }
  }
  DescriptorCensus census;
  census.open = static_cast<int>(all.size());
  for (const auto& descriptor : all) {
    // An accepted connection has the port of its listening socket as its local port, an outgoing
    // one has another. With a listener on 5000, a socket on local port 5000 is accepted and one on
    // 41234 is outgoing.
    if (descriptor.isTcpSocket && !descriptor.listening &&
        !listeningPorts.contains(descriptor.localPort)) {
      ++census.outgoingSockets;
    }
  }
  return census;
}

// Given the port the child listens on, this is the number of accepted connections it holds open;
// the listening socket itself is not counted.
int ChildProcess::connectionCount(int port) const {
  int count = 0;
  for (const auto& descriptor : descriptors()) {
    if (descriptor.isTcpSocket && !descriptor.listening && descriptor.localPort == port) {
      ++count;
    }
  }
  return count;
}

// Each of up to five attempts picks a new port and builds the arguments for it. The error output
// of the attempts that ended is collected, so that the final exception tells why they failed.
Listening startOnFreePort(const std::function<std::vector<std::string>(int port)>& makeArguments,
                          std::string_view readyPrefix, const StartOptions& options,
                          const std::function<int()>& pickPort) {
  std::string said;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = pickPort();
    auto child = std::make_unique<ChildProcess>(makeArguments(port), options);
    if (auto line = child->waitForLineStartingWith(readyPrefix)) {
      return Listening{std::move(child), port, *line};
    }
    // A program that lost its port has ended, its output with it; one still
    // running without the line is not a lost port but a fault.
    if (!child->waitForExit(milliseconds{0})) {
      throw std::runtime_error("no line '" + std::string(readyPrefix) + "' in time");
    }
    said += child->errorOutput();
  }
  throw std::runtime_error("every free port was taken before the program could bind it: " + said);
}

Listening startListening(const std::function<std::vector<std::string>(int port)>& makeArguments,
                         const StartOptions& options) {
  return startOnFreePort(makeArguments, "Posloucham: ", options);
}

// The child lets the system choose its port, so none can be lost beforehand and there is no second
// attempt. The number is then read from the child's own listening socket.
Listening startOnPortZero(int serverPort, const StartOptions& options) {
  auto client = std::make_unique<ChildProcess>(
      std::vector<std::string>{"0", "127.0.0.1", std::to_string(serverPort)}, options);
  auto line = client->waitForLineStartingWith("Posloucham: ");
  if (!line) {
    throw std::runtime_error("Client did not listen: " + client->errorOutput());
  }
  // The line comes once the socket listens, so the system's table has it.
  const auto ports = client->listeningPorts();
  if (ports.size() != 1) {
    throw std::runtime_error("Client does not listen on exactly one port");
  }
  return Listening{std::move(client), ports[0], *line};
}

int descriptorCountBetweenPasses(ChildProcess& client) {
  for (int pass = 0; pass < 5; ++pass) {
    if (!client.waitForLineStartingWith("Cekam ")) {
      throw std::runtime_error("no Cekam line in time");
    }
    // The line and the count are not taken at the same instant, so the next pass may have begun. A
    // count with an outgoing socket in it is thrown away and the next line awaited.
    const auto census = client.descriptorCensus();
    if (census.outgoingSockets == 0) {
      return census.open;
    }
  }
  throw std::runtime_error("the send loop held a socket at every count");
}

bool sendAsPeer(int port, std::string_view text, const char* sourceAddress) {
  // The connection is closed on return, so the receiver gets the text followed by the end of
  // stream. A refused connection gives false.
  const auto connection = connectTo(port, sourceAddress);
  return connection && connection->sendAll(text);
}

bool sendAsPacedPeer(int port, std::string_view text, const char* sourceAddress) {
  const auto connection = connectTo(port, sourceAddress);
  if (!connection || !connection->sendAll(text)) {
    return false;
  }
  // An empty text sends nothing, so ending the sending direction is what the other side gets to
  // notice.
  if (text.empty()) {
    connection->shutdownWrite();
  }
  // Returns only when the other side has closed, or the wait has run out, so that peers called in
  // turn do not overlap on its side.
  return connection->seesEndOfStream();
}

Finished runToExit(const std::vector<std::string>& arguments, const StartOptions& options) {
  ChildProcess client(arguments, options);
  const auto status = client.waitForExit();
  if (!status) {
    throw std::runtime_error("Client did not end in time");
  }
  // The wait comes before lines and errorOutput are read, because it is what drains both streams
  // into them. The status is the raw one of waitpid.
  return Finished{*status, client.lines(), client.errorOutput()};
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): what was said, and which line to look for
DropReportCount countDropReports(std::string_view errorOutput, std::string_view reportLine) {
  constexpr std::string_view summaryStart = "Chyba pri cteni :( jeste u ";
  constexpr std::string_view summaryEnd = " spojeni";
  DropReportCount count;
  std::istringstream lines{std::string(errorOutput)};
  for (std::string line; std::getline(lines, line);) {
    // getline takes the newline off, so reportLine has to be given without one. The whole line
    // must match, not just its beginning.
    if (line == reportLine) {
      ++count.reportLines;
    } else if (line.starts_with(summaryStart) && line.ends_with(summaryEnd) &&
               line.size() > summaryStart.size() + summaryEnd.size()) {
      // Cuts out what stands between the two texts: "Chyba pri cteni :( jeste u 12 spojeni" yields
      // "12", which counts as one summary line and adds 12 to summed. The length check above
      // ensures that at least one character is left.
      const std::string number =
          line.substr(summaryStart.size(), line.size() - summaryStart.size() - summaryEnd.size());
      // stol would accept "12x" as 12 and throw on "x", so a middle part with anything but digits
      // is counted among the other lines.
      if (number.find_first_not_of("0123456789") != std::string::npos) {
        ++count.otherLines;
        continue;
      }
      ++count.summaryLines;
      count.summed += std::stol(number);
    } else {
      ++count.otherLines;
    }
  }
  return count;
}

AcceptCensus acceptCensus(int port) {
  // As /proc/net/tcp writes them: addresses and ports, and states, in
  // hexadecimal.
  constexpr int listenState = 0x0a;
  constexpr int synSentState = 0x02;
  constexpr int synReceivedState = 0x03;
  constexpr int timeWaitState = 0x06;
  std::ostringstream hexPort;
  // Four digits with leading zeros, as in the table: port 80 becomes 0050 and port 5000 becomes
  // 1388.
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
    // The queues field holds the sending and the receiving queue: "00000000:00000003" gives 3
    // after the colon, three connections waiting to be accepted.
    if (local == listeningAddress && stateNumber == listenState) {
      // A listening socket's receive queue is its accept queue.
      queued += std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    } else if (local == targetAddress) {
      // Both ends of a loopback connection are on this machine, so each has a row of its own. This
      // branch takes the listener's end, the next one the connecting end.
      ++(stateNumber == synReceivedState ? handshaking : listenerSide);
    } else if (remote == targetAddress) {
      ++(stateNumber == synSentState ? connecting : connected);
    }
  }
  // Connections in the accept queue already have a row on the listener's side, so they are
  // subtracted to get the accepted ones. With 3 queued, 10 on the listener's side, 1 handshaking,
  // 2 connecting and 13 connected, pending is 6, accepted 7 and lost 2. A lost one is connected in
  // its maker's view but has no row at the listener. The maximum keeps rows whose other end is
  // gone from making that negative.
  return AcceptCensus{.pending = queued + handshaking + connecting,
                      .accepted = listenerSide - queued,
                      .lost = std::max(connected - listenerSide - handshaking, 0)};
}

// Has the wording countDropReports looks for, so the two have to change together. The newline is
// included here, while that function compares lines without it.
std::string dropSummaryLine(long count) {
  return "Chyba pri cteni :( jeste u " + std::to_string(count) + " spojeni\n";
}

void raiseOwnDescriptorLimit() {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) < 0) {
    fail("getrlimit");
  }
  // Raising the soft limit up to the hard one needs no privilege. Children started afterwards
  // inherit the raised value.
  limits.rlim_cur = limits.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limits) < 0) {
    fail("setrlimit");
  }
}

// --- SilentFlood -------------------------------------------------------------

SilentFlood::SilentFlood(int port, int perSecond, milliseconds duration) : start_(Clock::now()) {
  raiseOwnDescriptorLimit();
  // The seconds are rounded up: 1500 ms at 100 per second reserves 200 places for 150 connections.
  fds_.reserve(static_cast<std::size_t>(perSecond) *
               static_cast<std::size_t>(duration.count() / 1000 + 1));
  // Started last, because the thread uses the object's members at once. The limit has to be raised
  // before it too, as each connection keeps its descriptor until the end.
  thread_ = std::thread([this, port, perSecond, duration] { run(port, perSecond, duration); });
}

SilentFlood::~SilentFlood() {
  // The order matters: the flag makes run stop before its next connection, and join waits for
  // that. Only then may fds_ be read, since the thread was adding to it until then.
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
    // failure_ is written by the thread, so it may be read only after the join. Further calls skip
    // the join and return the same text.
    thread_.join();
  }
  return failure_;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where to, and how often
void SilentFlood::run(int port, int perSecond, milliseconds duration) {
  const sockaddr_in target = loopback(port);
  // 250 per second for 2000 ms give 500 connections.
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
    // Non-blocking, so that a listener that does not answer cannot hold up the schedule.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback(0, source.c_str());
    sockaddr_in to = target;
    if (fd < 0 || bind(fd, asSockaddr(&from), sizeof from) < 0 ||
        (connect(fd, asSockaddr(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
      // The text is made before the close, which could change errno. The descriptor is not in fds_
      // yet, so the destructor would not close it.
      failure_ =
          "flood connection " + std::to_string(index) + " from " + source + ": " + errorText(errno);
      if (fd >= 0) {
        close(fd);
      }
      return;
    }
    fds_.push_back(fd);
    // Counts connections that were begun; their handshakes may still be under way.
    ++opened_;
  }
}

}  // namespace harness
