// SPDX-License-Identifier: MIT
// Client-peer: a small server for trying Client out. It takes client messages,
// checks their form, and for each well-formed one connects back to the
// sender's address at the announced port and writes a short reply, which
// Client prints as its "Precteno: " line.
//
//   Client-peer [port [address]]      defaults: 2727 on 127.0.0.1
//
// The address may be a host name; its first IPv4 address is taken, as Client
// takes its server's.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "peer_message.h"
#include "settings.h"
#include "socketio.h"

namespace {

// Every line starts with it, so that beside Client's lines it is plain who
// speaks.
constexpr std::string_view programName = "Client-peer";

// How long one sender may take to send its whole message, and how long the
// connection back may take to open: a stuck sender must not stop the peer.
constexpr std::chrono::seconds senderDeadline{3};
constexpr timeval connectBackTimeout{.tv_sec = 3, .tv_usec = 0};

// On a busy machine a message can reach the peer before its sender's
// listener listens, so a refused connection back is tried again, after a
// short pause each time, until this long after the first try. Nothing else
// is tried again: no other failure passes that soon.
constexpr std::chrono::seconds refusedCallBackRetries{2};
constexpr std::chrono::milliseconds refusedCallBackPause{50};

// A failed accept (descriptors run out, say) is retried after this pause
// rather than in a spin.
constexpr std::chrono::milliseconds acceptRetryPause{100};

// The text as one of the peer's own lines.
std::string named(const std::string& text) {
  return std::string(programName) + ": " + text + "\n";
}

// Every line the peer prints goes through these two. A failed write to the
// terminal has nowhere else to be reported, so their results go unexamined.
void say(const std::string& line) {
  std::fputs(named(line).c_str(), stdout);  // NOLINT(cert-err33-c)
  std::fflush(stdout);                      // NOLINT(cert-err33-c)
}

void complain(const std::string& text) {
  std::fputs(text.c_str(), stderr);  // NOLINT(cert-err33-c)
}

// The system's text for the current errno (the GNU strerror_r).
std::string systemText() {
  std::array<char, 256> text{};
  return strerror_r(errno, text.data(), text.size());
}

// A port argument: decimal digits only, 1 to 65535.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535 ? std::optional(port) : std::nullopt;
}

sockaddr* asSockaddr(sockaddr_in* address) {
  return reinterpret_cast<sockaddr*>(address);  // NOLINT: the socket API's own type pun
}

std::string addressText(const sockaddr_in& address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
  return text.data();
}

// Reads to end of stream, at most bufferSize bytes, within the sender's
// deadline. nullopt, with the reason said, when the sender fails it.
std::optional<std::string> readMessage(int fd, const std::string& sender) {
  const auto deadline = std::chrono::steady_clock::now() + senderDeadline;
  std::string bytes;
  std::array<char, 8192> chunk{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&entry, 1, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      say(sender + ": no end of message within " + std::to_string(senderDeadline.count()) +
          " s, dropped");
      return std::nullopt;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      say(sender + ": poll failed: " + systemText());
      return std::nullopt;
    }
    const ssize_t count = read(fd, chunk.data(), chunk.size());
    if (count == 0) {
      return bytes;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      say(sender + ": read failed: " + systemText());
      return std::nullopt;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(count));
    if (bytes.size() > static_cast<std::size_t>(bufferSize)) {
      say(sender + ": more than " + std::to_string(bufferSize) + " bytes, dropped");
      return std::nullopt;
    }
  }
}

// Whether a connection back that failed with error, begun at firstTry, is
// tried again at now.
bool callBackAgain(int error, std::chrono::steady_clock::time_point firstTry,
                   std::chrono::steady_clock::time_point now) {
  return error == ECONNREFUSED && now - firstTry < refusedCallBackRetries;
}

// A socket connected to back, or -1 once it cannot be had, with the reason
// said. A refused connection is tried again for a while, on a new socket.
int connectBack(const sockaddr_in& back, const std::string& target) {
  const auto firstTry = std::chrono::steady_clock::now();
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      say("no socket for the reply to " + target + ": " + systemText());
      return -1;
    }
    sockaddr_in address = back;
    // On Linux the send timeout bounds connect too.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectBackTimeout, sizeof connectBackTimeout) <
        0) {
      say("cannot set a timeout for the reply to " + target + ": " + systemText());
      close(fd);
      return -1;
    }
    if (connect(fd, asSockaddr(&address), sizeof address) == 0) {
      return fd;
    }
    const int failure = errno;
    close(fd);
    if (!callBackAgain(failure, firstTry, std::chrono::steady_clock::now())) {
      errno = failure;
      say("cannot connect back to " + target + ": " + systemText());
      return -1;
    }
    std::this_thread::sleep_for(refusedCallBackPause);
  }
}

// Connects back to the sender's own address at its announced port and
// writes the reply.
void replyTo(const sockaddr_in& sender, int port, const std::string& reply) {
  const std::string target = addressText(sender) + ":" + std::to_string(port);
  const int fd = connectBack(ipv4Address(sender.sin_addr, port), target);
  if (fd < 0) {
    return;
  }
  if (!writeAll(fd, reply)) {
    say("cannot write the reply to " + target + ": " + systemText());
  } else {
    say("replied to " + target);
  }
  close(fd);
}

void serve(int connection, const sockaddr_in& sender) {
  const std::string from = addressText(sender);
  const auto bytes = readMessage(connection, from);
  close(connection);
  if (!bytes) {
    return;
  }
  const ClientMessageReading message = readClientMessage(*bytes);
  if (!message.wellFormed) {
    say(from + ": not a client message (" + message.problem + "), " +
        std::to_string(bytes->size()) + " bytes");
    return;
  }
  say("message from " + from + ": port " + std::to_string(message.port) + ", fill " +
      describeFill(message.fill) + ", " + std::to_string(message.length) + " bytes");
  if (message.port < 1 || message.port > 65535) {
    say(from + ": port " + std::to_string(message.port) + " is outside 1 to 65535, no reply");
    return;
  }
  replyTo(sender, static_cast<int>(message.port),
          "Ahoj, peer dostal tvou zpravu: " + std::to_string(message.length) + " bytu");
}

int listenOn(in_addr address, int port) {
  sockaddr_in local = ipv4Address(address, port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // A restarted demo must not wait for the last run's closed connections.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0 ||
      bind(fd, asSockaddr(&local), sizeof local) < 0 || ::listen(fd, 16) < 0) {
    complain(named("cannot listen on " + addressText(local) + ":" + std::to_string(port) + ": " +
                   systemText()));
    return -1;
  }
  return fd;
}

// The first IPv4 address of host, a host name or a dotted address, as Client
// resolves its server's; nullopt, with the resolver's reason in why, when it
// has none.
std::optional<in_addr> resolveIpv4(const std::string& host, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    why = status == EAI_SYSTEM ? systemText() : gai_strerror(status);
    return std::nullopt;
  }
  sockaddr_in first{};
  std::memcpy(&first, found->ai_addr, sizeof first);
  freeaddrinfo(found);
  return first.sin_addr;
}

// True for an argument that asks for help rather than naming a port.
bool isHelpRequest(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string usage =
      "usage: " + std::string(programName) + " [port [address]]   (defaults: 2727 127.0.0.1)\n";
  if (argc == 2 && isHelpRequest(argv[1])) {
    // Asked for, so it is output, not a complaint.
    const std::string help = usage +
                             "Takes client messages from Client on a TCP port and replies to each "
                             "sender on its own port.\n";
    if (std::fputs(help.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      complain(named("cannot write the usage: " + systemText()));
      return 1;
    }
    return 0;
  }
  if (argc > 3) {
    complain(usage);
    return 2;
  }
  const auto port = argc > 1 ? parsePort(argv[1]) : std::optional(2727);
  if (!port) {
    complain(named(std::string("bad port: ") + argv[1]) + usage);
    return 2;
  }
  const std::string host = argc > 2 ? argv[2] : "127.0.0.1";
  std::string why;
  const auto address = resolveIpv4(host, why);
  if (!address) {
    complain(named("bad address: " + host + " (" + why + ")") + usage);
    return 2;
  }
  const int listening = listenOn(*address, *port);
  if (listening < 0) {
    return 1;
  }
  // The address itself, so that a name's line says where it listens.
  say("listening on " + addressText(ipv4Address(*address, *port)) + ":" + std::to_string(*port));
  for (;;) {
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const int connection = accept4(listening, asSockaddr(&sender), &length, SOCK_CLOEXEC);
    if (connection < 0) {
      // Whatever went wrong belongs to one sender or passes; the peer goes on.
      if (errno != EINTR && errno != ECONNABORTED) {
        say(std::string("accept failed: ") + systemText());
        std::this_thread::sleep_for(acceptRetryPause);
      }
      continue;
    }
    serve(connection, sender);
  }
}
