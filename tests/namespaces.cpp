#include "namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "harness.h"

namespace harness {

namespace {

std::string because(std::string_view what) {
  return std::string(what) + ": " + errorText(errno);
}

// Brings loopback up; the system then gives it 127.0.0.0/8 and ::1.
std::string bringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return because("socket for loopback");
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
    why = because("reading loopback's flags");
  } else {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): ifreq is a union
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) < 0) {
      why = because("bringing loopback up");
    }
  }
  close(fd);
  return why;
}

}  // namespace

std::string enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) < 0) {
    return because("no network namespace of the test's own (unshare CLONE_NEWNET)");
  }
  return bringLoopbackUp();
}

std::string useOwnHostsFile(std::string_view hostsText) {
  if (access("/etc/hosts", F_OK) < 0) {
    return because("no /etc/hosts to put a test's own in place of");
  }
  if (unshare(CLONE_NEWNS) < 0) {
    return because("no mount namespace of the test's own (unshare CLONE_NEWNS)");
  }
  // Without this the bind mount below would show in the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    return because("making the test's mounts private");
  }
  char path[] = "/tmp/client-test-hosts.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    return because("creating the test's hosts file");
  }
  close(fd);
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << hostsText;
    if (!file.flush()) {
      unlink(path);
      return because("writing the test's hosts file");
    }
  }
  const bool mounted = mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  std::string why = mounted ? std::string() : because("mounting the test's hosts file");
  // The mount keeps the file's contents; its name is no longer needed.
  unlink(path);
  return why;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a name and its value, as sysctl takes them
std::string setNetworkSetting(std::string_view name, std::string_view value) {
  std::ofstream setting("/proc/sys/net/" + std::string(name));
  setting << value;
  if (!setting.flush()) {
    return because("setting " + std::string(name));
  }
  return {};
}

std::string runNft(std::string_view script) {
  char path[] = "/tmp/client-test-nft.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    return because("creating nft's ruleset file");
  }
  close(fd);
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << script;
    if (!file.flush()) {
      unlink(path);
      return because("writing nft's ruleset file");
    }
  }
  const std::string command = std::string("nft -f ") + path + " 2>&1";
  // A fixed command on a file of our own: nothing from outside reaches the shell.
  std::FILE* nft = popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  if (nft == nullptr) {
    unlink(path);
    return because("starting nft");
  }
  std::string said;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), nft) != nullptr) {
    said += chunk.data();
  }
  const int status = pclose(nft);
  unlink(path);
  if (status == -1) {
    return because("waiting for nft");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "nft failed with status " + std::to_string(status) +
           (said.empty() ? std::string(" (is nftables installed?)") : ": " + said);
  }
  return {};
}

}  // namespace harness
