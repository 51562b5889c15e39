#include "proc.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harness {

int openDescriptorCount(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) {
    fail("opendir " + path);
  }
  int count = 0;
  // One thread reads each DIR, which glibc's readdir allows.
  while (const dirent* entry = readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(directory);
  return count;
}

std::string descriptorTarget(pid_t pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  std::array<char, 256> target{};
  const ssize_t length = readlink(path.c_str(), target.data(), target.size());
  return length < 0 ? std::string() : std::string(target.data(), static_cast<std::size_t>(length));
}

namespace {

// The number after name in the status file path.
long statusNumber(const std::string& path, std::string_view name) {
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) {
      return std::stol(line.substr(name.size()));
    }
  }
  throw std::runtime_error("no " + std::string(name) + " for the process");
}

// The number after name in /proc/PID/status.
long statusNumber(pid_t pid, std::string_view name) {
  return statusNumber("/proc/" + std::to_string(pid) + "/status", name);
}

// The processor time, user and system, in a /proc stat file.
milliseconds cpuTimeInStat(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold blanks; the fields after it do not.
  const auto nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) {
    throw std::runtime_error("no stat in " + path);
  }
  std::istringstream fields(line.substr(nameEnd + 1));
  // utime and stime are the 14th and 15th fields, the name being the 2nd.
  constexpr int fieldsBeforeUserTime = 11;
  std::string skipped;
  for (int field = 0; field < fieldsBeforeUserTime; ++field) {
    fields >> skipped;
  }
  long userTicks = 0;
  long systemTicks = 0;
  fields >> userTicks >> systemTicks;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  return milliseconds{(userTicks + systemTicks) * 1000 / ticksPerSecond};
}

}  // namespace

long residentKiB(pid_t pid) {
  return statusNumber(pid, "VmRSS:");
}

long peakResidentKiB(pid_t pid) {
  return statusNumber(pid, "VmHWM:");
}

long threadCount(pid_t pid) {
  return statusNumber(pid, "Threads:");
}

milliseconds cpuTime(pid_t pid) {
  return cpuTimeInStat("/proc/" + std::to_string(pid) + "/stat");
}

milliseconds mainThreadCpuTime(pid_t pid) {
  const std::string id = std::to_string(pid);
  return cpuTimeInStat("/proc/" + id + "/task/" + id + "/stat");
}

long mainThreadWakeUps(pid_t pid) {
  const std::string id = std::to_string(pid);
  return statusNumber("/proc/" + id + "/task/" + id + "/status", "voluntary_ctxt_switches:");
}

std::vector<pid_t> threadIds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* threads = opendir(tasks.c_str());
  if (threads == nullptr) {
    fail("opendir " + tasks);
  }
  std::vector<pid_t> ids;
  // One thread reads each DIR, which glibc's readdir allows.
  while (const dirent* entry = readdir(threads)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] != '.') {
      ids.push_back(std::stoi(entry->d_name));
    }
  }
  closedir(threads);
  return ids;
}

}  // namespace harness
