#include "basics.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace harness {

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      fail("poll");
    }
  }
}

std::string errorText(int errnum) {
  std::array<char, 256> text{};
  return strerror_r(errnum, text.data(), text.size());  // the GNU one, returning the text
}

void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + errorText(errno));
}

}  // namespace harness
