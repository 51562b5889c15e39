#include "received.h"

#include <cwchar>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "texts.h"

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

void appendEscape(std::string& shown, unsigned char byte) {
  constexpr std::string_view hexDigits = "0123456789abcdef";
  constexpr int nibbleBits = 4;
  constexpr unsigned char lowNibble = 0x0f;
  shown += "\\x";
  shown += hexDigits[byte >> nibbleBits];
  shown += hexDigits[byte & lowNibble];
}

constexpr int prefixColumns = static_cast<int>(receivedPrefix.size());

// Starts each row of a peer's text after its first on a terminal: Client's
// own lines never start with a blank or a bar. As wide as the prefix, so
// that the text's rows stand one under the other.
constexpr std::string_view continuationMark = "        | ";
static_assert(continuationMark.size() == receivedPrefix.size());
// The mark of a terminal too narrow to hold the one above and an escape
// after it: there that escape would reach past the row's end, and its rest
// would stand at the start of the next row unmarked.
constexpr std::string_view narrowMark = "| ";

// The columns of one byte shown as \xhh: more than any character takes but
// a tab, which a terminal never moves past the row's end.
constexpr int escapeColumns = 4;

// The narrowest terminal whose rows hold continuationMark and an escape.
constexpr int continuationMarkFits = static_cast<int>(continuationMark.size()) + escapeColumns;

std::string_view markFor(int columns) {
  return columns >= continuationMarkFits ? continuationMark : narrowMark;
}

constexpr int tabStop = 8;
// What a character counts for when the locale does not know its width, and
// what an East Asian ambiguous one counts for where terminals draw it wide:
// no terminal shows one wider, so a row counted so never overflows.
constexpr int widestCharacter = 2;

// A run of code points, first and last.
using CodePointRun = std::pair<char32_t, char32_t>;

// The format characters (general category Cf) of Unicode 15.0, from
// DerivedGeneralCategory.txt. The C library gives most of them no column,
// but some terminals draw them one column wide.
constexpr std::array<CodePointRun, 21> formatCharacters{
    {{0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
     {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
     {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
     {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
     {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
     {0xe0020, 0xe007f}}};

// The East Asian ambiguous characters (East Asian Width A) of Unicode 15.0,
// from EastAsianWidth.txt, adjacent runs joined. Terminals draw them two
// columns wide in a Chinese, Japanese or Korean locale, one elsewhere.
constexpr std::array<CodePointRun, 179> eastAsianAmbiguous{
    {{0x00a1, 0x00a1},   {0x00a4, 0x00a4},   {0x00a7, 0x00a8},    {0x00aa, 0x00aa},
     {0x00ad, 0x00ae},   {0x00b0, 0x00b4},   {0x00b6, 0x00ba},    {0x00bc, 0x00bf},
     {0x00c6, 0x00c6},   {0x00d0, 0x00d0},   {0x00d7, 0x00d8},    {0x00de, 0x00e1},
     {0x00e6, 0x00e6},   {0x00e8, 0x00ea},   {0x00ec, 0x00ed},    {0x00f0, 0x00f0},
     {0x00f2, 0x00f3},   {0x00f7, 0x00fa},   {0x00fc, 0x00fc},    {0x00fe, 0x00fe},
     {0x0101, 0x0101},   {0x0111, 0x0111},   {0x0113, 0x0113},    {0x011b, 0x011b},
     {0x0126, 0x0127},   {0x012b, 0x012b},   {0x0131, 0x0133},    {0x0138, 0x0138},
     {0x013f, 0x0142},   {0x0144, 0x0144},   {0x0148, 0x014b},    {0x014d, 0x014d},
     {0x0152, 0x0153},   {0x0166, 0x0167},   {0x016b, 0x016b},    {0x01ce, 0x01ce},
     {0x01d0, 0x01d0},   {0x01d2, 0x01d2},   {0x01d4, 0x01d4},    {0x01d6, 0x01d6},
     {0x01d8, 0x01d8},   {0x01da, 0x01da},   {0x01dc, 0x01dc},    {0x0251, 0x0251},
     {0x0261, 0x0261},   {0x02c4, 0x02c4},   {0x02c7, 0x02c7},    {0x02c9, 0x02cb},
     {0x02cd, 0x02cd},   {0x02d0, 0x02d0},   {0x02d8, 0x02db},    {0x02dd, 0x02dd},
     {0x02df, 0x02df},   {0x0300, 0x036f},   {0x0391, 0x03a1},    {0x03a3, 0x03a9},
     {0x03b1, 0x03c1},   {0x03c3, 0x03c9},   {0x0401, 0x0401},    {0x0410, 0x044f},
     {0x0451, 0x0451},   {0x2010, 0x2010},   {0x2013, 0x2016},    {0x2018, 0x2019},
     {0x201c, 0x201d},   {0x2020, 0x2022},   {0x2024, 0x2027},    {0x2030, 0x2030},
     {0x2032, 0x2033},   {0x2035, 0x2035},   {0x203b, 0x203b},    {0x203e, 0x203e},
     {0x2074, 0x2074},   {0x207f, 0x207f},   {0x2081, 0x2084},    {0x20ac, 0x20ac},
     {0x2103, 0x2103},   {0x2105, 0x2105},   {0x2109, 0x2109},    {0x2113, 0x2113},
     {0x2116, 0x2116},   {0x2121, 0x2122},   {0x2126, 0x2126},    {0x212b, 0x212b},
     {0x2153, 0x2154},   {0x215b, 0x215e},   {0x2160, 0x216b},    {0x2170, 0x2179},
     {0x2189, 0x2189},   {0x2190, 0x2199},   {0x21b8, 0x21b9},    {0x21d2, 0x21d2},
     {0x21d4, 0x21d4},   {0x21e7, 0x21e7},   {0x2200, 0x2200},    {0x2202, 0x2203},
     {0x2207, 0x2208},   {0x220b, 0x220b},   {0x220f, 0x220f},    {0x2211, 0x2211},
     {0x2215, 0x2215},   {0x221a, 0x221a},   {0x221d, 0x2220},    {0x2223, 0x2223},
     {0x2225, 0x2225},   {0x2227, 0x222c},   {0x222e, 0x222e},    {0x2234, 0x2237},
     {0x223c, 0x223d},   {0x2248, 0x2248},   {0x224c, 0x224c},    {0x2252, 0x2252},
     {0x2260, 0x2261},   {0x2264, 0x2267},   {0x226a, 0x226b},    {0x226e, 0x226f},
     {0x2282, 0x2283},   {0x2286, 0x2287},   {0x2295, 0x2295},    {0x2299, 0x2299},
     {0x22a5, 0x22a5},   {0x22bf, 0x22bf},   {0x2312, 0x2312},    {0x2460, 0x24e9},
     {0x24eb, 0x254b},   {0x2550, 0x2573},   {0x2580, 0x258f},    {0x2592, 0x2595},
     {0x25a0, 0x25a1},   {0x25a3, 0x25a9},   {0x25b2, 0x25b3},    {0x25b6, 0x25b7},
     {0x25bc, 0x25bd},   {0x25c0, 0x25c1},   {0x25c6, 0x25c8},    {0x25cb, 0x25cb},
     {0x25ce, 0x25d1},   {0x25e2, 0x25e5},   {0x25ef, 0x25ef},    {0x2605, 0x2606},
     {0x2609, 0x2609},   {0x260e, 0x260f},   {0x261c, 0x261c},    {0x261e, 0x261e},
     {0x2640, 0x2640},   {0x2642, 0x2642},   {0x2660, 0x2661},    {0x2663, 0x2665},
     {0x2667, 0x266a},   {0x266c, 0x266d},   {0x266f, 0x266f},    {0x269e, 0x269f},
     {0x26bf, 0x26bf},   {0x26c6, 0x26cd},   {0x26cf, 0x26d3},    {0x26d5, 0x26e1},
     {0x26e3, 0x26e3},   {0x26e8, 0x26e9},   {0x26eb, 0x26f1},    {0x26f4, 0x26f4},
     {0x26f6, 0x26f9},   {0x26fb, 0x26fc},   {0x26fe, 0x26ff},    {0x273d, 0x273d},
     {0x2776, 0x277f},   {0x2b56, 0x2b59},   {0x3248, 0x324f},    {0xe000, 0xf8ff},
     {0xfe00, 0xfe0f},   {0xfffd, 0xfffd},   {0x1f100, 0x1f10a},  {0x1f110, 0x1f12d},
     {0x1f130, 0x1f169}, {0x1f170, 0x1f18d}, {0x1f18f, 0x1f190},  {0x1f19b, 0x1f1ac},
     {0xe0100, 0xe01ef}, {0xf0000, 0xffffd}, {0x100000, 0x10fffd}}};

// True when codePoint lies in one of runs, which are in order and apart.
template <std::size_t count>
bool isIn(const std::array<CodePointRun, count>& runs, char32_t codePoint) {
  const auto after =
      std::upper_bound(runs.begin(), runs.end(), codePoint,
                       [](char32_t point, const CodePointRun& run) { return point < run.first; });
  return after != runs.begin() && codePoint <= std::prev(after)->second;
}

// How many columns a terminal of set gives the character (one or a few
// bytes) that sequence holds, once it stands at column.
int columnsOf(std::string_view sequence, CharacterSet set, int column) {
  if (sequence == "\t") {
    return tabStop - column % tabStop;
  }
  if (set == CharacterSet::eightBit || sequence.size() == 1) {
    return static_cast<int>(sequence.size());
  }
  const char32_t codePoint = codePointOf(sequence);
  // The tables are searched only where they can change the count, so that
  // most characters pay for no search: the ambiguous one in an East Asian
  // locale, the format one where the C library gives no column.
  if (set == CharacterSet::eastAsianUtf8 && isIn(eastAsianAmbiguous, codePoint)) {
    return widestCharacter;
  }
  const int width = wcwidth(static_cast<wchar_t>(codePoint));
  if (width < 0) {
    return widestCharacter;
  }
  // A row broken early is only shorter, one counted short would overflow.
  return width == 0 && isIn(formatCharacters, codePoint) ? 1 : width;
}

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
  const std::string_view mark = markFor(columns);
  const int markColumns = static_cast<int>(mark.size());
  // The first row starts after the prefix. Where the mark is narrower, a
  // marked row has more room: what does not fit after the prefix goes to one.
  int column = prefixColumns;
  const auto startRow = [&] {
    copyUpToHere();
    shown += '\n';
    shown += mark;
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
    // A marked row holds at least one character, however narrow the
    // terminal, and what takes no column stays with the character before it.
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

// The received text: the bytes up to the first zero byte, or all of them
// when none is zero.
std::string_view receivedText(std::string_view bytesRead) {
  return bytesRead.substr(0, bytesRead.find('\0'));
}

}  // namespace

ReceivedLineParts receivedLineParts(std::string_view bytesRead, CharacterSet set, int columns,
                                    std::string& shown) {
  const std::string_view text = receivedText(bytesRead);
  if (set == CharacterSet::none) {
    // The bytes read themselves, neither searched nor copied again: the pipe
    // path pays nothing.
    return {receivedPrefix, text, "\n"};
  }
  // Built first: shown is viewed once it holds the text.
  const std::string_view ending = buildTerminalText(text, set, columns, shown);
  return {receivedPrefix, shown, ending};
}
