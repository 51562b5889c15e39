// SPDX-License-Identifier: MIT
// Helpers for driving the built Client as a process against loopback sockets:
// start it, wait for its lines, play its server and its peers. Every wait has
// a deadline; nothing here sleeps to synchronise.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough for a slow machine under a sanitizer, short enough to fail fast.
inline constexpr milliseconds defaultTimeout{10'000};

// Milliseconds until deadline, for poll; 0 once it has passed.
int remainingMs(Clock::time_point deadline);

// The test's own environment with settings (NAME=value each) in place of
// the variables of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings);

// The system's text for errnum, safe from any thread.
std::string errorText(int errnum);

// A report line as Client writes it: message, a colon, the system's text for
// errnum, a line end.
std::string failureLine(std::string_view message, int errnum);

// The fill byte and the wait that Client derives from a server port, computed
// the way it does with the C library's generator.
unsigned char expectedFill(int serverPort);
int expectedWait(int serverPort);

// The client message Client sends for clientPort to serverPort.
std::string expectedMessage(int clientPort, int serverPort);

// A port that is free on every interface right now (bound to 0, read back,
// closed).
int freePort();

// True when port can be bound on every interface right now, as Client binds.
bool isFree(int port);

// A port that is free on every interface right now, below the range the
// system hands out itself, that makes Client wait `wait` seconds between
// passes when it is the server port.
int freePortWithWait(int wait);

// An open TCP connection, closed when it goes out of scope.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }
  bool sendAll(std::string_view data) const;
  // Reads until end of stream; nullopt on a read error or when timeout passes.
  std::optional<std::string> readToEnd(milliseconds timeout = defaultTimeout) const;
  // Reads until end of stream the way a slow server does, at most chunk bytes
  // a read and a pause after each; nullopt as for readToEnd.
  std::optional<std::string> readToEndSlowly(std::size_t chunk, milliseconds pause,
                                             milliseconds timeout = defaultTimeout) const;
  // Reads exactly count bytes; nullopt when the stream ends, fails or timeout
  // passes first.
  std::optional<std::string> readExactly(std::size_t count,
                                         milliseconds timeout = defaultTimeout) const;
  // Waits until a reset from the other end has arrived; false when timeout
  // passes first.
  bool waitForReset(milliseconds timeout = defaultTimeout) const;
  // True when the peer ended the stream normally (a read of 0) within timeout.
  bool seesEndOfStream(milliseconds timeout = defaultTimeout) const;
  // The error the socket holds, 0 when none: ECONNRESET once a reset has
  // arrived, even after a normal end of stream was read.
  int pendingError() const;
  // True once a connection begun by startConnecting is set up; false when
  // it failed or timeout passed first.
  bool waitConnected(milliseconds timeout = defaultTimeout) const;
  // Half-closes the sending side.
  void shutdownWrite() const;
  // Closes with a reset instead of a normal end of stream.
  void reset();
  // Closes now, as the destructor would: a reset when data lies unread.
  void closeNow();

 private:
  int fd_;
};

// Connects to address:port, from sourceAddress when one is given; nullopt
// when the connection is refused.
std::optional<Connection> connectTo(int port, const char* sourceAddress = nullptr,
                                    const char* address = "127.0.0.1");

// Enough pending connections for any test's burst of peers.
inline constexpr int defaultBacklog = 64;

// Begins connecting to 127.0.0.1:port and returns at once, so that a
// listener whose backlog is full cannot hold the caller; see waitConnected.
// The connection does not block: sendAll suits short texts only.
Connection startConnecting(int port, const char* sourceAddress = nullptr);

// A listening TCP socket on 127.0.0.1 and a port the system chose.
class Server {
 public:
  // backlog 0 holds one pending connection; while it is held, the system
  // drops further connection attempts and their connect blocks. A
  // receiveBufferBytes other than 0 is the receive buffer of every accepted
  // connection, set before listening so that the window offered from the
  // first segment on is that small. A segmentBytes other than 0 is the most
  // each accepted connection takes in one segment, as a path with a smaller
  // MTU than loopback's has: a message then comes in many segments.
  // address is the loopback address it listens on.
  explicit Server(int backlog = defaultBacklog, int receiveBufferBytes = 0, int segmentBytes = 0,
                  const char* address = "127.0.0.1");
  // A server whose port makes Client wait `wait` seconds between passes.
  static Server withWait(int wait, int receiveBufferBytes = 0);
  // A server whose port makes Client fill its message with fill.
  static Server withFill(unsigned char fill);
  Server(Server&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  ~Server();

  int port() const { return port_; }
  int fd() const { return fd_; }
  std::optional<Connection> accept(milliseconds timeout = defaultTimeout) const;
  // True when a connection is waiting to be accepted right now.
  bool hasPendingConnection() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct StartOptions {
  bool closeStdin = false;
  bool closeStdout = false;
  bool closeStderr = false;
  // When set, the capacity of the standard output pipe, so that Client blocks
  // in its echo until the test reads.
  int stdoutPipeCapacity = 0;
  // When set, the most descriptors Client may have open from its start: its
  // soft and its hard limit, as a user whose system allows no more has.
  int descriptorLimit = 0;
  // When set, Client's soft limit on descriptors at its start; the hard one
  // stays the test's.
  int softDescriptorLimit = 0;
  // When set, Client starts with this many descriptors open beyond the
  // standard three (on /dev/null, from 3 on), as a shell, a supervisor or a
  // test runner may hand them down.
  int inheritedDescriptors = 0;
  // When set, standard output goes to this file instead of a pipe.
  std::string stdoutPath = {};
  // When set, standard output is a pseudo-terminal in raw mode, so that
  // Client sees a terminal and its bytes arrive as written.
  bool stdoutOnTerminal = false;
  // With stdoutOnTerminal, how many columns the terminal's rows hold
  // (TIOCSWINSZ); when 0 the terminal gives no size.
  int terminalColumns = 0;
  // The program to run; Client when empty.
  std::string executable = {};
  // When set, standard error goes into the standard output pipe, as
  // `2>&1 | less` sends both; errorOutput then stays empty.
  bool stderrIntoStdout = false;
  // When set, the standard output pipe does not block: a write that finds it
  // full fails with EAGAIN, as where a parent has set O_NONBLOCK on it.
  bool stdoutNonBlocking = false;
  // When set, the program starts with SIGPIPE ignored, as services often
  // start programs; otherwise with SIGPIPE at its default.
  bool sigpipeIgnored = false;
  // NAME=value settings over the test's own environment; an empty value
  // counts as unset to the locale (LC_ALL=, say).
  std::vector<std::string> environment = {};
};

// The built Client (or another program of ours, see StartOptions), running as
// a child process; killed by its id when the object goes out of scope.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments,
                        const StartOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Waits for the next line of standard output that matches; lines before it
  // are passed over. nullopt when the timeout passes first or output ends.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         milliseconds timeout = defaultTimeout);
  std::optional<std::string> waitForLineStartingWith(std::string_view prefix,
                                                     milliseconds timeout = defaultTimeout);
  // Waits for the next line that starts with prefix and the lineCount - 1
  // lines after it: a text with line ends of its own, printed as one. Returns
  // them as written, each with its line end.
  std::optional<std::string> waitForLinesStartingWith(std::string_view prefix,
                                                      std::size_t lineCount,
                                                      milliseconds timeout = defaultTimeout);

  // Waits until a line that starts with prefix has come, whether or not an
  // earlier wait has passed over it.
  bool waitUntilPrinted(std::string_view prefix, milliseconds timeout = defaultTimeout);

  // How often text stands in what standard error has said so far.
  int errorTextCount(std::string_view text) const;

  // Waits until standard error holds text at least `occurrences` times.
  bool waitForErrorText(std::string_view text, int occurrences = 1,
                        milliseconds timeout = defaultTimeout);

  // While held, standard output is left unread, so that Client blocks in a
  // line longer than the pipe holds; waits then read standard error only.
  void holdStandardOutput(bool held) { stdoutHeld_ = held; }

  // Gives the terminal on standard output rows of columns, as a user who
  // resizes the window does.
  void resizeTerminal(int columns) const;

  // Waits until standard output has something unread, and leaves it unread.
  bool waitForUnreadOutput(milliseconds timeout = defaultTimeout) const;

  // True when the running process's standard output takes no byte more
  // right now: a pipe full of what the test has not read.
  bool standardOutputIsFull() const;

  // Closes the reading end of standard output, as a reader that has gone
  // does; standard error is still read.
  void closeStandardOutput();

  // True while the process has not ended.
  bool isRunning();

  // Waits for the process to end; its wait status, or nullopt on timeout.
  std::optional<int> waitForExit(milliseconds timeout = defaultTimeout);

  // Every complete line of standard output read so far, and all of standard
  // error read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& errorOutput() const { return stderr_; }

  // The number of open descriptors of the running process.
  int descriptorCount() const;

  // What descriptor fd of the running process is open on ("/dev/null",
  // "socket:[...]", ...); empty when it is closed.
  std::string descriptorTarget(int fd) const;

  // Sets the most descriptors the running process may have open (those it
  // has stay open); returns the limit it had.
  long setDescriptorLimit(long limit) const;

  // The running process's soft and hard limits on open descriptors.
  struct DescriptorLimits {
    long soft = 0;
    long hard = 0;
  };
  DescriptorLimits descriptorLimits() const;

  // Waits until holds() is true of the process, reading its output
  // meanwhile; false when timeout passes first. For states that no output
  // announces, such as its descriptors.
  bool waitUntil(const std::function<bool()>& holds, milliseconds timeout = defaultTimeout);

  // Waits until the running process has count descriptors open.
  bool waitForDescriptorCount(int count, milliseconds timeout = defaultTimeout);

  // The resident memory of the running process, in KiB, now and at its peak,
  // and its number of threads.
  long residentKiB() const { return statusNumber("VmRSS:"); }
  long peakResidentKiB() const { return statusNumber("VmHWM:"); }
  long threadCount() const { return statusNumber("Threads:"); }

  // The processor time the running process has used so far, user and system.
  milliseconds cpuTime() const;
  // The same for its main thread alone, the one that runs the send loop.
  milliseconds mainThreadCpuTime() const;
  // How often its main thread has gone to sleep and been woken so far.
  long mainThreadWakeUps() const;

  // Runs every thread of the running process on one processor, and all but
  // its main thread only when nothing else there wants to run. Each of them
  // is then preempted wherever it stands the moment the main thread wakes,
  // as a loaded machine may do at any time.
  void favourMainThreadOnOneProcessor() const;
  // The other way round: every thread on one processor, the main thread only
  // when nothing else there wants to run. Once another thread has woken it,
  // the main thread waits until that thread blocks.
  void favourOtherThreadsOnOneProcessor() const;
  // Gives every thread the normal policy again, on the processor it has.
  void scheduleThreadsNormally() const;
  // True when every thread but the main one is asleep, blocked in a wait.
  bool otherThreadsAsleep() const;

  // What the running process's event counters (eventfd) hold, summed: the
  // wake-ups signalled that no thread has taken yet.
  unsigned long long pendingEventCount() const;

  // The TCP ports the running process listens on.
  std::vector<int> listeningPorts() const;

  // The connections the running process holds on its own port port, not
  // counting the socket that listens there.
  int connectionCount(int port) const;

  // Each listening socket of the running process: its port, and the backlog
  // of pending connections the system keeps for it.
  struct ListeningSocket {
    int port = 0;
    int backlog = 0;
  };
  std::vector<ListeningSocket> listeningSockets() const;

  // The open descriptors of the running process, taken in one look, and how
  // many of them are outgoing sockets: TCP sockets that neither listen nor
  // belong to a port the process listens on, as the send loop's do.
  struct DescriptorCensus {
    int open = 0;
    int outgoingSockets = 0;
  };
  DescriptorCensus descriptorCensus() const;

 private:
  // Every open descriptor of the running process; the IPv4 TCP sockets among
  // them are duplicated into this process and asked themselves, since the
  // system's socket table can skip entries while others change it.
  struct Descriptor {
    bool isTcpSocket = false;
    bool listening = false;
    int localPort = 0;
    int backlog = 0;
  };
  std::vector<Descriptor> descriptors() const;

  // The ids of the running process's threads, the main one's being its pid.
  std::vector<pid_t> threadIds() const;
  // Puts every thread on the first processor this process may use; either
  // the main thread or all the others run only when nothing else there wants
  // to.
  void runOnOneProcessor(bool mainThreadIdle) const;

  // The number after name in /proc/PID/status, or in the status file path.
  long statusNumber(std::string_view name) const;
  static long statusNumber(const std::string& path, std::string_view name);

  // Reads what is available on either pipe, waiting until deadline at most.
  // Returns false when both pipes have ended or the deadline passed.
  bool pump(Clock::time_point deadline);

  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_fd_ = -1;
  bool stdoutOpen_ = true;
  bool stderrOpen_ = true;
  bool stdoutHeld_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t nextLine_ = 0;
  std::string stderr_;
  std::optional<int> status_;
};

// Runs Client to its end with the given arguments; gathers everything.
struct Finished {
  int status = -1;
  std::vector<std::string> lines;
  std::string errorOutput;
};
Finished runToExit(const std::vector<std::string>& arguments, const StartOptions& options = {});

// A program that has printed the line saying it listens.
struct Listening {
  std::unique_ptr<ChildProcess> client;
  int port = 0;
  std::string line;
};

// Starts the program with the arguments that makeArguments gives for a free
// port (from pickPort) and waits for its line beginning with readyPrefix.
// Another process may take the port before the program binds it; the program
// then ends, and another free port is tried.
Listening startOnFreePort(const std::function<std::vector<std::string>(int port)>& makeArguments,
                          std::string_view readyPrefix, const StartOptions& options = {},
                          const std::function<int()>& pickPort = freePort);

// startOnFreePort for Client, which is ready at its "Posloucham: " line.
Listening startListening(const std::function<std::vector<std::string>(int port)>& makeArguments,
                         const StartOptions& options = {});

// Starts Client with client port 0, which no other process can take from
// it, and waits until it listens; the port is the one the system gave it.
Listening startOnPortZero(int serverPort, const StartOptions& options = {});

// The number of open descriptors of Client while its send loop waits between
// passes: counted after its next "Cekam" line, and after the next one again
// should its next pass have begun meanwhile.
int descriptorCountBetweenPasses(ChildProcess& client);

// Connects to 127.0.0.1:port (from sourceAddress when given), sends text and
// ends the stream normally. False when the connection or the send failed.
bool sendAsPeer(int port, std::string_view text, const char* sourceAddress = nullptr);

// Sends text and waits until the listener has closed the connection. A few
// senders doing this never hold more connections than a backlog of 5 keeps:
// past it the system may drop a connection whose connect already succeeded.
// The listener closes first, so the closed connection's TIME_WAIT entry stays
// on its one port and no source port is used up; only an empty text ends the
// stream first, since the listener waits for something to read.
bool sendAsPacedPeer(int port, std::string_view text, const char* sourceAddress = nullptr);

// What Client's standard error says of the connections it dropped: the
// lines that report one each (reportLine, without its line end), and the
// summary lines "Chyba pri cteni :( jeste u N spojeni" with the N they sum.
struct DropReportCount {
  int reportLines = 0;
  int summaryLines = 0;
  long summed = 0;
  // Lines that are neither.
  int otherLines = 0;
  long dropped() const { return reportLines + summed; }
};
DropReportCount countDropReports(std::string_view errorOutput, std::string_view reportLine);

// Connections to 127.0.0.1:port in this process's network as the system's
// table of TCP sockets shows them, seen from the listener there. With its
// accept queue full, the system drops a connect or its last ACK: the peer
// retransmits a connect and the listener's side its answer, but a handshake
// answered with a SYN cookie keeps nothing there, and the peer, connected on
// its side, is never accepted. The table may change while it is read: only
// two reads in a row without a pending one show that none is left.
struct AcceptCensus {
  // In the accept queue, or with the handshake not finished.
  int pending = 0;
  // Taken in by the listener: open or closed by it since.
  int accepted = 0;
  // Connected on the peer's side with nothing on the listener's.
  int lost = 0;
};
AcceptCensus acceptCensus(int port);

// The summary line Client writes for count drops it did not report singly.
std::string dropSummaryLine(long count);

// Raises this process's soft limit on descriptors to its hard one, for
// tests that hold thousands of connections.
void raiseOwnDescriptorLimit();

// Connections that send nothing, opened to 127.0.0.1:port at a steady rate
// on a thread of their own from source addresses spread over 127.0.0.0/8,
// and held open until the flood is destroyed. Meant for a network of the
// test's own (see enterFloodNetwork), where ports and addresses are plenty.
class SilentFlood {
 public:
  // Begins at once; `duration` after it, no more are opened.
  SilentFlood(int port, int perSecond, milliseconds duration);
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;
  ~SilentFlood();

  // Waits until the flood has opened its last connection; empty then, else
  // why it stopped early.
  std::string waitUntilOpened();
  // How many connections it has begun so far.
  int opened() const { return opened_.load(); }
  // When the flood began.
  Clock::time_point start() const { return start_; }

 private:
  void run(int port, int perSecond, milliseconds duration);

  Clock::time_point start_;
  std::atomic<int> opened_ = 0;
  std::atomic<bool> stop_ = false;
  std::vector<int> fds_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace harness
