#include "received.h"

#include <cwchar>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace {

// A well-formed UTF-8 sequence of more than one byte: its lead byte in
// [leadLow, leadHigh], its second byte in [secondLow, secondHigh], and any
// further bytes continuation bytes. The narrowed second-byte ranges are what
// rule out overlong forms, surrogates and code points above U+10FFFF.
struct SequenceForm {
  unsigned char leadLow;
  unsigned char leadHigh;
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

constexpr std::array<SequenceForm, 8> sequenceForms{{
    {0xc2, 0xdf, 2, 0x80, 0xbf},
    {0xe0, 0xe0, 3, 0xa0, 0xbf},  // below A0 would be overlong
    {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f},  // A0 and above are surrogates
    {0xee, 0xef, 3, 0x80, 0xbf},
    {0xf0, 0xf0, 4, 0x90, 0xbf},  // below 90 would be overlong
    {0xf1, 0xf3, 4, 0x80, 0xbf},
    {0xf4, 0xf4, 4, 0x80, 0x8f},  // 90 and above lie beyond U+10FFFF
}};

constexpr unsigned char continuationLow = 0x80;
constexpr unsigned char continuationHigh = 0xbf;

// The second byte of C2 80 to C2 9F, the C1 controls U+0080 to U+009F. To
// an 8-bit terminal the bytes 0x80 to 0x9F are these controls themselves,
// and in UTF-8 they are continuation bytes.
constexpr unsigned char c1Lead = 0xc2;
constexpr unsigned char c1SecondHigh = 0x9f;

// The bidirectional controls, first and last of each run: a terminal that
// applies them reorders what follows, so that a peer's text would read as
// something it is not.
constexpr std::array<std::pair<char32_t, char32_t>, 4> bidirectionalControls{{
    {0x061c, 0x061c},  // Arabic letter mark
    {0x200e, 0x200f},  // left-to-right and right-to-left marks
    {0x202a, 0x202e},  // embeddings, pop, overrides
    {0x2066, 0x2069},  // isolates
}};

constexpr unsigned char firstNonAscii = 0x80;
constexpr unsigned char firstPrintable = 0x20;
constexpr unsigned char deleteByte = 0x7f;

unsigned char byteAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// A byte of printable ASCII: one column, shown as it is on any terminal.
bool isPrintableAscii(char byte) {
  return inRange(static_cast<unsigned char>(byte), firstPrintable, deleteByte - 1);
}

// How many bytes of printable ASCII text starts with, up to most.
std::size_t printableRunLength(std::string_view text, std::size_t most) {
  const std::string_view head = text.substr(0, most);
  return static_cast<std::size_t>(std::find_if_not(head.begin(), head.end(), isPrintableAscii) -
                                  head.begin());
}

// The length of the well-formed multi-byte UTF-8 sequence that text starts
// with; 0 when it starts with none, as when the end of text cuts one short.
std::size_t multiByteSequenceLength(std::string_view text) {
  const unsigned char lead = byteAt(text, 0);
  for (const SequenceForm& form : sequenceForms) {
    if (!inRange(lead, form.leadLow, form.leadHigh)) {
      continue;
    }
    if (text.size() < form.length || !inRange(byteAt(text, 1), form.secondLow, form.secondHigh)) {
      return 0;
    }
    for (std::size_t at = 2; at < form.length; ++at) {
      if (!inRange(byteAt(text, at), continuationLow, continuationHigh)) {
        return 0;
      }
    }
    return form.length;
  }
  return 0;
}

// The code point of a well-formed multi-byte UTF-8 sequence.
char32_t codePointOf(std::string_view sequence) {
  constexpr unsigned continuationBits = 6;
  constexpr unsigned char continuationValue = 0x3f;
  // The lead byte's value bits: 5 of a 2-byte sequence, 4 of 3, 3 of 4.
  constexpr std::array<unsigned char, 5> leadValue{0, 0, 0x1f, 0x0f, 0x07};
  char32_t codePoint = byteAt(sequence, 0) & leadValue.at(sequence.size());
  for (std::size_t at = 1; at < sequence.size(); ++at) {
    codePoint = (codePoint << continuationBits) | (byteAt(sequence, at) & continuationValue);
  }
  return codePoint;
}

bool isBidirectionalControl(char32_t codePoint) {
  return std::any_of(
      bidirectionalControls.begin(), bidirectionalControls.end(),
      [&](const auto& run) { return codePoint >= run.first && codePoint <= run.second; });
}

// True for an ASCII byte that a terminal shows or uses as plain layout.
bool isHarmlessAscii(std::string_view text) {
  const unsigned char byte = byteAt(text, 0);
  if (byte == '\r') {
    // A bare CR would let the text overwrite the line it stands on.
    return text.size() > 1 && text[1] == '\n';
  }
  return byte == '\t' || byte == '\n' || isPrintableAscii(text[0]);
}

// True when a byte of the sequence is a C1 control to an 8-bit terminal;
// only its continuation bytes can be, the lead is never below 0xC2.
bool holdsEightBitControl(std::string_view sequence) {
  for (std::size_t at = 1; at < sequence.size(); ++at) {
    if (byteAt(sequence, at) <= c1SecondHigh) {
      return true;
    }
  }
  return false;
}

// How many bytes at the start of text may reach a terminal of set as they
// are: one whole character, or 0 when its first byte has to be escaped.
std::size_t harmlessLength(std::string_view text, CharacterSet set) {
  if (byteAt(text, 0) < firstNonAscii) {
    return isHarmlessAscii(text) ? 1 : 0;
  }
  const std::size_t length = multiByteSequenceLength(text);
  const bool isC1Control =
      length == 2 && byteAt(text, 0) == c1Lead && byteAt(text, 1) <= c1SecondHigh;
  const bool isEightBitControl =
      set == CharacterSet::eightBit && holdsEightBitControl(text.substr(0, length));
  const bool isBidirectional =
      length > 0 && isBidirectionalControl(codePointOf(text.substr(0, length)));
  return isC1Control || isEightBitControl || isBidirectional ? 0 : length;
}

// How many bytes at the start of text may reach a terminal of set as they
// are: whole characters up to the first byte that has to be escaped.
std::size_t harmlessRunLength(std::string_view text, CharacterSet set) {
  std::size_t run = 0;
  while (run < text.size()) {
    // Printable ASCII, most of a text, is harmless without asking further.
    const std::size_t length =
        isPrintableAscii(text[run]) ? 1 : harmlessLength(text.substr(run), set);
    if (length == 0) {
      break;
    }
    run += length;
  }
  return run;
}

void appendEscape(std::string& shown, unsigned char byte) {
  constexpr std::string_view hexDigits = "0123456789abcdef";
  constexpr int nibbleBits = 4;
  constexpr unsigned char lowNibble = 0x0f;
  shown += "\\x";
  shown += hexDigits[byte >> nibbleBits];
  shown += hexDigits[byte & lowNibble];
}

// Moves the start of text to shown: its first harmless bytes, whole
// characters, as they are, or, when harmless is 0, its first byte as an
// escape.
void takeShown(std::string& shown, std::string_view& text, std::size_t harmless) {
  if (harmless > 0) {
    shown += text.substr(0, harmless);
    text.remove_prefix(harmless);
  } else {
    appendEscape(shown, byteAt(text, 0));
    text.remove_prefix(1);
  }
}

constexpr std::string_view receivedPrefix = "Precteno: ";

// Starts each row of a peer's text after its first on a terminal: Client's
// own lines never start with a blank. As wide as the prefix, so that the
// text's rows stand one under the other.
constexpr std::string_view continuationMark = "        | ";
static_assert(continuationMark.size() == receivedPrefix.size());
constexpr int markColumns = static_cast<int>(continuationMark.size());

// The columns of one byte shown as \xhh.
constexpr int escapeColumns = 4;

constexpr int tabStop = 8;
// What a character counts for when the locale does not know its width: no
// terminal shows one wider, so a row counted so never overflows.
constexpr int widestCharacter = 2;

// The line end that closes text, LF or CR LF, or nothing.
std::string_view finalLineEnd(std::string_view text) {
  if (text.ends_with("\r\n")) {
    return "\r\n";
  }
  return text.ends_with('\n') ? "\n" : "";
}

// Builds in shown text as a terminal of set whose rows hold columns gets it
// after the prefix: escaped, broken into rows, each row after the first
// marked. Returns the line end of the empty line after it.
std::string_view buildTerminalText(std::string_view text, CharacterSet set, int columns,
                                   std::string& shown) {
  const std::string_view lineEnd = finalLineEnd(text);
  text.remove_suffix(lineEnd.size());
  shown.clear();
  shown.reserve(text.size());
  // What is shown as it is goes in one piece, from copied to at, before the
  // next row starts, the next escape or the end: counted, not copied, a
  // character at a time.
  std::size_t copied = 0;
  std::size_t at = 0;
  const auto copyUpToHere = [&] {
    shown += text.substr(copied, at - copied);
    copied = at;
  };
  // The prefix is as wide as the mark.
  int column = markColumns;
  const auto startRow = [&] {
    copyUpToHere();
    shown += '\n';
    shown += continuationMark;
    column = markColumns;
  };
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    // Most of a text is printable ASCII, one column a byte: a run of it is
    // counted in one go, as much of it as the row has room for, and at
    // least one byte on a row of its own, however narrow the terminal.
    if (isPrintableAscii(rest[0])) {
      if (column >= columns && column > markColumns) {
        startRow();
      }
      const std::size_t room = column < columns ? static_cast<std::size_t>(columns - column) : 1;
      const std::size_t run = printableRunLength(rest, room);
      at += run;
      column += static_cast<int>(run);
      continue;
    }
    const std::size_t length = harmlessLength(rest, set);
    const std::string_view character = rest.substr(0, length);
    if (character == "\n") {
      startRow();
      copied = ++at;
      continue;
    }
    // A CR passed as it is stands before a line feed and moves nothing.
    const auto widthAt = [&](int start) {
      if (length == 0) {
        return escapeColumns;
      }
      return character == "\r" ? 0 : columnsOf(character, set, start);
    };
    int width = widthAt(column);
    // A row holds at least one character, however narrow the terminal, and
    // what takes no column stays with the character before it.
    if (width > 0 && column + width > columns && column > markColumns) {
      startRow();
      width = widthAt(column);
    }
    if (length == 0) {
      copyUpToHere();
      appendEscape(shown, byteAt(rest, 0));
      copied = ++at;
    } else {
      at += length;
    }
    column += width;
  }
  copyUpToHere();
  return lineEnd.empty() ? "\n" : lineEnd;
}

}  // namespace

std::string_view receivedText(std::string_view bytesRead) {
  return bytesRead.substr(0, bytesRead.find('\0'));
}

std::string escapeForTerminal(std::string_view text, CharacterSet set) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    takeShown(shown, text, harmlessRunLength(text, set));
  }
  return shown;
}

int columnsOf(std::string_view sequence, CharacterSet set, int column) {
  if (sequence == "\t") {
    return tabStop - column % tabStop;
  }
  if (set == CharacterSet::eightBit || sequence.size() == 1) {
    return static_cast<int>(sequence.size());
  }
  const int width = wcwidth(static_cast<wchar_t>(codePointOf(sequence)));
  return width < 0 ? widestCharacter : width;
}

ReceivedLineParts receivedLineParts(std::string_view bytesRead, TextForm form, int columns,
                                    std::string& shown) {
  const std::string_view text = receivedText(bytesRead);
  if (form == TextForm::asSent) {
    // The bytes read themselves, neither searched nor copied again: the pipe
    // path pays nothing.
    return {receivedPrefix, text, "\n"};
  }
  const CharacterSet set =
      form == TextForm::escapedFor8Bit ? CharacterSet::eightBit : CharacterSet::utf8;
  // Built first: shown is viewed once it holds the text.
  const std::string_view ending = buildTerminalText(text, set, columns, shown);
  return {receivedPrefix, shown, ending};
}

std::string receivedLine(std::string_view bytesRead, TextForm form, int columns) {
  std::string shown;
  const ReceivedLineParts parts = receivedLineParts(bytesRead, form, columns, shown);
  std::string line;
  line.reserve(parts.prefix.size() + parts.text.size() + parts.ending.size());
  line += parts.prefix;
  line += parts.text;
  line += parts.ending;
  return line;
}
