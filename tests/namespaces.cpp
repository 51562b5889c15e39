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

// Where Debian installs a system tool such as nft or ip: /usr/sbin, which is
// not on a normal user's PATH, or /sbin on a system whose /usr is not merged.
// Fixed places, so that nothing in the environment chooses what runs. Empty
// when it is in none of them.
std::string systemTool(std::string_view name) {
  for (const std::string_view folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(folder) + std::string(name);
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

// Runs the system tool name with arguments through the shell, what it says
// gathered in said; empty when it exits with 0, else what it said.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a tool and its arguments
std::string runSystemTool(const std::string& name, const std::string& arguments,
                          std::string& said) {
  const std::string tool = systemTool(name);
  if (tool.empty()) {
    return name + " is not installed (looked for it in /usr/sbin, /sbin, /usr/bin and /bin)";
  }
  // The test's own command, made of no outside text.
  std::FILE* program =
      popen((tool + " " + arguments + " 2>&1").c_str(), "r");  // NOLINT(cert-env33-c)
  if (program == nullptr) {
    return because("starting " + name);
  }
  said.clear();
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), program) != nullptr) {
    said += chunk.data();
  }
  const int status = pclose(program);
  if (status == -1) {
    return because("waiting for " + name);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return name + " failed with status " + std::to_string(status) + ": " + said;
  }
  return {};
}

// runSystemTool for a tool whose output only matters when it fails.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a tool and its arguments
std::string runSystemTool(const std::string& name, const std::string& arguments) {
  std::string said;
  return runSystemTool(name, arguments, said);
}

// Writes text to a file of /proc/self; empty on success, else why not.
std::string writeOwnProcessFile(const std::string& name, std::string_view text) {
  std::ofstream file("/proc/self/" + name);
  file << text;
  if (!file.flush()) {
    return because("writing /proc/self/" + name);
  }
  return {};
}

// Moves this test process into a user namespace of its own, in which it is
// root for its own user and group alone: there a normal user may make the
// other namespaces too. The kernel allows it only to a process with one
// thread.
std::string enterOwnUserNamespace() {
  const uid_t user = geteuid();
  const gid_t group = getegid();
  if (unshare(CLONE_NEWUSER) < 0) {
    return because(errno == EINVAL ? "nor a user namespace to make it in, since the test process "
                                     "has more threads than one (unshare CLONE_NEWUSER)"
                                   : "nor a user namespace to make it in (unshare CLONE_NEWUSER)");
  }
  // The group map may be written only once setgroups is denied.
  if (std::string why = writeOwnProcessFile("setgroups", "deny"); !why.empty()) {
    return why;
  }
  if (std::string why = writeOwnProcessFile("uid_map", "0 " + std::to_string(user) + " 1");
      !why.empty()) {
    return why;
  }
  return writeOwnProcessFile("gid_map", "0 " + std::to_string(group) + " 1");
}

// Moves this test process into the new namespaces that flags name: as it
// is, where it may (root), else inside a user namespace of its own. Empty on
// success, else what, as named, cannot be had and why.
std::string enterOwnNamespaces(int flags, std::string_view what) {
  if (unshare(flags) == 0) {
    return {};
  }
  if (errno != EPERM) {
    return because(what);
  }
  const std::string refused = because(what);
  if (std::string why = enterOwnUserNamespace(); !why.empty()) {
    return refused + "; " + why;
  }
  if (unshare(flags) < 0) {
    return because(std::string(what) + " inside a user namespace of the test's own");
  }
  return {};
}

// Moves this test process into a mount namespace of its own whose mounts
// never show in the machine's.
std::string enterOwnMounts() {
  if (std::string why = enterOwnNamespaces(
          CLONE_NEWNS, "no mount namespace of the test's own (unshare CLONE_NEWNS)");
      !why.empty()) {
    return why;
  }
  // Without this a mount made here would show in the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    return because("making the test's mounts private");
  }
  return {};
}

}  // namespace

std::string enterOwnNetwork() {
  if (std::string why = enterOwnNamespaces(
          CLONE_NEWNET, "no network namespace of the test's own (unshare CLONE_NEWNET)");
      !why.empty()) {
    return why;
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
  return runSystemTool("ip", "addr add " + std::string(address) + " dev lo");
}

std::string giveLoopbackAWansRetransmissions() {
  return runSystemTool("ip",
                       "route change table local local 127.0.0.1 dev lo proto kernel scope host "
                       "src 127.0.0.1 rto_min 300ms");
}

std::string runNft(std::string_view script) {
  std::string path;
  if (std::string why = writeScratchFile("nft", script, path); !why.empty()) {
    return why;
  }
  std::string why = runSystemTool("nft", "-f " + path);
  unlink(path.c_str());
  return why;
}

std::string queryNft(std::string_view command, std::string& output) {
  return runSystemTool("nft", std::string(command), output);
}

}  // namespace harness
