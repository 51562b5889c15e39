// SPDX-License-Identifier: MIT
// Fuzz target: what the listener makes of the bytes one read returned.
#include <locale.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "received.h"
#include "require.h"
#include "rows.h"
#include "settings.h"

namespace {

std::string withoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

bool isPrintableAscii(char byte) {
  return byte >= ' ' && byte <= '~';
}

// Printable ASCII text in the rows of a terminal of columns: the first row as
// full as the columns after the prefix allow, every other as full as those
// after the mark allow and at least one byte.
std::vector<std::string_view> inRows(std::string_view text, int columns) {
  const auto markColumns = static_cast<int>(markFor(columns).size());
  const auto first = static_cast<std::size_t>(std::max(columns - 10, 0));
  const auto width = static_cast<std::size_t>(std::max(columns - markColumns, 1));
  std::vector<std::string_view> rows{text.substr(0, first)};
  for (std::size_t at = first; at < text.size(); at += width) {
    rows.push_back(text.substr(at, width));
  }
  return rows;
}

// The columns row takes on a terminal of columns when it starts at column,
// as the C library counts them under the thread's locale, what it does not
// know as 1: no more than Client counts, since Client counts more where
// terminals differ. A tab stops at the last column, as on a terminal.
int columnsTaken(std::string_view row, CharacterSet set, int column, int columns) {
  std::mbstate_t state{};
  while (!row.empty()) {
    if (row[0] == '\t') {
      column = std::min((column / 8 + 1) * 8, std::max(columns, column));
      row.remove_prefix(1);
      continue;
    }
    wchar_t character = 0;
    std::size_t length = 1;
    if (set != CharacterSet::eightBit) {
      // With a state of its own, mbrtowc keeps nothing between threads.
      // NOLINTNEXTLINE(concurrency-mt-unsafe)
      length = std::mbrtowc(&character, row.data(), row.size(), &state);
    }
    // Every byte shown is printable ASCII, part of valid UTF-8 or a CR
    // before a line end, which moves nothing.
    require(length != 0 && length <= row.size());
    const int width = set == CharacterSet::eightBit ? 1 : wcwidth(character);
    if (row[0] != '\r') {
      column += width < 0 ? 1 : width;
    }
    row.remove_prefix(length);
  }
  return column;
}

// The widths of terminal whose rows are all checked: from 6 columns up a row
// holds the narrow mark and an escape.
constexpr int narrowestChecked = 6;

// Widths as a UTF-8 terminal has them, as Client's listener sets them for
// its thread.
bool useUtf8Locale() {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return utf8 != nullptr && uselocale(utf8) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One read never returns more than the receive buffer holds.
  if (size > static_cast<std::size_t>(bufferSize)) {
    return 0;
  }
  static const bool utf8 = useUtf8Locale();
  require(utf8);
  // Kept from one input to the next, as the listener keeps it from one peer
  // to the next.
  static std::string storage;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes seen as characters
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ReceivedLineParts line =
      receivedLineParts(bytes, CharacterSet::none, defaultTerminalColumns, storage);

  // "Precteno: ", the text, the line end of the empty line; nothing else.
  require(line.prefix == "Precteno: " && line.ending == "\n");
  const std::string_view text = line.text;
  // The text is what was read, up to and without its first zero byte, and
  // it is written from the bytes read themselves.
  require(text.data() == bytes.data());
  require(text.find('\0') == std::string_view::npos);
  require(text.size() == bytes.size() || bytes[text.size()] == '\0');

  // On a terminal of any width: the same text escaped for its character
  // set, in rows within the width, each after the first marked.
  for (const CharacterSet set :
       {CharacterSet::utf8, CharacterSet::eastAsianUtf8, CharacterSet::eightBit}) {
    const std::string escaped = escapedText(bytes, set, storage);
    for (const int columns : {80, 14, 13, 12, 11, 6, 3}) {
      const ReceivedLineParts parts = receivedLineParts(bytes, set, columns, storage);
      require(parts.prefix == "Precteno: ");
      require(parts.ending == "\n" || parts.ending == "\r\n");
      const std::vector<std::string_view> rows = rowsOf(parts.text, markFor(columns));
      std::string joined;
      for (const std::string_view row : rows) {
        joined += row;
      }
      require(withoutLineFeeds(joined + std::string(parts.ending)) ==
              withoutLineFeeds(escaped.ends_with('\n') ? escaped : escaped + '\n'));
      // No row is wider than the terminal, nor is the first after the
      // prefix, unless what of the text stands on it takes no column.
      if (columns >= narrowestChecked) {
        const int firstRowEnd = columnsTaken(rows[0], set, 10, columns);
        require(firstRowEnd == 10 || firstRowEnd <= columns);
        const auto markColumns = static_cast<int>(markFor(columns).size());
        for (std::size_t at = 1; at < rows.size(); ++at) {
          require(columnsTaken(rows[at], set, markColumns, columns) <= columns);
        }
      }
      // Printable ASCII alone fills every row but the last to the edge.
      if (std::all_of(text.begin(), text.end(), isPrintableAscii)) {
        require(rows == inRows(text, columns));
      }
    }
  }
  return 0;
}
