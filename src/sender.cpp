#include "sender.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Client.h"
#include "console.h"
#include "message.h"
#include "socketio.h"

static_assert(bufferSize > maxClientMessageLength, "the longest message and its zero must fit");

namespace {

// The first IPv4 address of host; ends the process when it has none.
in_addr resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status == EAI_SYSTEM) {
    error("Hostitel nenalezen");
  }
  if (status != 0) {
    error("Hostitel nenalezen", gai_strerror(status));
  }
  sockaddr_in first{};
  std::memcpy(&first, found->ai_addr, sizeof first);
  freeaddrinfo(found);
  return first.sin_addr;
}

// Throws away whatever the server has sent so far, without waiting for more:
// unread data would turn the close into a reset, which can cut the message
// short on its way to the server.
void discardPending(int fd) {
  std::array<char, 4096> scratch{};
  for (;;) {
    const ssize_t count = recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (count > 0 || (count < 0 && errno == EINTR)) {
      continue;
    }
    // A reset means the server has closed; the message had been written.
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNRESET) {
      report("Chyba pri cteni :(");
    }
    return;
  }
}

// Ends the connection after the message: the server sees a normal end of
// stream, and the descriptor is released so a long run never runs out.
void closeConnection(int fd) {
  if (shutdown(fd, SHUT_WR) < 0) {
    error("Nejde zapsat do socketu :(");
  }
  discardPending(fd);
  closeSocket(fd);
}

}  // namespace

// By value: the call owns its copy of the host, as the send loop hands it over.
void sendMessage(std::string host, int port) {     // NOLINT(performance-unnecessary-value-param)
  const int fd = socket(AF_INET, SOCK_STREAM, 0);  // NOLINT(android-cloexec-socket): no exec here
  if (fd < 0) {
    error("Chyba otevreni socketu");
  }
  const sockaddr_in server = ipv4Address(resolveHost(host), port);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
    error("Chyba pripojeni");
  }

  std::array<char, bufferSize> buffer{};
  const std::size_t length = buildClientMessage(clientPort, drawFillCharacter(port), buffer);
  const std::string_view message(buffer.data(), length);

  std::string echo = "Posilam: ";
  echo += message;
  printLine(echo);
  if (!writeAll(fd, message)) {
    error("Nejde zapsat do socketu :(");
  }
  buffer.fill('\0');
  closeConnection(fd);
}
