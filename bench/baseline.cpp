// SPDX-License-Identifier: MIT
// The practical limit for a serial listener: bind, listen with a backlog of
// 5, then accept, one read, the same "Precteno: " line in one write, close;
// nothing else. Client's listener is measured against it.
//
//   baseline port
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fputs("usage: baseline port\n", stderr);  // NOLINT(cert-err33-c): nowhere else to say it
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[1])));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own type pun
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      listen(fd, 5) < 0) {
    std::perror("baseline: listen");
    return 1;
  }
  const std::string ready = "Posloucham: " + std::string(argv[1]) + "\n";
  if (write(STDOUT_FILENO, ready.data(), ready.size()) < 0) {
    return 1;
  }
  std::array<char, 10 + 32768 + 2> line{};
  std::memcpy(line.data(), "Precteno: ", 10);
  for (;;) {
    const int connection = accept(fd, nullptr, nullptr);
    if (connection < 0) {
      continue;
    }
    const ssize_t count = read(connection, line.data() + 10, 32768);
    if (count >= 0) {
      // The text ends at its first zero byte, as Client prints it.
      const auto* zero = static_cast<const char*>(
          std::memchr(line.data() + 10, 0, static_cast<std::size_t>(count)));
      const auto length = zero != nullptr ? static_cast<std::size_t>(zero - (line.data() + 10))
                                          : static_cast<std::size_t>(count);
      line[10 + length] = '\n';
      line[10 + length + 1] = '\n';
      if (write(STDOUT_FILENO, line.data(), 10 + length + 2) < 0) {
        return 1;
      }
    }
    close(connection);
  }
}
