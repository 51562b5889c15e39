#include "received.h"

#include <array>
#include <cstddef>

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

constexpr unsigned char firstNonAscii = 0x80;
constexpr unsigned char firstPrintable = 0x20;
constexpr unsigned char deleteByte = 0x7f;

unsigned char byteAt(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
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

// True for an ASCII byte that a terminal shows or uses as plain layout.
bool isHarmlessAscii(std::string_view text) {
  const unsigned char byte = byteAt(text, 0);
  if (byte == '\r') {
    // A bare CR would let the text overwrite the line it stands on.
    return text.size() > 1 && text[1] == '\n';
  }
  return byte == '\t' || byte == '\n' || inRange(byte, firstPrintable, deleteByte - 1);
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
  return isC1Control || isEightBitControl ? 0 : length;
}

void appendEscape(std::string& shown, unsigned char byte) {
  constexpr std::string_view hexDigits = "0123456789abcdef";
  constexpr int nibbleBits = 4;
  constexpr unsigned char lowNibble = 0x0f;
  shown += "\\x";
  shown += hexDigits[byte >> nibbleBits];
  shown += hexDigits[byte & lowNibble];
}

constexpr std::string_view receivedPrefix = "Precteno: ";

// Starts each line of a peer's text after its first on a terminal: Client's
// own lines never start with a blank. As wide as the prefix, so that the
// text's lines stand one under the other.
constexpr std::string_view continuationMark = "        | ";
static_assert(continuationMark.size() == receivedPrefix.size());

// "Precteno: ", shown and the line end of the empty line after it; with
// marked, each line feed of shown followed by the continuation mark.
std::string lineShowing(std::string_view shown, bool marked) {
  std::string line;
  line.reserve(receivedPrefix.size() + shown.size() + 1);
  line += receivedPrefix;
  // Unmarked, the text is not searched: the pipe path pays nothing.
  for (std::size_t lineEnd = marked ? shown.find('\n') : std::string_view::npos;
       lineEnd != std::string_view::npos; lineEnd = shown.find('\n')) {
    line += shown.substr(0, lineEnd + 1);
    line += continuationMark;
    shown.remove_prefix(lineEnd + 1);
  }
  line += shown;
  line += '\n';
  return line;
}

}  // namespace

std::string_view receivedText(std::string_view bytesRead) {
  return bytesRead.substr(0, bytesRead.find('\0'));
}

std::string escapeForTerminal(std::string_view text, CharacterSet set) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = harmlessLength(text, set);
    if (length > 0) {
      shown += text.substr(0, length);
      text.remove_prefix(length);
    } else {
      appendEscape(shown, byteAt(text, 0));
      text.remove_prefix(1);
    }
  }
  return shown;
}

std::string receivedLine(std::string_view bytesRead, TextForm form) {
  const std::string_view text = receivedText(bytesRead);
  switch (form) {
    case TextForm::asSent:
      return lineShowing(text, false);
    case TextForm::escaped:
      return lineShowing(escapeForTerminal(text, CharacterSet::utf8), true);
    case TextForm::escapedFor8Bit:
      return lineShowing(escapeForTerminal(text, CharacterSet::eightBit), true);
  }
  return lineShowing(text, false);  // no other form; a compiler cannot know that
}
