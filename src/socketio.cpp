/*
 * Fills in IPv4 addresses, turns deadlines into poll timeouts, and repeats reads and sends that a
 * signal interrupts instead of passing EINTR to the caller.
 */
#include "socketio.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    // After a short send of 4 bytes out of 10, the next pass starts at the fifth.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // poll takes a negative timeout as no limit, so a passed deadline must give 0.
  return static_cast<int>(std::max(left.count(), std::chrono::milliseconds::rep{0}));
}

ssize_t readOnce(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}
