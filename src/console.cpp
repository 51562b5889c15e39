#include "console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "socketio.h"
#include "texts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Held for the whole of each line, on both streams: the two threads' lines
// must never interleave, even when both streams go to one pipe.
std::mutex consoleMutex;

// A line on a full output that does not block waits this long in all for
// room, the report of its failure included, as a server gets to take a
// message and a peer to send its text.
constexpr std::chrono::seconds stalledOutputLimit{5};

// A fatal failure waits this long at most for the other thread's line to
// end, and is written and ends the process within lastWordsLimit.
constexpr std::chrono::milliseconds consoleWaitLimit{500};
constexpr std::chrono::milliseconds lastWordsLimit{1000};
// How often the other thread's line is looked at meanwhile.
constexpr std::chrono::milliseconds consoleTryPause{1};

// What the lines before have left on standard output; guarded by
// consoleMutex.
struct OutputState {
  // A failure has been reported and no line has been written whole since:
  // a run of failures is reported once.
  bool failing = false;
  // The report of the failure that began the run, when it could not be
  // written in its line's time: it goes out before the next line or report.
  std::optional<int> unreportedFailure;
};
OutputState standardOutput;

// A line of standard output has begun and not ended: it is being written
// now, or was cut short, and then the next line or report ends it first.
// Written with consoleMutex held; read without it by a fatal report, which
// may go out while the other thread holds it.
std::atomic<bool> outputLineOpen = false;

iovec partOf(std::string_view text) {
  // writev only reads from the parts it is given.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  return iovec{.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
}

std::size_t bytesIn(std::span<const iovec> parts) {
  return std::accumulate(parts.begin(), parts.end(), std::size_t{0},
                         [](std::size_t sum, const iovec& part) { return sum + part.iov_len; });
}

// Drops the first count bytes of parts, those a write has taken.
void dropWritten(std::span<iovec>& parts, std::size_t count) {
  while (!parts.empty() && count >= parts.front().iov_len) {
    count -= parts.front().iov_len;
    parts = parts.subspan(1);
  }
  if (count > 0) {
    parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + count;
    parts.front().iov_len -= count;
  }
}

// Waits until fd takes bytes again, or says it has failed; false when
// deadline passes first (errno EAGAIN) or poll fails.
bool waitForRoom(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      errno = EAGAIN;
      return false;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// How long a line may wait for room: stalledOutputLimit from the first time
// it has to, for the line and the report of its failure together, or a
// fixed time given. Most lines never wait, and never ask the clock.
struct RoomWait {
  std::optional<Clock::time_point> until;
  // Wait for room before every write, so that not even a blocking fd holds
  // the caller past until.
  bool beforeEveryWrite = false;

  Clock::time_point deadline() {
    if (!until) {
      until = Clock::now() + stalledOutputLimit;
    }
    return *until;
  }
};

// Writes all of parts to fd, each write taking as much as fd will, resuming
// a short one where it stopped; parts is left holding what was not written.
// A full fd that does not block is waited for as wait allows. Returns false
// with errno set when a write fails or the wait runs out (EAGAIN).
bool writeParts(int fd, std::span<iovec>& parts, RoomWait& wait) {
  while (bytesIn(parts) > 0) {
    if (wait.beforeEveryWrite && !waitForRoom(fd, wait.deadline())) {
      return false;
    }
    const ssize_t written = writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (written >= 0) {
      dropWritten(parts, static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {
      if (!waitForRoom(fd, wait.deadline())) {
        return false;
      }
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// True when standard output and standard error are one file (one device
// and inode) or both terminals, so that what one leaves unended the other
// may continue. Two terminals are nearly always one, under two names
// (/dev/tty and its own): a line end too many on another costs nothing. A
// stream that cannot be looked at counts as a file apart: both are open,
// and nothing is lost but a line end.
bool streamsShareOneFile() {
  struct stat output = {};
  struct stat error = {};
  if (fstat(STDOUT_FILENO, &output) < 0 || fstat(STDERR_FILENO, &error) < 0) {
    return false;
  }
  const bool sameFile = output.st_dev == error.st_dev && output.st_ino == error.st_ino;
  // A 0 from isatty is its answer here, not a failure to report.
  return sameFile || (isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1);
}

// Writes text and a line end to standard error, waiting for room as wait
// allows; first a line end when it would otherwise continue a line of
// standard output left open. True when the whole line was written. A
// failure has nowhere left to be reported, so it is not.
bool writeErrorParts(std::string_view text, RoomWait& wait) {
  const bool endOpenLine = outputLineOpen && streamsShareOneFile();
  std::array<iovec, 3> parts{partOf(endOpenLine ? "\n" : ""), partOf(text), partOf("\n")};
  std::span<iovec> left(parts);
  const bool whole = writeParts(STDERR_FILENO, left, wait);
  if (endOpenLine && left.size() < parts.size()) {
    // The line end went out: the line of standard output is ended.
    outputLineOpen = false;
  }
  return whole;
}

// Writes text and a line end to standard error, within lastWordsBy when
// given. A failure has nowhere left to be reported, so it is not.
void writeErrorLine(std::string_view text, std::optional<Clock::time_point> lastWordsBy = {}) {
  RoomWait wait{.until = lastWordsBy, .beforeEveryWrite = lastWordsBy.has_value()};
  static_cast<void>(writeErrorParts(text, wait));
}

// Writes the report of a failed line that has not gone out yet; the caller
// holds consoleMutex. Before a line of standard output it waits for room, as
// wait allows, only where both streams are one file, since there the line
// needs that room too: a stalled standard error of its own must not hold
// back standard output.
void writeUnreportedFailure(RoomWait& wait, bool beforeOutputLine) {
  if (!standardOutput.unreportedFailure) {
    return;
  }
  const std::string report =
      failureLine(standardOutputFailure, systemErrorText(*standardOutput.unreportedFailure));
  RoomWait noWait{.until = Clock::now()};
  if (writeErrorParts(report, beforeOutputLine && !streamsShareOneFile() ? noWait : wait)) {
    standardOutput.unreportedFailure.reset();
  }
}

// Writes the parts of one line and its line end to standard output; the
// caller holds consoleMutex. A failure is reported unless it continues a run of them.
// The line and that report wait for room stalledOutputLimit in all.
void writeOutputLine(std::string_view prefix, std::string_view text, std::string_view ending) {
  RoomWait wait;
  writeUnreportedFailure(wait, true);
  std::array<iovec, 5> parts{partOf(outputLineOpen ? "\n" : ""), partOf(prefix), partOf(text),
                             partOf(ending), partOf("\n")};
  // Counted first: a write resumed in the middle of a part shortens it.
  const std::size_t lineEndBefore = parts[0].iov_len;
  const std::size_t total = bytesIn(parts);
  std::span<iovec> left(parts);
  outputLineOpen = true;
  if (writeParts(STDOUT_FILENO, left, wait)) {
    outputLineOpen = false;
    standardOutput = OutputState{};
    return;
  }
  const int errnum = errno;
  const std::size_t written = total - bytesIn(left);
  // Open still when nothing was written after a line cut short before.
  outputLineOpen = written > lineEndBefore || (written == 0 && lineEndBefore > 0);
  if (!standardOutput.failing) {
    standardOutput.failing = true;
    standardOutput.unreportedFailure = errnum;
    writeUnreportedFailure(wait, false);
  }
}

// True when standard output is a terminal, where a peer's control bytes must
// not arrive raw.
bool standardOutputIsTerminal() {
  // A 0 is isatty's answer, not a failure to report: standard output is open
  // by now, and a terminal that cannot answer has hung up and shows nothing.
  return isatty(STDOUT_FILENO) == 1;
}

// True when the language of the locale named (ll, ll_CC, with a character
// set or a modifier after it) is Chinese, Japanese or Korean, whose
// terminals draw the East Asian ambiguous characters two columns wide.
bool isEastAsianLocale(std::string_view name) {
  const std::string_view language = name.substr(0, name.find_first_of("_.@"));
  return language == "zh" || language == "ja" || language == "ko";
}

// The character set of the locale that the environment names for
// characters. A UTF-8 one is the calling thread's locale from now on, kept
// for the rest of the process; the process's own locale, which the other
// thread may be reading, is not set. A locale that is not installed counts
// as the C locale, which it would be after setlocale.
CharacterSet environmentCharacterSet() {
  locale_t chosen = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (chosen == nullptr) {
    return CharacterSet::eightBit;
  }
  if (std::string_view(nl_langinfo_l(CODESET, chosen)) != "UTF-8") {
    freelocale(chosen);
    return CharacterSet::eightBit;
  }
  const bool eastAsian = isEastAsianLocale(nl_langinfo_l(_NL_LOCALE_NAME(LC_CTYPE), chosen));
  // Where the thread cannot take it, widths count as the C locale gives
  // them: every wide character as 2 columns, the most, so no row overflows.
  if (uselocale(chosen) == nullptr) {
    freelocale(chosen);
  }
  return eastAsian ? CharacterSet::eastAsianUtf8 : CharacterSet::utf8;
}

}  // namespace

bool openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open returns the lowest free descriptor, which is fd itself, since the
    // lower ones are open by now.
    if (open("/dev/null", O_RDWR) < 0) {  // NOLINT(android-cloexec-open): must survive exec
      return false;
    }
  }
  return true;
}

CharacterSet standardOutputCharacterSet() {
  return standardOutputIsTerminal() ? environmentCharacterSet() : CharacterSet::none;
}

int standardOutputColumns() {
  winsize size{};
  // A terminal that cannot say, or says 0, is taken as the common 80.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) < 0 || size.ws_col == 0) {
    return defaultTerminalColumns;
  }
  return size.ws_col;
}

std::string systemErrorText(int errnum) {
  std::array<char, 256> text{};
  // The GNU strerror_r: it returns the text, in text or in a static string.
  return strerror_r(errnum, text.data(), text.size());
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): perror's order, message first
std::string failureLine(std::string_view message, std::string_view detail) {
  std::string line(message);
  line += ": ";
  line += detail;
  return line;
}

void printLine(std::string_view text) {
  printLine({}, text);
}

void printLine(std::string_view prefix, std::string_view text, std::string_view ending) {
  const std::lock_guard lock(consoleMutex);
  writeOutputLine(prefix, text, ending);
}

void printErrorLine(std::string_view text) {
  const std::lock_guard lock(consoleMutex);
  RoomWait wait;
  writeUnreportedFailure(wait, false);
  static_cast<void>(writeErrorParts(text, wait));
}

void printErrorLineAndExit(std::string_view text, int status) {
  const auto start = Clock::now();
  // Never released: the other thread blocks at its next line until the
  // process is gone. A thread held in a write to a stalled console does not
  // give it up, and the report goes out without it.
  // Tried in short pauses rather than with a timed_mutex, whose timed wait
  // some C++ libraries (g++ 14's) cannot build under ThreadSanitizer.
  while (!consoleMutex.try_lock() && Clock::now() < start + consoleWaitLimit) {
    std::this_thread::sleep_for(consoleTryPause);
  }
  writeErrorLine(text, start + lastWordsLimit);
  // _exit, not exit: static destructors would run while the other thread is
  // still sending or listening. Nothing is kept back to flush.
  _exit(status);
}
