#include "message.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <sstream>
#include <string>

unsigned char drawFillCharacter(int serverPort) {
  // A negative port seeds with the unsigned number of the same bits.
  std::srand(static_cast<unsigned>(serverPort));
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): the fill byte is meant to be the same every run
  return fillCharacterFor(std::rand());
}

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
