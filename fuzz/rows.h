// SPDX-License-Identifier: MIT
// Reading a terminal line back into its rows, for the fuzz targets' checks.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "received.h"
#include "require.h"
#include "settings.h"

// No read, escaped or not, fills a row of a terminal this wide.
inline constexpr int widerThanAnyText = 4 * bufferSize + 100;

// The mark that starts each row after the first on a terminal of columns:
// as wide as the prefix where a row holds it and an escape, 14 columns.
inline std::string_view markFor(int columns) {
  return columns >= 14 ? "        | " : "| ";
}

// The rows of a line's text, each after the first without its mark, which
// each must start with.
inline std::vector<std::string_view> rowsOf(std::string_view text, std::string_view mark) {
  std::vector<std::string_view> rows;
  for (std::size_t lineFeed = text.find('\n'); lineFeed != std::string_view::npos;
       lineFeed = text.find('\n')) {
    rows.push_back(text.substr(0, lineFeed));
    text.remove_prefix(lineFeed + 1);
    require(text.starts_with(mark));
    text.remove_prefix(mark.size());
  }
  rows.push_back(text);
  return rows;
}

// The received text: the bytes up to the first zero byte.
inline std::string_view textOf(std::string_view bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

// The received text as a terminal of set is shown it, escaped and in one
// row but for the text's own line feeds, which are kept and not marked; its
// own final line end is kept too.
inline std::string escapedText(std::string_view bytes, CharacterSet set, std::string& storage) {
  const ReceivedLineParts parts = receivedLineParts(bytes, set, widerThanAnyText, storage);
  require(parts.prefix == "Precteno: ");
  require(parts.ending == "\n" || parts.ending == "\r\n");
  std::string escaped;
  for (const std::string_view row : rowsOf(parts.text, markFor(widerThanAnyText))) {
    escaped += row;
    escaped += '\n';
  }
  escaped.pop_back();
  // The text's final line end is the line's; without one, the line's own.
  escaped += parts.ending;
  if (!textOf(bytes).ends_with('\n')) {
    escaped.pop_back();
  }
  return escaped;
}
