// SPDX-License-Identifier: MIT
// The one-command demo, run as a newcomer runs it: from a terminal, ended by
// Ctrl-C, a signal, a closed terminal or a failure. However it ends, it
// leaves no process and no file behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's <sys/pidfd.h> lacks the C++ linkage guards its other
// headers have.
extern "C" {
#include <sys/pidfd.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Clock;
using harness::milliseconds;

// Every process the demo starts inherits it, so that the test can find them
// all, whatever became of their parent.
constexpr std::string_view markerName = "CLIENT_DEMO_TEST";

// The ports the README's sample shows.
constexpr int sampleClientPort = 1234;
constexpr int sampleServerPort = 2727;

// The ids of the running processes whose environment holds marker.
std::vector<pid_t> processesMarked(const std::string& marker) {
  const std::string wanted = std::string(markerName) + "=" + marker;
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == wanted) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

// A free port with as many digits as 1234, so that the sample's lengths hold.
int freeFourDigitPort() {
  constexpr int first = 1024;
  constexpr int last = 9999;
  for (int port = first + static_cast<int>(getpid() % (last - first)), tries = 0;
       tries <= last - first; ++tries, port = port == last ? first : port + 1) {
    if (port != sampleClientPort && harness::isFree(port)) {
      return port;
    }
  }
  throw std::runtime_error("no free four-digit port");
}

// A free port that gives Client the same fill byte and wait as the sample's
// server port, so that the sample's lines hold with it.
int freePortLikeTheSample() {
  const unsigned char fill = harness::expectedFill(sampleServerPort);
  const int wait = harness::expectedWait(sampleServerPort);
  for (int port = 1024; port <= 65535; ++port) {
    if (port != sampleServerPort && harness::expectedFill(port) == fill &&
        harness::expectedWait(port) == wait && harness::isFree(port)) {
      return port;
    }
  }
  throw std::runtime_error("no free port with the sample's fill byte and wait");
}

// The demo running on a terminal of its own, as the leader of its own
// session, from a copy of the script beside the programs under test. Its
// temporary files go to a folder of its own. Everything it started is ended
// by id when the object goes, whatever the test found.
class DemoRun {
 public:
  // pipedInto, when given, is a command that reads the demo's output, as in
  // "./demo | cut -c1-100".
  DemoRun(int clientPort, int serverPort, const std::string& pipedInto = {})
      : home_(fs::temp_directory_path() /
              ("client-demo-" + std::to_string(getpid()) + "-" + std::to_string(serverPort))),
        marker_(std::to_string(getpid()) + "-" + std::to_string(serverPort)),
        clientPort_(clientPort),
        serverPort_(serverPort) {
    fs::remove_all(home_);
    fs::create_directories(home_ / "build");
    fs::create_directories(temporaryFolder());
    fs::copy_file(DEMO_SCRIPT, home_ / "demo");
    fs::create_symlink(fs::path(CLIENT_EXECUTABLE).parent_path(), home_ / "build" / "default");
    start({std::to_string(clientPort), std::to_string(serverPort)}, pipedInto);
  }
  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  ~DemoRun() {
    for (const pid_t left : processesMarked(marker_)) {
      kill(left, SIGKILL);
    }
    if (status_ == std::nullopt) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeTerminal();
    if (pidfd_ >= 0) {
      close(pidfd_);
    }
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  pid_t pid() const { return pid_; }
  int clientPort() const { return clientPort_; }
  int serverPort() const { return serverPort_; }
  const std::string& marker() const { return marker_; }
  fs::path temporaryFolder() const { return home_ / "tmp"; }
  const std::vector<std::string>& lines() const { return lines_; }

  // Waits until holds is true of the lines printed so far; false when the
  // demo's output ends or timeout passes first.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& holds,
                 milliseconds timeout = harness::defaultTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (!holds(lines_)) {
      if (!readSome(deadline)) {
        return false;
      }
    }
    return true;
  }

  // Waits until a line starting with prefix has come, now or earlier.
  bool waitUntilPrinted(std::string_view prefix, milliseconds timeout = harness::defaultTimeout) {
    return waitUntil(
        [prefix](const std::vector<std::string>& lines) {
          return std::any_of(lines.begin(), lines.end(), [prefix](const std::string& line) {
            return line.starts_with(prefix);
          });
        },
        timeout);
  }

  // Types a character at the terminal, as a user does.
  void type(char character) const { ASSERT_EQ(write(master_, &character, 1), 1); }

  // Hangs the terminal up, as closing its window does.
  void closeTerminal() {
    if (master_ >= 0) {
      close(master_);
      master_ = -1;
    }
  }

  // The demo's exit status, once it has ended within timeout.
  std::optional<int> waitForExit(milliseconds timeout = harness::defaultTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (status_ == std::nullopt) {
      // Its output is drained meanwhile: a full terminal must not hold it up.
      std::array<pollfd, 2> watched{{{pidfd_, POLLIN, 0}, {master_, POLLIN, 0}}};
      const int ready = poll(watched.data(), master_ >= 0 ? 2 : 1, harness::remainingMs(deadline));
      if (ready == 0) {
        return std::nullopt;
      }
      if (ready < 0 && errno != EINTR) {
        throw std::runtime_error("poll on the demo: " + harness::errorText(errno));
      }
      if (master_ >= 0 && watched[1].revents != 0) {
        drainTerminal();
      }
      int status = 0;
      if (watched[0].revents != 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      }
    }
    return status_;
  }

 private:
  void start(const std::vector<std::string>& arguments, const std::string& pipedInto) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0) {
      throw std::runtime_error("pseudo-terminal: " + harness::errorText(errno));
    }
    std::array<char, 64> terminal{};
    if (ptsname_r(master_, terminal.data(), terminal.size()) != 0) {
      throw std::runtime_error("ptsname: " + harness::errorText(errno));
    }
    std::vector<std::string> words{"/bin/bash"};
    if (!pipedInto.empty()) {
      // The pipeline as a user's shell runs it, the demo its first command.
      words.insert(words.end(), {"-c", "\"$0\" \"$@\" | " + pipedInto});
    }
    words.push_back((home_ / "demo").string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = harness::environmentWith(
        {std::string(markerName) + "=" + marker_, "TMPDIR=" + temporaryFolder().string()});
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (auto& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork: " + harness::errorText(errno));
    }
    if (pid_ == 0) {
      // A session of its own, with the terminal as its controlling one: Ctrl-C
      // and a hang-up reach the demo's process group as they would a user's.
      setsid();
      const int slave = open(terminal.data(), O_RDWR);
      if (slave < 0) {
        _exit(127);
      }
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      closefrom(STDERR_FILENO + 1);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    pidfd_ = pidfd_open(pid_, 0);
    if (pidfd_ < 0) {
      throw std::runtime_error("pidfd_open: " + harness::errorText(errno));
    }
  }

  // Reads what the terminal holds, into lines without their CR LF.
  // False once the terminal has nothing more to give.
  bool drainTerminal() {
    std::array<char, 65536> chunk{};
    const ssize_t count = read(master_, chunk.data(), chunk.size());
    if (count <= 0) {
      return count < 0 && errno == EINTR;
    }
    partial_.append(chunk.data(), static_cast<std::size_t>(count));
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n')) {
      std::string line = partial_.substr(0, end);
      if (line.ends_with('\r')) {
        line.pop_back();
      }
      lines_.push_back(line);
      partial_.erase(0, end + 1);
    }
    return true;
  }

  bool readSome(Clock::time_point deadline) {
    pollfd entry{master_, POLLIN, 0};
    const int ready = poll(&entry, 1, harness::remainingMs(deadline));
    return ready > 0 ? drainTerminal() : ready < 0 && errno == EINTR;
  }

  fs::path home_;
  std::string marker_;
  int clientPort_;
  int serverPort_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int master_ = -1;
  std::optional<int> status_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// The line a program of the demo says when its port is taken, which ends
// the demo: the peer's, then Client's.
std::string peerLostItsPort(int port) {
  return "Client-peer: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
         harness::errorText(EADDRINUSE);
}
std::string clientLostItsPort() {
  return "Nejde poslouchat na portu :(: " + harness::errorText(EADDRINUSE);
}

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// A demo on ports the test chose free, once its peer listens and its Client
// has listened or said why not. Another process may take a chosen port before
// the demo binds it, and the demo then ends saying so: it is started again on
// ports chosen anew, a few times at most. A client port the test holds on
// purpose (clientPortIsHeld) is not chosen again when Client finds it taken.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order ./demo takes them
std::unique_ptr<DemoRun> startDemo(const std::function<int()>& pickClientPort,
                                   const std::function<int()>& pickServerPort,
                                   const std::string& pipedInto = {},
                                   bool clientPortIsHeld = false) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int serverPort = pickServerPort();
    auto demo = std::make_unique<DemoRun>(pickClientPort(), serverPort, pipedInto);
    // Client starts once the peer listens; the demo ends when either cannot.
    demo->waitUntil([](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Posloucham: ") || line.starts_with("Nejde poslouchat") ||
               line.starts_with("demo: Client-peer cannot listen");
      });
    });
    const bool lost = hasLine(demo->lines(), peerLostItsPort(serverPort)) ||
                      (!clientPortIsHeld && hasLine(demo->lines(), clientLostItsPort()));
    if (!lost) {
      return demo;
    }
  }
  throw std::runtime_error("every port chosen for the demo was taken before it could bind it");
}

std::unique_ptr<DemoRun> startDemoOnFreePorts(const std::string& pipedInto = {}) {
  return startDemo(harness::freePort, harness::freePort, pipedInto);
}

// A demo whose Client finds heldPort taken, on a server port chosen free.
std::unique_ptr<DemoRun> startDemoWithClientPortHeld(int heldPort) {
  return startDemo([heldPort] { return heldPort; }, harness::freePort, {}, true);
}

// What must hold however the demo ended: nothing it started runs on, and its
// temporary folder is empty.
void expectNothingLeft(const DemoRun& demo) {
  EXPECT_EQ(processesMarked(demo.marker()), std::vector<pid_t>{});
  EXPECT_TRUE(fs::is_empty(demo.temporaryFolder()))
      << fs::directory_iterator(demo.temporaryFolder())->path();
}

// A way to end a running demo, and the status it must end with.
struct Ending {
  const char* name;
  void (*end)(DemoRun&);
  int exitStatus;
};

constexpr Ending endings[] = {
    {"CtrlC", [](DemoRun& demo) { demo.type('\x03'); }, 130},
    {"SigtermToTheScriptAlone", [](DemoRun& demo) { kill(demo.pid(), SIGTERM); }, 143},
    {"SighupToTheScriptAlone", [](DemoRun& demo) { kill(demo.pid(), SIGHUP); }, 129},
    {"ClosedTerminal", [](DemoRun& demo) { demo.closeTerminal(); }, 129},
};

// Named in test listings by its name, not its bytes.
void PrintTo(const Ending& ending, std::ostream* out) {
  *out << ending.name;
}

class DemoEndingTest : public testing::TestWithParam<Ending> {};

TEST_P(DemoEndingTest, EndsEverythingItStartedAndLeavesNoFile) {
  auto started = startDemoOnFreePorts();
  DemoRun& demo = *started;
  // The whole exchange is under way: Client and the peer both run.
  ASSERT_TRUE(demo.waitUntilPrinted("Precteno: Ahoj, peer dostal tvou zpravu: "));
  ASSERT_GE(processesMarked(demo.marker()).size(), 3U);

  GetParam().end(demo);
  const auto status = demo.waitForExit();
  ASSERT_TRUE(status) << "the demo runs on";
  EXPECT_EQ(harness::endingOf(status), "exit " + std::to_string(GetParam().exitStatus));
  expectNothingLeft(demo);
}

INSTANTIATE_TEST_SUITE_P(Endings, DemoEndingTest, testing::ValuesIn(endings),
                         [](const auto& info) { return std::string(info.param.name); });

// Two signals a millisecond apart, as the demo gets them in use: a closed
// terminal hangs it up twice (the kernel, then the shell passing its own
// hang-up on to the job), and timeout or a service manager sends SIGTERM to
// the script and to its whole group. The second must not cut the first's
// clean-up short.
struct DoubleEnding {
  const char* name;
  void (*first)(DemoRun&);
  int second;  // sent to the demo's process group, or to the script alone
  bool secondToTheGroup;
  int exitStatus;
};

constexpr DoubleEnding doubleEndings[] = {
    {"TwoHangUpsToTheScript", [](DemoRun& demo) { kill(demo.pid(), SIGHUP); }, SIGHUP, false, 129},
    {"TwoHangUpsToItsGroup", [](DemoRun& demo) { killpg(demo.pid(), SIGHUP); }, SIGHUP, true, 129},
    {"ClosedTerminalThenTheShellsHangUp", [](DemoRun& demo) { demo.closeTerminal(); }, SIGHUP, true,
     129},
    {"TwoTerminationsToTheScript", [](DemoRun& demo) { kill(demo.pid(), SIGTERM); }, SIGTERM, false,
     143},
    {"TerminationToTheScriptThenItsGroup", [](DemoRun& demo) { kill(demo.pid(), SIGTERM); },
     SIGTERM, true, 143},
};

void PrintTo(const DoubleEnding& ending, std::ostream* out) {
  *out << ending.name;
}

class DemoDoubleEndingTest : public testing::TestWithParam<DoubleEnding> {};

TEST_P(DemoDoubleEndingTest, EndsEverythingItStartedAndLeavesNoFile) {
  const DoubleEnding& ending = GetParam();
  auto started = startDemoOnFreePorts();
  DemoRun& demo = *started;
  ASSERT_TRUE(demo.waitUntilPrinted("Precteno: Ahoj, peer dostal tvou zpravu: "));
  ASSERT_GE(processesMarked(demo.marker()).size(), 3U);

  ending.first(demo);
  // The gap under test, not a wait: a millisecond lands the second signal
  // inside the first one's clean-up.
  std::this_thread::sleep_for(milliseconds{1});
  ASSERT_EQ(
      ending.secondToTheGroup ? killpg(demo.pid(), ending.second) : kill(demo.pid(), ending.second),
      0);
  const auto status = demo.waitForExit();
  ASSERT_TRUE(status) << "the demo runs on";
  EXPECT_EQ(harness::endingOf(status), "exit " + std::to_string(ending.exitStatus));
  expectNothingLeft(demo);
}

INSTANTIATE_TEST_SUITE_P(Endings, DemoDoubleEndingTest, testing::ValuesIn(doubleEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DemoTest, CtrlCEndsAViewCutShortToo) {
  auto started = startDemoOnFreePorts("cut -c1-100");
  DemoRun& demo = *started;
  ASSERT_TRUE(demo.waitUntilPrinted("Precteno: Ahoj, peer dostal tvou zpravu: "));
  // The echo arrives cut short.
  ASSERT_TRUE(demo.waitUntilPrinted("Posilam: "));
  for (const std::string& line : demo.lines()) {
    EXPECT_LE(line.size(), 100U);
  }
  demo.type('\x03');
  ASSERT_TRUE(demo.waitForExit()) << "the pipeline runs on";
  expectNothingLeft(demo);
}

TEST(DemoTest, PeerThatCannotListenEndsTheDemoWithAFailure) {
  const harness::Server holder;
  DemoRun demo(harness::freePort(), holder.port());
  ASSERT_TRUE(demo.waitUntilPrinted("demo: Client-peer cannot listen on port " +
                                    std::to_string(holder.port())));
  const auto status = demo.waitForExit();
  ASSERT_TRUE(status) << "the demo runs on";
  EXPECT_EQ(harness::endingOf(status), "exit 1");
  expectNothingLeft(demo);
}

TEST(DemoTest, FailingClientEndsTheDemoWithItsStatus) {
  const harness::Server holder;
  auto started = startDemoWithClientPortHeld(holder.port());
  DemoRun& demo = *started;
  ASSERT_TRUE(demo.waitUntilPrinted("Nejde poslouchat na portu :(: "));
  const auto status = demo.waitForExit();
  ASSERT_TRUE(status) << "the demo runs on";
  EXPECT_EQ(harness::endingOf(status), "exit 1");
  expectNothingLeft(demo);
}

// The lines of the README's demo sample: its first code block that shows a
// Posilam line.
std::vector<std::string> readmeDemoSample() {
  std::ifstream readme(README_FILE);
  std::vector<std::string> block;
  bool inBlock = false;
  bool showsAPass = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("```")) {
      if (inBlock && showsAPass) {
        return block;
      }
      inBlock = !inBlock;
      block.clear();
    } else if (inBlock) {
      showsAPass = showsAPass || line.starts_with("Posilam: ");
      block.push_back(line);
    }
  }
  return {};
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// True when the demo printed line, read with its trimmed mark: the part
// before the mark must start a printed line of the length the mark gives.
bool printed(const std::vector<std::string>& lines, const std::string& line) {
  constexpr std::string_view mark = "[trimmed: 16000 '";
  const std::size_t trimmed = line.find(mark);
  for (const std::string& candidate : lines) {
    if (trimmed == std::string::npos ? candidate == line
                                     : candidate.starts_with(line.substr(0, trimmed)) &&
                                           candidate.size() == line.find('#') + 1 + 16000) {
      return true;
    }
  }
  return false;
}

TEST(DemoTest, PrintsEveryLineOfTheReadmeSample) {
  const std::vector<std::string> sample = readmeDemoSample();
  ASSERT_GE(sample.size(), 8U) << "no demo sample found in " << README_FILE;

  auto started = startDemo(freeFourDigitPort, freePortLikeTheSample);
  DemoRun& demo = *started;
  const std::string clientPort = std::to_string(demo.clientPort());
  const std::string serverPort = std::to_string(demo.serverPort());
  // Every pass prints the same lines, so one whole pass shows them all; the
  // peer calls back until Client listens, so the first pass gets its reply.
  // The deadline leaves room for a second pass on a slow machine.
  constexpr std::chrono::seconds twoPasses{20};
  for (const std::string& line : sample) {
    if (line.starts_with("demo: building")) {
      continue;  // only a first run on a fresh clone builds
    }
    const std::string expected =
        replacedAll(replacedAll(line, std::to_string(sampleClientPort), clientPort),
                    std::to_string(sampleServerPort), serverPort);
    EXPECT_TRUE(demo.waitUntil(
        [&expected](const std::vector<std::string>& lines) { return printed(lines, expected); },
        twoPasses))
        << "not printed: " << expected.substr(0, 120);
  }
  demo.type('\x03');
  ASSERT_TRUE(demo.waitForExit());
  expectNothingLeft(demo);
}

}  // namespace
