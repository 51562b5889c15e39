/*
 * Splits the bytes at the first '#', then checks the port before it and the fill run after it; the
 * first failed check supplies the returned problem.
 */
#include "peer_message.h"

#include <algorithm>

#include "message.h"

namespace {

ClientMessageReading rejected(std::string problem) {
  ClientMessageReading reading;
  reading.problem = std::move(problem);
  return reading;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

ClientMessageReading readClientMessage(std::string_view bytes) {
  if (bytes.empty()) {
    return rejected("empty");
  }
  // The fill byte may itself be '#', so only the first one separates.
  const std::size_t separator = bytes.find('#');
  if (separator == std::string_view::npos) {
    return rejected("no '#' after the port");
  }
  std::string_view port = bytes.substr(0, separator);
  const bool negative = port.starts_with('-');
  const std::string_view digits = negative ? port.substr(1) : port;
  // Ten digits at most, so the sum below cannot overflow long long; the port's range is left to
  // the caller.
  if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), isDigit)) {
    return rejected("the port is not a decimal number");
  }
  const std::string_view fillRun = bytes.substr(separator + 1);
  if (fillRun.size() != fillLength) {
    return rejected("the fill run is " + std::to_string(fillRun.size()) + " bytes, not " +
                    std::to_string(fillLength));
  }
  // The length check above must come first: front() needs a non-empty run.
  if (fillRun.find_first_not_of(fillRun.front()) != std::string_view::npos) {
    return rejected("the fill bytes are not all the same");
  }

  ClientMessageReading reading;
  reading.wellFormed = true;
  for (const char digit : digits) {
    reading.port = reading.port * 10 + (digit - '0');
  }
  reading.port = negative ? -reading.port : reading.port;
  // Unsigned keeps a byte such as 0x80 at 128, not negative, for describeFill's comparisons and
  // indexing.
  reading.fill = static_cast<unsigned char>(fillRun.front());
  reading.length = bytes.size();
  return reading;
}

std::string describeFill(unsigned char fill) {
  // A space, 0x20, falls outside and is shown in hex.
  if (fill >= 0x21 && fill <= 0x7e) {
    return std::string("'") + static_cast<char>(fill) + "'";
  }
  constexpr std::string_view digits = "0123456789abcdef";
  return std::string("0x") + digits[fill >> 4U] + digits[fill & 0x0fU];
}
