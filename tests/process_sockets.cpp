#include "process_sockets.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// This C library's <sys/pidfd.h> lacks the C++ linkage guards its other
// headers have.
extern "C" {
#include <sys/pidfd.h>
}

#include <set>
#include <string>

#include "basics.h"
#include "sockets.h"

namespace harness {

namespace {

// An open descriptor of the process, and what it is when it is an IPv4 TCP
// socket.
struct Descriptor {
  bool isTcpSocket = false;
  bool listening = false;
  int localPort = 0;
  int backlog = 0;
};

// Every open descriptor of the process.
std::vector<Descriptor> descriptors(pid_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  const int process = pidfd_open(pid, 0);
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
    if (getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &optionLength) == 0 && type == SOCK_STREAM &&
        getsockname(copy, asSockaddr(&address), &addressLength) == 0 &&
        address.sin_family == AF_INET) {
      descriptor.isTcpSocket = true;
      descriptor.localPort = ntohs(address.sin_port);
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
    close(copy);
    found.push_back(descriptor);
  }
  closedir(fds);
  close(process);
  return found;
}

}  // namespace

std::vector<ListeningSocket> listeningSockets(pid_t pid) {
  std::vector<ListeningSocket> listening;
  for (const auto& descriptor : descriptors(pid)) {
    if (descriptor.listening) {
      listening.push_back({descriptor.localPort, descriptor.backlog});
    }
  }
  return listening;
}

std::vector<int> listeningPorts(pid_t pid) {
  std::vector<int> ports;
  for (const auto& socket : listeningSockets(pid)) {
    ports.push_back(socket.port);
  }
  return ports;
}

DescriptorCensus descriptorCensus(pid_t pid) {
  const auto all = descriptors(pid);
  std::set<int> portsListenedOn;
  for (const auto& descriptor : all) {
    if (descriptor.listening) {
      portsListenedOn.insert(descriptor.localPort);
    }
  }
  DescriptorCensus census;
  census.open = static_cast<int>(all.size());
  for (const auto& descriptor : all) {
    if (descriptor.isTcpSocket && !descriptor.listening &&
        !portsListenedOn.contains(descriptor.localPort)) {
      ++census.outgoingSockets;
    }
  }
  return census;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the process, then its port
int connectionCount(pid_t pid, int port) {
  int count = 0;
  for (const auto& descriptor : descriptors(pid)) {
    if (descriptor.isTcpSocket && !descriptor.listening && descriptor.localPort == port) {
      ++count;
    }
  }
  return count;
}

}  // namespace harness
