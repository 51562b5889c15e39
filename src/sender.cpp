#include "sender.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string_view>

#include "console.h"
#include "delivery.h"
#include "failures.h"
#include "message.h"
#include "settings.h"
#include "socketio.h"
#include "texts.h"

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
    error(hostNotFound);
  }
  if (status != 0) {
    error(hostNotFound, gai_strerror(status));
  }
  sockaddr_in first{};
  std::memcpy(&first, found->ai_addr, sizeof first);
  freeaddrinfo(found);
  return first.sin_addr;
}

}  // namespace

// By value: the call owns its copy of the host, as the send loop hands it over.
void sendMessage(std::string host, int port) {     // NOLINT(performance-unnecessary-value-param)
  const int fd = socket(AF_INET, SOCK_STREAM, 0);  // NOLINT(android-cloexec-socket): no exec here
  if (fd < 0) {
    error(socketOpenFailure);
  }
  const sockaddr_in server = ipv4Address(resolveHost(host), port);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
    error(connectFailure);
  }
  // After the handshake, which keeps the system's own schedule.
  if (!limitStalls(fd, deliveryStallLimit)) {
    error(connectFailure);
  }

  std::array<char, bufferSize> buffer{};
  const std::size_t length = buildClientMessage(clientPort, drawFillCharacter(port), buffer);
  const std::string_view message(buffer.data(), length);

  printLine(sendingPrefix, message);
  if (!deliverAll(fd, message, deliveryTotalLimit)) {
    // Reset, so that none of the message can still arrive after the report.
    abortSocket(fd);
    error(socketWriteFailure);
  }
  buffer.fill('\0');
  // All of it acknowledged, nothing the server sends now can cost any of it.
  closeSocket(fd);
}
