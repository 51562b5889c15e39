#include "start_options.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "basics.h"

namespace harness {

namespace {

// A pseudo-terminal for a child's standard output: the master end to read,
// the slave end to hand over. The slave is raw, so that no line end is
// rewritten on the way (no CR added before LF).
std::array<int, 2> openRawTerminal() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
    fail("openpty");
  }
  termios mode{};
  if (tcgetattr(slave, &mode) < 0) {
    fail("tcgetattr");
  }
  cfmakeraw(&mode);
  if (tcsetattr(slave, TCSANOW, &mode) < 0 || fcntl(master, F_SETFD, FD_CLOEXEC) < 0 ||
      fcntl(slave, F_SETFD, FD_CLOEXEC) < 0) {
    fail("tcsetattr or FD_CLOEXEC");
  }
  return {master, slave};
}

// A pipe whose ends are closed on exec: the reading one, then the writing one.
std::array<int, 2> openPipe() {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) < 0) {
    fail("pipe");
  }
  return ends;
}

// Standard output's reading and writing ends: a raw terminal of the width
// asked for, or a pipe; the pipe's capacity and blocking as asked.
std::array<int, 2> openStandardOutput(const StartOptions& options) {
  std::array<int, 2> out{};
  if (options.stdoutOnTerminal) {
    // Read like a pipe; a read of EIO after the child has ended is the end.
    out = openRawTerminal();
    if (options.terminalColumns > 0) {
      setTerminalColumns(out[0], options.terminalColumns);
    }
  } else {
    out = openPipe();
  }
  if (options.stdoutPipeCapacity > 0 &&
      fcntl(out[1], F_SETPIPE_SZ, options.stdoutPipeCapacity) < 0) {
    fail("F_SETPIPE_SZ");
  }
  if (options.stdoutNonBlocking && fcntl(out[1], F_SETFL, O_NONBLOCK) < 0) {
    fail("O_NONBLOCK on the standard output pipe");
  }
  return out;
}

// Where the child's standard streams go: closed, to a file, into the
// writing ends stdoutEnd and stderrEnd, or standard error after standard
// output.
void directStandardStreams(posix_spawn_file_actions_t& actions, const StartOptions& options,
                           int stdoutEnd, int stderrEnd) {
  if (options.closeStdin) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  }
  if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (!options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdoutEnd, STDOUT_FILENO);
  }
  if (options.closeStderr) {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else if (options.stderrIntoStdout) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, stderrEnd, STDERR_FILENO);
  }
}

// Client starts with the standard three only, whatever the test runner
// left open, and the count the test hands down on purpose: copies of one
// descriptor on /dev/null that lies above them, so that the close after
// the copies takes it too. Returns that descriptor, for the caller to close
// once the child has started; -1 when none is handed down.
int handDownDescriptors(posix_spawn_file_actions_t& actions, int count) {
  const int firstClosed = STDERR_FILENO + 1 + count;
  int handedDown = -1;
  if (count > 0) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    handedDown = null < 0 ? -1 : fcntl(null, F_DUPFD_CLOEXEC, firstClosed);
    if (handedDown < 0) {
      fail("/dev/null to hand down");
    }
    close(null);
  }
  for (int fd = STDERR_FILENO + 1; fd < firstClosed; ++fd) {
    posix_spawn_file_actions_adddup2(&actions, handedDown, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
  return handedDown;
}

// The command's words: the program and its arguments. A hard limit cannot
// be raised again once lowered, so for a descriptor limit prlimit sets both
// for the child alone and then becomes the program, keeping its process.
std::vector<std::string> commandWords(const std::vector<std::string>& arguments,
                                      const StartOptions& options) {
  std::vector<std::string> words;
  if (options.descriptorLimit > 0) {
    words = {"prlimit", "--nofile=" + std::to_string(options.descriptorLimit), "--"};
  }
  words.push_back(options.executable.empty() ? std::string(CLIENT_EXECUTABLE) : options.executable);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

// Pointers to words, ended by a null one, as exec takes them; posix_spawn
// only reads them.
std::vector<char*> nullTerminated(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (auto& word : words) {
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// An ignored signal stays ignored across exec, so SIGPIPE is ignored here
// while the child starts; otherwise the child gets it at its default.
// Returns this process's own handling to put back once the child has
// started, when it was changed.
std::optional<struct sigaction> setChildsSigpipe(posix_spawnattr_t& attributes, bool ignored) {
  if (ignored) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved = {};
    sigaction(SIGPIPE, &ignore, &saved);
    return saved;
  }
  sigset_t sigpipeOnly;
  sigemptyset(&sigpipeOnly);
  sigaddset(&sigpipeOnly, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &sigpipeOnly);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  return std::nullopt;
}

// The child inherits the soft limit, so this process takes soft (when set)
// while the child starts. Returns its own limits, to put back at once.
rlimit setChildsSoftDescriptorLimit(int soft) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (soft > 0) {
    const rlimit limited{static_cast<rlim_t>(soft), saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &limited);
  }
  return saved;
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> result;
  const auto nameOf = [](std::string_view setting) { return setting.substr(0, setting.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view existing(*entry);
    if (std::none_of(settings.begin(), settings.end(), [&](const std::string& setting) {
          return nameOf(setting) == nameOf(existing);
        })) {
      result.emplace_back(existing);
    }
  }
  result.insert(result.end(), settings.begin(), settings.end());
  return result;
}

StartedChild startChild(const std::vector<std::string>& arguments, const StartOptions& options) {
  const auto out = openStandardOutput(options);
  const auto err = openPipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  directStandardStreams(actions, options, out[1], err[1]);
  const int handedDown = handDownDescriptors(actions, options.inheritedDescriptors);
  std::vector<std::string> words = commandWords(arguments, options);
  std::vector<std::string> settings = environmentWith(options.environment);
  const std::vector<char*> argv = nullTerminated(words);
  const std::vector<char*> envp = nullTerminated(settings);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  const auto savedSigpipe = setChildsSigpipe(attributes, options.sigpipeIgnored);
  const rlimit savedLimit = setChildsSoftDescriptorLimit(options.softDescriptorLimit);

  StartedChild child;
  // prlimit is looked for on the PATH; our programs are given by their path.
  const int spawned =
      options.descriptorLimit > 0
          ? posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data())
          : posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  setrlimit(RLIMIT_NOFILE, &savedLimit);
  if (savedSigpipe) {
    sigaction(SIGPIPE, &*savedSigpipe, nullptr);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (handedDown >= 0) {
    close(handedDown);
  }
  close(out[1]);
  close(err[1]);
  child.stdoutFd = out[0];
  child.stderrFd = err[0];
  child.stdoutOpen = !options.closeStdout && options.stdoutPath.empty();
  child.stderrOpen = !options.closeStderr && !options.stderrIntoStdout;
  if (spawned != 0) {
    errno = spawned;
    fail("posix_spawn");
  }
  return child;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the terminal, then its width
void setTerminalColumns(int fd, int columns) {
  constexpr unsigned short rows = 24;
  const winsize size{.ws_row = rows,
                     .ws_col = static_cast<unsigned short>(columns),
                     .ws_xpixel = 0,
                     .ws_ypixel = 0};
  if (ioctl(fd, TIOCSWINSZ, &size) < 0) {
    fail("TIOCSWINSZ");
  }
}

}  // namespace harness
