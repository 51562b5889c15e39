// SPDX-License-Identifier: MIT
// Fuzz target: the received text as a terminal of each character set is
// shown it, escaped. The UTF-8 here is decoded by code point, independently
// of the code under test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "received.h"
#include "require.h"
#include "rows.h"
#include "settings.h"

namespace {

constexpr char32_t lastCodePoint = 0x10ffff;
constexpr char32_t firstSurrogate = 0xd800;
constexpr char32_t lastSurrogate = 0xdfff;

struct Character {
  std::size_t length;  // 0 when text does not start with well-formed UTF-8
  char32_t codePoint;
};

// The character that text starts with.
Character firstCharacter(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;  // below it, the form would be overlong
  if (lead < 0x80) {
    return {1, lead};
  }
  if ((lead & 0xe0U) == 0xc0) {
    length = 2;
    codePoint = lead & 0x1fU;
    smallest = 0x80;
  } else if ((lead & 0xf0U) == 0xe0) {
    length = 3;
    codePoint = lead & 0x0fU;
    smallest = 0x800;
  } else if ((lead & 0xf8U) == 0xf0) {
    length = 4;
    codePoint = lead & 0x07U;
    smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) {
    return {0, 0};
  }
  for (std::size_t at = 1; at < length; ++at) {
    const auto next = static_cast<unsigned char>(text[at]);
    if ((next & 0xc0U) != 0x80) {
      return {0, 0};
    }
    codePoint = (codePoint << 6U) | (next & 0x3fU);
  }
  if (codePoint < smallest || codePoint > lastCodePoint ||
      (codePoint >= firstSurrogate && codePoint <= lastSurrogate)) {
    return {0, 0};
  }
  return {length, codePoint};
}

// True when a byte of text's first length bytes lies in 0x80 to 0x9F, a C1
// control to an 8-bit terminal.
bool holdsEightBitControl(std::string_view text, std::size_t length) {
  for (std::size_t at = 0; at < length; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80 && byte <= 0x9f) {
      return true;
    }
  }
  return false;
}

// True when the character at the start of text could drive a terminal of set.
bool isControl(Character character, std::string_view text, CharacterSet set) {
  const char32_t c = character.codePoint;
  if (c == '\r') {
    return !text.starts_with("\r\n");
  }
  if (set == CharacterSet::eightBit && holdsEightBitControl(text, character.length)) {
    return true;
  }
  // The bidirectional controls would reorder what follows them.
  const bool isBidirectional = c == 0x061c || c == 0x200e || c == 0x200f ||
                               (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c <= 0x9f) || isBidirectional;
}

// True when text is well-formed UTF-8 with no control of set in it.
bool isCleanText(std::string_view text, CharacterSet set) {
  while (!text.empty()) {
    const Character character = firstCharacter(text);
    if (character.length == 0 || isControl(character, text, set)) {
      return false;
    }
    text.remove_prefix(character.length);
  }
  return true;
}

std::string escapeOf(unsigned char byte) {
  constexpr std::string_view hexDigits = "0123456789abcdef";
  return {'\\', 'x', hexDigits[byte >> 4U], hexDigits[byte & 0x0fU]};
}

// shown is text with each clean character as it is and every other byte as
// its own escape, in order, and nothing else: every input byte is accounted
// for, and only what has to be is escaped.
void requireEachByteShownOrEscaped(std::string_view text, std::string_view shown,
                                   CharacterSet set) {
  while (!text.empty()) {
    const Character character = firstCharacter(text);
    if (character.length > 0 && !isControl(character, text, set)) {
      require(shown.starts_with(text.substr(0, character.length)));
      shown.remove_prefix(character.length);
      text.remove_prefix(character.length);
      continue;
    }
    const std::string escape = escapeOf(static_cast<unsigned char>(text[0]));
    require(shown.starts_with(escape));
    shown.remove_prefix(escape.size());
    text.remove_prefix(1);
  }
  require(shown.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One read never returns more than the receive buffer holds.
  if (size > static_cast<std::size_t>(bufferSize)) {
    return 0;
  }
  // Kept from one input to the next, as the listener keeps it.
  static std::string storage;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes seen as characters
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view text = textOf(bytes);
  for (const CharacterSet set :
       {CharacterSet::utf8, CharacterSet::eastAsianUtf8, CharacterSet::eightBit}) {
    const std::string shown = escapedText(bytes, set, storage);
    // What reaches the terminal decodes as UTF-8 and drives nothing.
    require(isCleanText(shown, set));
    // Clean text is shown as it is; so is what has been shown once.
    if (isCleanText(text, set)) {
      require(shown == text);
    }
    require(escapedText(shown, set, storage) == shown);
    requireEachByteShownOrEscaped(text, shown, set);
    // Not one byte that an 8-bit terminal takes as a control.
    if (set == CharacterSet::eightBit) {
      require(!holdsEightBitControl(shown, shown.size()));
    }
  }
  return 0;
}
