#include "console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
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

namespace {

using Clock = std::chrono::steady_clock;

// Held for the whole of each line, on both streams: the two threads' lines
// must never interleave, even when both streams go to one pipe.
std::mutex consoleMutex;

// A line on a full output that does not block waits this long at a time for
// room, as a server gets to take a message and a peer to send its text.
constexpr std::chrono::seconds stalledOutputLimit{5};

// A fatal failure waits this long at most for the other thread's line to
// end, and is written and ends the process within lastWordsLimit.
constexpr std::chrono::milliseconds consoleWaitLimit{500};
constexpr std::chrono::milliseconds lastWordsLimit{1000};

// What the lines before have left on standard output; guarded by
// consoleMutex.
struct OutputState {
  // A failure has been reported and no line has been written whole since:
  // a run of failures is reported once.
  bool failing = false;
  // The last line was cut short, so the next one ends it first and starts
  // on a line of its own.
  bool lineCutShort = false;
};
OutputState standardOutput;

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

// Writes all of parts to fd, each write taking as much as fd will, resuming
// a short one where it stopped; parts is left holding what was not written.
// A full fd that does not block is waited for, stalledOutputLimit at a time.
// With lastWordsBy, room is waited for before every write, so that not even
// a blocking fd holds the caller past that time. Returns false with errno
// set when a write fails or a wait runs out (EAGAIN).
bool writeParts(int fd, std::span<iovec>& parts, std::optional<Clock::time_point> lastWordsBy) {
  while (bytesIn(parts) > 0) {
    if (lastWordsBy && !waitForRoom(fd, *lastWordsBy)) {
      return false;
    }
    const ssize_t written = writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (written >= 0) {
      dropWritten(parts, static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {
      if (!waitForRoom(fd, lastWordsBy.value_or(Clock::now() + stalledOutputLimit))) {
        return false;
      }
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Writes text and a line end to standard error, within lastWordsBy when
// given. A failure has nowhere left to be reported, so it is not.
void writeErrorLine(std::string_view text, std::optional<Clock::time_point> lastWordsBy = {}) {
  std::array<iovec, 2> parts{partOf(text), partOf("\n")};
  std::span<iovec> left(parts);
  static_cast<void>(writeParts(STDERR_FILENO, left, lastWordsBy));
}

// Writes the parts of one line to standard output; the caller holds
// consoleMutex. A failure is reported unless it continues a run of them.
void writeOutputLine(std::string_view prefix, std::string_view text) {
  std::array<iovec, 4> parts{partOf(standardOutput.lineCutShort ? "\n" : ""), partOf(prefix),
                             partOf(text), partOf("\n")};
  // Counted first: a write resumed in the middle of a part shortens it.
  const std::size_t lineEndBefore = parts[0].iov_len;
  const std::size_t total = bytesIn(parts);
  std::span<iovec> left(parts);
  if (writeParts(STDOUT_FILENO, left, std::nullopt)) {
    standardOutput = OutputState{};
    return;
  }
  const int errnum = errno;
  const std::size_t written = total - bytesIn(left);
  if (written > 0) {
    standardOutput.lineCutShort = written > lineEndBefore;
  }
  if (!standardOutput.failing) {
    writeErrorLine(failureLine("Nejde zapsat na standardni vystup :(", systemErrorText(errnum)));
    standardOutput.failing = true;
  }
}

// True when the locale that the environment names for characters uses
// UTF-8. Asked without setting the process's own locale, which the other
// thread may be reading. A locale that is not installed counts as the C
// locale, which it would be after setlocale.
bool environmentLocaleIsUtf8() {
  locale_t chosen = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (chosen == nullptr) {
    return false;
  }
  const bool isUtf8 = std::string_view(nl_langinfo_l(CODESET, chosen)) == "UTF-8";
  freelocale(chosen);
  return isUtf8;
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

bool standardOutputIsTerminal() {
  // A 0 is isatty's answer, not a failure to report: standard output is open
  // by now, and a terminal that cannot answer has hung up and shows nothing.
  return isatty(STDOUT_FILENO) == 1;
}

TextForm standardOutputForm() {
  if (!standardOutputIsTerminal()) {
    return TextForm::asSent;
  }
  return environmentLocaleIsUtf8() ? TextForm::escaped : TextForm::escapedFor8Bit;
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

void printLine(std::string_view prefix, std::string_view text) {
  const std::lock_guard lock(consoleMutex);
  writeOutputLine(prefix, text);
}

void printErrorLine(std::string_view text) {
  const std::lock_guard lock(consoleMutex);
  writeErrorLine(text);
}

void printErrorLineAndExit(std::string_view text, int status) {
  const auto start = Clock::now();
  // Never released: the other thread blocks at its next line until the
  // process is gone. A thread held in a write to a stalled console does not
  // give it up, and the report goes out without it.
  // Tried in short pauses rather than with a timed_mutex, whose timed wait
  // some C++ libraries (g++ 14's) cannot build under ThreadSanitizer.
  while (!consoleMutex.try_lock() && Clock::now() < start + consoleWaitLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  writeErrorLine(text, start + lastWordsLimit);
  // _exit, not exit: static destructors would run while the other thread is
  // still sending or listening. Nothing is kept back to flush.
  _exit(status);
}
