#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <stdexcept>

namespace harness {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + errorText(errno));
}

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

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable; false when deadline passes first.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, remainingMs(deadline));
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

}  // namespace

std::string errorText(int errnum) {
  std::array<char, 256> text{};
  return strerror_r(errnum, text.data(), text.size());  // the GNU one, returning the text
}

std::string failureLine(std::string_view message, int errnum) {
  return std::string(message) + ": " + errorText(errnum) + "\n";
}

// These draw as Client does, with the C library's generator; tests that use
// them draw on one thread.
unsigned char expectedFill(int serverPort) {
  std::srand(static_cast<unsigned>(serverPort));  // NOLINT(concurrency-mt-unsafe)
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return static_cast<unsigned char>(std::rand() % 96 + 33);
}

int expectedWait(int serverPort) {
  std::srand(static_cast<unsigned>(serverPort));  // NOLINT(concurrency-mt-unsafe)
  std::rand();                  // NOLINT(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return std::rand() % 10 + 2;  // NOLINT(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
}

std::string expectedMessage(int clientPort, int serverPort) {
  return std::to_string(clientPort) + "#" +
         std::string(16000, static_cast<char>(expectedFill(serverPort)));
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
  const auto deadline = Clock::now() + timeout;
  std::string data;
  std::array<char, 65536> chunk{};
  for (;;) {
    if (!waitReadable(fd_, deadline)) {
      return std::nullopt;
    }
    const ssize_t count = recv(fd_, chunk.data(), chunk.size(), 0);
    if (count == 0) {
      return data;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    data.append(chunk.data(), static_cast<std::size_t>(count));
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

std::optional<Connection> connectTo(int port, const char* sourceAddress) {
  Connection connection(peerSocket(0, sourceAddress));
  sockaddr_in target = loopback(port);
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

Server::Server(int backlog) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail("socket");
  }
  sockaddr_in address = loopback(0);
  if (bind(fd_, asSockaddr(&address), sizeof address) < 0 || ::listen(fd_, backlog) < 0) {
    fail("bind or listen");
  }
  socklen_t length = sizeof address;
  getsockname(fd_, asSockaddr(&address), &length);
  port_ = ntohs(address.sin_port);
}

Server Server::withWait(int wait) {
  // One port in ten gives any one wait; a few hundred tries cannot all miss.
  for (int attempt = 0; attempt < 500; ++attempt) {
    Server candidate;
    if (expectedWait(candidate.port()) == wait) {
      return candidate;
    }
  }
  throw std::runtime_error("no free port gives the wanted wait");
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

// --- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const StartOptions& options) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) < 0 || pipe2(err.data(), O_CLOEXEC) < 0) {
    fail("pipe");
  }
  if (options.stdoutPipeCapacity > 0 &&
      fcntl(out[1], F_SETPIPE_SZ, options.stdoutPipeCapacity) < 0) {
    fail("F_SETPIPE_SZ");
  }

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
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Client starts with the standard three only, whatever the test runner left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  const std::string executable =
      options.executable.empty() ? std::string(CLIENT_EXECUTABLE) : options.executable;
  std::vector<std::string> words{executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  // The child inherits the limit; the test process gets its own back at once.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (options.descriptorLimit > 0) {
    const rlimit limited{static_cast<rlim_t>(options.descriptorLimit), saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &limited);
  }
  const int spawned =
      posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
  setrlimit(RLIMIT_NOFILE, &saved);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  stdout_ = out[0];
  stderr_fd_ = err[0];
  stdoutOpen_ = !options.closeStdout && options.stdoutPath.empty();
  if (spawned != 0) {
    errno = spawned;
    fail("posix_spawn");
  }
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  close(stdout_);
  close(stderr_fd_);
}

bool ChildProcess::pump(Clock::time_point deadline) {
  std::array<pollfd, 2> entries{{{stdoutOpen_ && !stdoutHeld_ ? stdout_ : -1, POLLIN, 0},
                                 {stderrOpen_ ? stderr_fd_ : -1, POLLIN, 0}}};
  if (!stdoutOpen_ && !stderrOpen_) {
    return false;
  }
  const int ready = poll(entries.data(), entries.size(), remainingMs(deadline));
  if (ready < 0 && errno != EINTR) {
    fail("poll");
  }
  if (ready == 0) {
    return false;
  }
  std::array<char, 65536> chunk{};
  for (auto& entry : entries) {
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    const bool isStdout = entry.fd == stdout_;
    const ssize_t count = read(entry.fd, chunk.data(), chunk.size());
    if (count <= 0) {
      (isStdout ? stdoutOpen_ : stderrOpen_) = false;
      continue;
    }
    if (!isStdout) {
      stderr_.append(chunk.data(), static_cast<std::size_t>(count));
      continue;
    }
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
    for (; nextLine_ < lines_.size(); ++nextLine_) {
      if (matches(lines_[nextLine_])) {
        return lines_[nextLine_++];
      }
    }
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

int ChildProcess::errorTextCount(std::string_view text) const {
  int found = 0;
  for (auto at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1)) {
    ++found;
  }
  return found;
}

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

bool ChildProcess::isRunning() {
  if (status_) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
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
    const bool ended = !stdoutOpen_ && !stderrOpen_;
    int status = 0;
    if (waitpid(pid_, &status, ended ? 0 : WNOHANG) == pid_) {
      status_ = status;
    }
  }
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
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(directory);
  return count;
}

bool ChildProcess::waitUntil(const std::function<bool()>& holds, milliseconds timeout) {
  // No event tells when such a state is reached, so it is checked again
  // after each short wait on the process's output.
  constexpr milliseconds interval{1};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (holds()) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    pump(std::min(deadline, Clock::now() + interval));
  }
}

bool ChildProcess::waitForDescriptorCount(int count, milliseconds timeout) {
  return waitUntil([&] { return descriptorCount() == count; }, timeout);
}

long ChildProcess::statusNumber(std::string_view name) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) {
      return std::stol(line.substr(name.size()));
    }
  }
  throw std::runtime_error("no " + std::string(name) + " for the process");
}

void ChildProcess::forEachSocket(const std::function<void(int socket)>& visit) const {
  // Each socket of the process is duplicated into this one and asked itself:
  // the system's socket table can skip entries while others change it.
  const std::string directory = "/proc/" + std::to_string(pid_) + "/fd";
  const int process = pidfd_open(pid_, 0);
  DIR* fds = opendir(directory.c_str());
  if (process < 0 || fds == nullptr) {
    fail("pidfd_open or opendir " + directory);
  }
  // One thread reads each DIR, which glibc's readdir allows.
  while (const dirent* entry = readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] == '.') {
      continue;
    }
    const int copy = pidfd_getfd(process, std::stoi(entry->d_name), 0);
    if (copy < 0) {
      continue;  // closed meanwhile
    }
    visit(copy);
    close(copy);
  }
  closedir(fds);
  close(process);
}

namespace {

// The IPv4 port socket is bound to, or 0 when it is no IPv4 socket.
int localPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, asSockaddr(&address), &length) < 0 || address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool isListening(int socket) {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

}  // namespace

std::vector<int> ChildProcess::listeningPorts() const {
  std::vector<int> ports;
  forEachSocket([&ports](int socket) {
    if (isListening(socket) && localPort(socket) != 0) {
      ports.push_back(localPort(socket));
    }
  });
  return ports;
}

int ChildProcess::connectionCount(int port) const {
  int count = 0;
  forEachSocket([&count, port](int socket) {
    if (!isListening(socket) && localPort(socket) == port) {
      ++count;
    }
  });
  return count;
}

Listening startOnFreePort(const std::function<std::vector<std::string>(int port)>& makeArguments,
                          std::string_view readyPrefix, const StartOptions& options) {
  std::string said;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = freePort();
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

bool sendAsPeer(int port, std::string_view text, const char* sourceAddress) {
  const auto connection = connectTo(port, sourceAddress);
  return connection && connection->sendAll(text);
}

bool sendAsPacedPeer(int port, std::string_view text, const char* sourceAddress) {
  const auto connection = connectTo(port, sourceAddress);
  if (!connection || !connection->sendAll(text)) {
    return false;
  }
  if (text.empty()) {
    connection->shutdownWrite();
  }
  return connection->seesEndOfStream();
}

Finished runToExit(const std::vector<std::string>& arguments, const StartOptions& options) {
  ChildProcess client(arguments, options);
  const auto status = client.waitForExit();
  if (!status) {
    throw std::runtime_error("Client did not end in time");
  }
  return Finished{*status, client.lines(), client.errorOutput()};
}

}  // namespace harness
