#include "message.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <sstream>
#include <string>

unsigned char drawFillCharacter(int serverPort) {
  // A negative port seeds with the unsigned number of the same bits. The fill
  // byte is meant to be the same every run, and only the main thread draws.
  std::srand(static_cast<unsigned>(serverPort));  // NOLINT(concurrency-mt-unsafe)
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
  return fillCharacterFor(std::rand());
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a port and a byte, named apart
std::size_t buildClientMessage(int clientPort, unsigned char fill, std::span<char> buffer) {
  assert(buffer.size() > maxClientMessageLength);
  std::ostringstream portField;
  portField << clientPort;
  const std::string digits = portField.str();

  auto end = std::copy(digits.begin(), digits.end(), buffer.begin());
  *end++ = '#';
  end = std::fill_n(end, fillLength, static_cast<char>(fill));
  *end = '\0';
  return static_cast<std::size_t>(end - buffer.begin());
}
