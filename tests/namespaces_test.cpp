// The tests' own networks, mounts and hosts files as a normal user has them.
// Each case runs in a child process that, when the suite runs as root, first
// becomes nobody, with the PATH a Debian user's login gives.
#include "namespaces.h"

#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "harness.h"

namespace {

constexpr uid_t nobody = 65534;
constexpr int passed = 0;
constexpr int failed = 1;
constexpr int forbidden = 2;

// Whether util-linux's unshare, as this user, may make a user namespace and
// a network namespace inside it: what the system allows, told apart from
// what the harness makes of it.
bool systemAllowsUserNamespaces() {
  std::array<char*, 6> argv{const_cast<char*>("unshare"),
                            const_cast<char*>("--user"),
                            const_cast<char*>("--map-root-user"),
                            const_cast<char*>("--net"),
                            const_cast<char*>("true"),
                            nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/unshare", nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How many threads this process has, as /proc tells.
std::size_t threadsOfThisProcess() {
  std::size_t threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    // One thread reads the DIR, which glibc's readdir allows.
    while (const dirent* entry = readdir(tasks)) {  // NOLINT(concurrency-mt-unsafe)
      threads += entry->d_name[0] == '.' ? 0 : 1;
    }
    closedir(tasks);
  }
  return threads;
}

// Becomes nobody when root, and keeps /proc/self this process's own, as a
// user's process has it. Empty on success, else why not.
std::string becomeNormalUser() {
  setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);  // NOLINT(concurrency-mt-unsafe): one thread
  if (geteuid() != 0) {
    return {};
  }
  if (setgroups(0, nullptr) < 0 || setgid(nobody) < 0 || setuid(nobody) < 0) {
    return "becoming nobody: " + harness::errorText(errno);
  }
  // A process whose user changed is no longer dumpable, which leaves its
  // /proc/self files to root.
  if (prctl(PR_SET_DUMPABLE, 1) < 0) {
    return "prctl PR_SET_DUMPABLE: " + harness::errorText(errno);
  }
  return {};
}

// Writes all of text to fd; false when it cannot.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno != EINTR) {
      return false;
    }
    text.remove_prefix(written < 0 ? 0 : static_cast<std::size_t>(written));
  }
  return true;
}

// Reads fd to its end.
std::string readAll(int fd) {
  std::string text;
  std::array<char, 512> chunk{};
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

struct NormalUserOutcome {
  int status;
  std::string said;
};

// Runs check as a normal user in a child process: passed with nothing said
// when check says nothing, failed with what it said, or forbidden when the
// system lets no user have the namespaces.
NormalUserOutcome asNormalUser(const std::function<std::string()>& check) {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) < 0) {
    return {failed, "pipe: " + harness::errorText(errno)};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    int status = failed;
    std::string said = becomeNormalUser();
    if (said.empty() && threadsOfThisProcess() > 1) {
      status = forbidden;
      said =
          "the runtime keeps a thread of its own in every process (ThreadSanitizer's, say), "
          "and a user namespace needs the process alone";
    } else if (said.empty() && !systemAllowsUserNamespaces()) {
      status = forbidden;
      said = "the system lets no user make a network namespace (unshare -U -r -n failed)";
    } else if (said.empty()) {
      said = check();
      status = said.empty() ? passed : failed;
    }
    const bool written = writeAll(ends[1], said);
    _exit(written ? status : failed);
  }
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return {failed, "fork: " + harness::errorText(errno)};
  }
  std::string said = readAll(ends[0]);
  close(ends[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return {failed, "the child did not exit: " + said};
  }
  return {WEXITSTATUS(status), said};
}

// Empty when a connection to a listening socket on 127.0.0.1 is made.
std::string loopbackConnects() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);  // NOLINT: the sockets API's own cast
  const bool listening = listener >= 0 && bind(listener, generic, length) == 0 &&
                         listen(listener, 1) == 0 && getsockname(listener, generic, &length) == 0;
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = listening && connection >= 0 && connect(connection, generic, length) == 0;
  std::string why = connected ? std::string() : "loopback: " + harness::errorText(errno);
  close(connection);
  close(listener);
  return why;
}

// Every namespace a test asks for, and what it does there with nft, ip, the
// network's settings and mounts, is had without a privilege.
TEST(NamespacesTest, NormalUserHasEveryNetworkAndMountOfTheTestsOwn) {
  const std::string hosts = "192.0.2.1 own.test\n";
  const NormalUserOutcome outcome = asNormalUser([&hosts]() -> std::string {
    if (std::string why = harness::enterOwnNetwork(); !why.empty()) {
      return why;
    }
    if (std::string why = loopbackConnects(); !why.empty()) {
      return why;
    }
    if (std::string why = harness::runNft("table ip own {\n}\n"); !why.empty()) {
      return why;
    }
    if (std::string why = harness::setNetworkSetting("ipv4/ip_local_port_range", "1024 65535");
        !why.empty()) {
      return why;
    }
    if (std::string why = harness::giveLoopbackAWansRetransmissions(); !why.empty()) {
      return why;
    }
    if (std::string why = harness::useOwnHostsFile(hosts); !why.empty()) {
      return why;
    }
    std::ifstream file("/etc/hosts");
    if (std::string text{std::istreambuf_iterator<char>(file), {}}; text != hosts) {
      return "/etc/hosts reads " + text;
    }
    std::string disk;
    if (std::string why = harness::mountSmallDisk(4096, disk); !why.empty()) {
      return why;
    }
    return harness::removeSmallDisk(disk);
  });
  if (outcome.status == forbidden) {
    GTEST_SKIP() << outcome.said;
  }
  EXPECT_EQ(outcome.status, passed);
  EXPECT_EQ(outcome.said, "");
}

}  // namespace
