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

// Writes text to a new file of the test's own under /tmp, named after what,
// and gives its name in path. Empty on success, else why not; nothing is
// left behind then.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a name part and the contents, as named
std::string writeScratchFile(std::string_view what, std::string_view text, std::string& path) {
  std::string name = "/tmp/client-test-" + std::string(what) + ".XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    return because("creating the test's " + std::string(what) + " file");
  }
  close(fd);
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) {
    unlink(name.c_str());
    return because("writing the test's " + std::string(what) + " file");
  }
  path = name;
  return {};
}

// Runs command through the shell, its output gathered; empty when it exits
// with 0, else what it said. name is the program's, for the reasons.
std::string runCommand(const std::string& command, const std::string& name) {
  // The test's own command, made of no outside text.
  std::FILE* program = popen((command + " 2>&1").c_str(), "r");  // NOLINT(cert-env33-c)
  if (program == nullptr) {
    return because("starting " + name);
  }
  std::string said;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), program) != nullptr) {
    said += chunk.data();
  }
  const int status = pclose(program);
  if (status == -1) {
    return because("waiting for " + name);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return name + " failed with status " + std::to_string(status) +
           (said.empty() ? " (is " + name + " installed?)" : ": " + said);
  }
  return {};
}

// Moves this test process into a mount namespace of its own whose mounts
// never show in the machine's.
std::string enterOwnMounts() {
  if (unshare(CLONE_NEWNS) < 0) {
    return because("no mount namespace of the test's own (unshare CLONE_NEWNS)");
  }
  // Without this a mount made here would show in the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    return because("making the test's mounts private");
  }
  return {};
}

}  // namespace

std::string enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) < 0) {
    return because("no network namespace of the test's own (unshare CLONE_NEWNET)");
  }
  return bringLoopbackUp();
}

std::string enterFloodNetwork() {
  if (std::string why = enterOwnNetwork(); !why.empty()) {
    return why;
  }
  // The range belongs to the namespace, so the machine's stays as it is.
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << "1024 65535\n";
  if (!range.flush()) {
    return because("widening the namespace's ephemeral port range");
  }
  return {};
}

std::string useOwnHostsFile(std::string_view hostsText) {
  if (access("/etc/hosts", F_OK) < 0) {
    return because("no /etc/hosts to put a test's own in place of");
  }
  if (std::string why = enterOwnMounts(); !why.empty()) {
    return why;
  }
  std::string path;
  if (std::string why = writeScratchFile("hosts", hostsText, path); !why.empty()) {
    return why;
  }
  // A hosts file of an earlier test in this process is taken off first: its
  // file is gone, and nothing can be mounted over it.
  if (umount2("/etc/hosts", MNT_DETACH) < 0 && errno != EINVAL) {
    unlink(path.c_str());
    return because("taking an earlier test's hosts file off");
  }
  const bool mounted = mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  std::string why = mounted ? std::string() : because("mounting the test's hosts file");
  // The mount keeps the file's contents; its name is no longer needed.
  unlink(path.c_str());
  return why;
}

std::string mountSmallDisk(std::size_t bytes, std::string& mountPoint) {
  if (std::string why = enterOwnMounts(); !why.empty()) {
    return why;
  }
  char path[] = "/tmp/client-test-disk.XXXXXX";
  if (mkdtemp(path) == nullptr) {
    return because("creating the small disk's directory");
  }
  const std::string size = "size=" + std::to_string(bytes);
  if (mount("client-test-disk", path, "tmpfs", 0, size.c_str()) < 0) {
    std::string why = because("mounting a tmpfs");
    rmdir(path);
    return why;
  }
  mountPoint = path;
  return {};
}

std::string removeSmallDisk(const std::string& mountPoint) {
  if (umount2(mountPoint.c_str(), MNT_DETACH) < 0) {
    return because("unmounting the small disk");
  }
  if (rmdir(mountPoint.c_str()) < 0) {
    return because("removing the small disk's directory");
  }
  return {};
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

std::string addLoopbackAddress(std::string_view address) {
  return runCommand("ip addr add " + std::string(address) + " dev lo", "ip");
}

std::string giveLoopbackAWansRetransmissions() {
  return runCommand(
      "ip route change table local local 127.0.0.1 dev lo proto kernel scope host "
      "src 127.0.0.1 rto_min 300ms",
      "ip");
}

std::string runNft(std::string_view script) {
  std::string path;
  if (std::string why = writeScratchFile("nft", script, path); !why.empty()) {
    return why;
  }
  std::string why = runCommand("nft -f " + path, "nft");
  unlink(path.c_str());
  return why;
}

}  // namespace harness
