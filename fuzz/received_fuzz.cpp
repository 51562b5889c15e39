// SPDX-License-Identifier: MIT
// Fuzz target: what the listener makes of the bytes one read returned.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "received.h"
#include "require.h"
#include "settings.h"

namespace {

// The line's text in an escaped form, each line after the first marked.
constexpr std::string_view continuationMark = "        | ";

// The body of a terminal line with every continuation mark taken out; each
// line feed in it must be followed by one.
// The rows of a terminal line joined again: each row after the first must
// start with the mark, which is dropped with the line feed before it.
std::string joined(std::string_view body) {
  std::string text;
  for (std::size_t lineEnd = body.find('\n'); lineEnd != std::string_view::npos;
       lineEnd = body.find('\n')) {
    text += body.substr(0, lineEnd);
    body.remove_prefix(lineEnd + 1);
    require(body.starts_with(continuationMark));
    body.remove_prefix(continuationMark.size());
  }
  return text += body;
}

std::string withoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One read never returns more than the receive buffer holds.
  if (size > static_cast<std::size_t>(bufferSize)) {
    return 0;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes seen as characters
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string line = receivedLine(bytes, TextForm::asSent);

  // "Precteno: ", the text, the line end of the empty line; nothing else.
  require(line.starts_with("Precteno: ") && line.ends_with('\n'));
  std::string_view text(line);
  text.remove_prefix(10);
  text.remove_suffix(1);
  require(text == receivedText(bytes));
  // The text is what was read, up to and without its first zero byte.
  require(bytes.starts_with(text));
  require(text.find('\0') == std::string_view::npos);
  require(text.size() == bytes.size() || bytes[text.size()] == '\0');

  // On a terminal of any width: the same text escaped for its character
  // set, its rows marked, and nothing else.
  for (const auto& [form, set] : {std::pair{TextForm::escaped, CharacterSet::utf8},
                                  std::pair{TextForm::escapedFor8Bit, CharacterSet::eightBit}}) {
    for (const int columns : {80, 11}) {
      const std::string terminalLine = receivedLine(bytes, form, columns);
      std::string_view shown(terminalLine);
      require(shown.starts_with("Precteno: ") && shown.ends_with('\n'));
      shown.remove_prefix(10);
      shown.remove_suffix(1);
      require(joined(shown) == withoutLineFeeds(escapeForTerminal(text, set)));
    }
  }
  return 0;
}
