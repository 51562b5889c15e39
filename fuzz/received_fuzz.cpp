// SPDX-License-Identifier: MIT
// Fuzz target: what the listener makes of the bytes one read returned.
#include <algorithm>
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

// The rows of a terminal line with the mark after each line feed dropped,
// and the line feeds too unless kept: each must be followed by the mark.
std::string withoutMarks(std::string_view body, bool keepLineFeeds) {
  std::string text;
  for (std::size_t lineEnd = body.find('\n'); lineEnd != std::string_view::npos;
       lineEnd = body.find('\n')) {
    text += body.substr(0, keepLineFeeds ? lineEnd + 1 : lineEnd);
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

std::string joinedParts(const ReceivedLineParts& parts) {
  return std::string(parts.prefix) + std::string(parts.text) + std::string(parts.ending);
}

// No read, escaped or not, fills a row of a terminal this wide.
constexpr int widerThanAnyText = 4 * bufferSize + 100;

bool isPrintableAscii(char byte) {
  return byte >= ' ' && byte <= '~';
}

// Printable ASCII text in the rows of a terminal of columns: each as full as
// the columns after the mark allow, at least one byte a row.
std::string inRows(std::string_view text, int columns) {
  const auto width = static_cast<std::size_t>(std::max(columns - 10, 1));
  std::string rows(text.substr(0, width));
  for (std::size_t at = width; at < text.size(); at += width) {
    rows += '\n';
    rows += continuationMark;
    rows += text.substr(at, width);
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One read never returns more than the receive buffer holds.
  if (size > static_cast<std::size_t>(bufferSize)) {
    return 0;
  }
  // Kept from one input to the next, as the listener keeps it from one peer
  // to the next.
  static std::string storage;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes seen as characters
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ReceivedLineParts line =
      receivedLineParts(bytes, TextForm::asSent, defaultTerminalColumns, storage);

  // "Precteno: ", the text, the line end of the empty line; nothing else.
  require(line.prefix == "Precteno: " && line.ending == "\n");
  const std::string_view text = line.text;
  require(text == receivedText(bytes));
  // The text is what was read, up to and without its first zero byte, and
  // it is written from the bytes read themselves.
  require(text.data() == bytes.data());
  require(text.find('\0') == std::string_view::npos);
  require(text.size() == bytes.size() || bytes[text.size()] == '\0');
  require(receivedLine(bytes, TextForm::asSent) == joinedParts(line));

  // On a terminal of any width: the same text escaped for its character
  // set, its rows marked, and nothing else.
  for (const auto& [form, set] : {std::pair{TextForm::escaped, CharacterSet::utf8},
                                  std::pair{TextForm::escapedFor8Bit, CharacterSet::eightBit}}) {
    for (const int columns : {80, 11, widerThanAnyText}) {
      const ReceivedLineParts parts = receivedLineParts(bytes, form, columns, storage);
      require(parts.prefix == "Precteno: ");
      require(parts.ending == "\n" || parts.ending == "\r\n");
      // The text and its final line end, without the line end of the empty
      // line after them.
      std::string shown = std::string(parts.text) + std::string(parts.ending);
      shown.pop_back();
      const std::string escaped = escapeForTerminal(text, set);
      require(withoutMarks(shown, false) == withoutLineFeeds(escaped));
      // Where no row fills, the rows are the text's own lines, and the
      // line end of the empty line ends the last of them.
      if (columns == widerThanAnyText) {
        require(withoutMarks(parts.text, true) + std::string(parts.ending) ==
                (escaped.ends_with('\n') ? escaped : escaped + '\n'));
      }
      // Nothing of an input before is left in the storage.
      require(receivedLine(bytes, form, columns) == joinedParts(parts));
      // Printable ASCII alone fills every row but the last to the edge.
      if (std::all_of(text.begin(), text.end(), isPrintableAscii)) {
        require(shown == inRows(text, columns));
      }
    }
  }
  return 0;
}
