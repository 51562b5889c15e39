#include "listener.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "Client.h"
#include "console.h"
#include "received.h"
#include "socketio.h"

namespace {

// A peer that connects and sends nothing must not hold the listener for ever.
constexpr timeval receiveTimeout{.tv_sec = 5, .tv_usec = 0};

// How long to wait before accepting again when descriptors or memory have
// run out, so that the listener does not spin while they are short.
constexpr std::chrono::milliseconds resourceRetryPause{100};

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

// The next connection from the listening socket. Failures of one peer are
// passed over; a shortage is reported and waited out; anything else ends the
// process.
int acceptConnection(int listening) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
    const int fd = accept(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd >= 0) {
      return fd;
    }
    if (isFailureOfOneConnection(errno)) {
      continue;
    }
    if (!isShortOfResources(errno)) {
      error("Chyba pri prijmu :(");
    }
    report("Chyba pri prijmu :(");
    std::this_thread::sleep_for(resourceRetryPause);
  }
}

// Reads once from connection and prints what arrived; a failed read is the
// peer's failure, reported and passed over. Closes the connection either way.
// The text is shown in form. buffer is all zeros on entry and is left so:
// only the bytes a read wrote are cleared, not all 32 KB for every peer.
void serveConnection(int connection, std::array<char, bufferSize>& buffer, TextForm form) {
  ssize_t count = -1;
  if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout) ==
      0) {
    count = readOnce(connection, buffer.data(), buffer.size());
  }
  if (count < 0) {
    report("Chyba pri cteni :(");
  } else {
    const auto used = static_cast<std::size_t>(count);
    printLine(receivedLine(std::string_view(buffer.data(), used), form));
    std::fill_n(buffer.begin(), used, '\0');
  }
  closeSocket(connection);
}

}  // namespace

void* listen(void* /*unused*/) {
  // Asked once, not for every peer: the pipe path pays nothing.
  const TextForm form = standardOutputIsTerminal() ? TextForm::escaped : TextForm::asSent;
  const int listening = openListeningSocket();
  printLine("Posloucham: " + std::to_string(clientPort));
  // On this thread's stack, and reused for every peer.
  std::array<char, bufferSize> buffer{};
  for (;;) {
    serveConnection(acceptConnection(listening), buffer, form);
  }
}
