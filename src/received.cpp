#include "received.h"

std::string_view receivedText(std::string_view bytesRead) {
  return bytesRead.substr(0, bytesRead.find('\0'));
}

std::string receivedLine(std::string_view bytesRead) {
  constexpr std::string_view prefix = "Precteno: ";
  const std::string_view text = receivedText(bytesRead);
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line += prefix;
  line += text;
  line += '\n';
  return line;
}
