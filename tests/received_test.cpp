#include "received.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::string_view_literals;

// Bytes given to a piece and what it should make of them.
struct TextCase {
  std::string_view name;
  std::string given;
  std::string expected;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

std::string caseName(const testing::TestParamInfo<TextCase>& info) {
  return std::string(info.param.name);
}

// count bytes of printable ASCII, from a place in it that seed picks, so
// that no two runs look alike.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): where, then how long
std::string printableRun(int seed, int count) {
  constexpr int printableCount = 0x7f - 0x20;
  std::string run;
  for (int at = 0; at < count; ++at) {
    run += static_cast<char>(0x20 + (seed * 7 + at) % printableCount);
  }
  return run;
}

// The line Client writes for bytesRead on standard output of set: its parts
// joined, the line end of the empty line included.
std::string lineFor(std::string_view bytesRead, CharacterSet set,
                    int columns = defaultTerminalColumns) {
  std::string shown;
  const ReceivedLineParts parts = receivedLineParts(bytesRead, set, columns, shown);
  return std::string(parts.prefix) + std::string(parts.text) + std::string(parts.ending);
}

// No text fills a row of a terminal this wide.
constexpr int widerThanAnyText = 1 << 20;

// text as a terminal of set is shown it, in one row, with the mark after
// each of its line feeds taken out again: the escaping alone. text holds no
// zero byte, and its own final line end is kept.
std::string escapedFor(std::string_view text, CharacterSet set) {
  std::string shown;
  const ReceivedLineParts parts = receivedLineParts(text, set, widerThanAnyText, shown);
  std::string escaped;
  std::string_view rows = parts.text;
  for (std::size_t lineFeed = rows.find('\n'); lineFeed != std::string_view::npos;
       lineFeed = rows.find('\n')) {
    escaped += rows.substr(0, lineFeed + 1);
    rows.remove_prefix(lineFeed + 1);
    EXPECT_TRUE(rows.starts_with("        | ")) << "a line feed not followed by the mark";
    rows.remove_prefix(std::string_view("        | ").size());
  }
  escaped += rows;
  // The text's final line end is the line's: without one, the line's own.
  escaped += parts.ending;
  if (!text.ends_with('\n')) {
    escaped.pop_back();
  }
  return escaped;
}

class ReceivedTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ReceivedTextTest, IsBytesUpToFirstZero) {
  const auto& [name, bytesRead, text] = GetParam();
  EXPECT_EQ(lineFor(bytesRead, CharacterSet::none), "Precteno: " + text + "\n");
}

// On a pipe the line is written from the bytes read: its text is a view of
// them, cut at the first zero byte, whatever the width, and the storage for
// a terminal's text is left alone.
TEST_P(ReceivedTextTest, OnAPipeTheTextPartIsTheBytesReadThemselves) {
  const auto& [name, bytesRead, text] = GetParam();
  std::string shown = "left by the peer before";
  const ReceivedLineParts parts = receivedLineParts(bytesRead, CharacterSet::none, 5, shown);
  EXPECT_EQ(parts.prefix, "Precteno: ");
  EXPECT_EQ(parts.text, text);
  EXPECT_EQ(static_cast<const void*>(parts.text.data()), static_cast<const void*>(bytesRead.data()))
      << "the text is a copy";
  EXPECT_EQ(parts.ending, "\n");
  EXPECT_EQ(shown, "left by the peer before");
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReceivedTextTest,
    testing::Values(TextCase{"Plain", "hello", "hello"}, TextCase{"Empty", "", ""},
                    TextCase{"ZeroInside", std::string("he\0llo", 6), "he"},
                    TextCase{"ZeroFirst", std::string("\0abc", 4), ""},
                    TextCase{"ZeroLast", std::string("abc\0", 4), "abc"},
                    TextCase{"LineEndsKept", "a\nb\r\n", "a\nb\r\n"},
                    TextCase{"ControlBytesKept", "\x1b[2J\rx\x7f\x9b", "\x1b[2J\rx\x7f\x9b"},
                    TextCase{"HighBytes", "\x80\xff", "\x80\xff"},
                    TextCase{"FullBuffer", std::string(32768, 'x'), std::string(32768, 'x')}),
    caseName);

class EscapeForTerminalTest : public testing::TestWithParam<TextCase> {};

TEST_P(EscapeForTerminalTest, ShowsEveryByteThatCouldDriveATerminalAsAnEscape) {
  for (const CharacterSet set : {CharacterSet::utf8, CharacterSet::eastAsianUtf8}) {
    EXPECT_EQ(escapedFor(GetParam().given, set), GetParam().expected);
  }
}

// What a terminal must not be handed raw, and what it may.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeForTerminalTest,
    testing::Values(
        TextCase{"Empty", "", ""}, TextCase{"PrintableAsciiKept", " hello ~!", " hello ~!"},
        TextCase{"TabAndLineFeedKept", "a\tb\nc", "a\tb\nc"},
        TextCase{"CrLfKept", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        TextCase{"BareCrEscaped", "ok\rPosilam: forged", "ok\\x0dPosilam: forged"},
        TextCase{"CrAtTheVeryEndEscaped", "text\r", "text\\x0d"},
        TextCase{"CrBeforeCrLfEscaped", "a\r\r\n", "a\\x0d\r\n"},
        TextCase{"LfCrEscapesTheCr", "a\n\rb", "a\n\\x0db"},
        TextCase{"ClearScreen", "\x1b[2J", "\\x1b[2J"},
        TextCase{"WindowTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        TextCase{"BellAndBackspace", "\x07x\x08y", "\\x07x\\x08y"},
        TextCase{"VerticalTabFormFeedUnitSeparator", "\x0b\x0c\x1f", "\\x0b\\x0c\\x1f"},
        TextCase{"Delete", "a\x7f", "a\\x7f"},
        TextCase{"C1AsUtf8OneEscapePerByte", "\xc2\x80 \xc2\x9b", "\\xc2\\x80 \\xc2\\x9b"},
        TextCase{"NoBreakSpaceAfterC1Kept", "\xc2\xa0", "\xc2\xa0"},
        TextCase{"C1AsLoneByte", "\x9bm", "\\x9bm"},
        TextCase{"CzechKept", "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148",
                 "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148"},
        TextCase{"ThreeAndFourByteKept", "\u20ac \U0001F600 \U0010FFFF",
                 "\u20ac \U0001F600 \U0010FFFF"},
        TextCase{"LoneContinuationBytes", "\x80\xbf", "\\x80\\xbf"},
        TextCase{"OverlongTwoByte", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        TextCase{"OverlongThreeByte", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        TextCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        TextCase{"LastBeforeSurrogatesKept", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        TextCase{"Surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        TextCase{"AboveU10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        TextCase{"LeadBytesThatNeverStartASequence", "\xf5\x80\x80\x80\xfe\xff",
                 "\\xf5\\x80\\x80\\x80\\xfe\\xff"},
        TextCase{"CutShortAtTheEnd", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
        TextCase{"CutShortTwoByteAtTheEnd", "\xc5", "\\xc5"},
        TextCase{"CutShortBeforeAscii", "\xe2\x82z", "\\xe2\\x82z"},
        TextCase{"CutShortBeforeAValidSequence", "\xe2\xc3\xa1", "\\xe2\xc3\xa1"},
        TextCase{"BackslashKept", "C:\\x1b\\", "C:\\x1b\\"}),
    caseName);

// The bidirectional controls, each escaped byte by byte, in a text that
// would read backwards after them.
INSTANTIATE_TEST_SUITE_P(
    BidirectionalControls, EscapeForTerminalTest,
    testing::Values(
        TextCase{"ArabicLetterMark", "a\u061cb", "a\\xd8\\x9cb"},
        TextCase{"LeftToRightAndRightToLeftMarks", "\u200e\u200f",
                 "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
        TextCase{"EmbeddingsAndOverrides", "\u202a\u202b\u202c\u202d\u202e",
                 "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"},
        TextCase{"Isolates", "\u2066\u2067\u2068\u2069",
                 "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        TextCase{"TrojanSourceOverride", "if (admin) \u202e{ \u2066// x\u2069",
                 "if (admin) \\xe2\\x80\\xae{ \\xe2\\x81\\xa6// x\\xe2\\x81\\xa9"},
        // Their neighbours, and zero-width characters, are no controls.
        TextCase{"NeighboursKept", "\u061b\u200d\u2029\u202f\u2065\u206a",
                 "\u061b\u200d\u2029\u202f\u2065\u206a"},
        TextCase{"ZeroWidthKept", "a\u200bb\u2060c", "a\u200bb\u2060c"}),
    caseName);

// A few KB of runs of harmless characters, of every length up to 40, each
// followed by something that has to be escaped, or by something that only
// stops a run of printable ASCII; the same for either character set.
TEST(EscapeForTerminalTest, LongTextKeepsEveryRunAndEscapesEveryByteBetweenThem) {
  struct Piece {
    std::string_view given;
    std::string_view shown;
  };
  constexpr std::array<Piece, 8> between{{{"\x1b", "\\x1b"},
                                          {"\u00e1\u4e2d", "\u00e1\u4e2d"},
                                          {"\r\n", "\r\n"},
                                          {"\x9b", "\\x9b"},
                                          {"\u202e", "\\xe2\\x80\\xae"},
                                          {"\t", "\t"},
                                          {"\xc3", "\\xc3"},
                                          {"\r", "\\x0d"}}};
  std::string given;
  std::string expected;
  for (int at = 0; given.size() < 4096; ++at) {
    const std::string run = printableRun(at, at % 41);
    given += run;
    expected += run;
    const Piece& piece = between.at(static_cast<std::size_t>(at) % between.size());
    given += piece.given;
    expected += piece.shown;
  }
  for (const CharacterSet set : {CharacterSet::utf8, CharacterSet::eightBit}) {
    const std::string shown = escapedFor(given, set);
    // Compared a piece at a time, so that a failure shows where.
    for (std::size_t at = 0; at < expected.size(); at += 64) {
      ASSERT_EQ(shown.substr(at, 64), expected.substr(at, 64)) << "from byte " << at;
    }
    EXPECT_EQ(shown.size(), expected.size());
  }
}

class EscapeForEightBitTerminalTest : public testing::TestWithParam<TextCase> {};

TEST_P(EscapeForEightBitTerminalTest, AlsoEscapesEveryCharacterWithAByteFrom80To9F) {
  EXPECT_EQ(escapedFor(GetParam().given, CharacterSet::eightBit), GetParam().expected);
}

// On a terminal of an 8-bit character set every byte 0x80 to 0x9F is a C1
// control, wherever it stands in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeForEightBitTerminalTest,
    testing::Values(TextCase{"CzechESecondByteIsCsi", "\u011b6n", "\\xc4\\x9b6n"},
                    TextCase{"OscAndStringTerminatorInUtf8",
                             "\xc4\x9d"
                             "0;PWNED\xc4\x9c",
                             "\\xc4\\x9d0;PWNED\\xc4\\x9c"},
                    TextCase{"ThirdAndFourthBytes", "\u20ac \U0001F600 \u0800",
                             "\\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80 \\xe0\\xa0\\x80"},
                    TextCase{"ContinuationBytesFromA0Kept", "\u00e1\u00fd \u0161\u017e \uffff",
                             "\u00e1\u00fd \u0161\u017e \uffff"},
                    TextCase{"C1AsUtf8AndAsLoneByte", "\xc2\x85\x9b", "\\xc2\\x85\\x9b"},
                    TextCase{"NoBreakSpaceKept", "\xc2\xa0", "\xc2\xa0"},
                    TextCase{"RestAsForUtf8", "ok\rx\x1b[2J\x7f\xe8\t\r\n",
                             "ok\\x0dx\\x1b[2J\\x7f\\xe8\t\r\n"}),
    caseName);

// A terminal line for bytes read, in each form.
struct LineCase {
  std::string_view name;
  std::string bytesRead;
  CharacterSet set;
  std::string expected;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class ReceivedLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReceivedLineTest, IsThePrefixAndTheTextInItsForm) {
  EXPECT_EQ(lineFor(GetParam().bytesRead, GetParam().set), GetParam().expected);
}

// Lines that a peer would forge: on a terminal each one after the first is
// marked as the peer's; on a pipe the bytes stay as sent.
constexpr std::string_view forgedLines =
    "ok\nChyba pri cteni :(: Connection reset by peer\nPosilam: 1234#forged\nCekam 2s\n";

INSTANTIATE_TEST_SUITE_P(
    Forms, ReceivedLineTest,
    testing::Values(
        LineCase{"EscapedUpToTheFirstZero", std::string("\x1b[2J\0\x1b", 6), CharacterSet::utf8,
                 "Precteno: \\x1b[2J\n"},
        LineCase{"EmptyEscaped", "", CharacterSet::utf8, "Precteno: \n"},
        LineCase{"EmptyFor8Bit", "", CharacterSet::eightBit, "Precteno: \n"},
        LineCase{"ForgedLinesMarked", std::string(forgedLines), CharacterSet::utf8,
                 "Precteno: ok\n"
                 "        | Chyba pri cteni :(: Connection reset by peer\n"
                 "        | Posilam: 1234#forged\n"
                 "        | Cekam 2s\n"},
        LineCase{"ForgedLinesMarkedFor8Bit", std::string(forgedLines), CharacterSet::eightBit,
                 "Precteno: ok\n"
                 "        | Chyba pri cteni :(: Connection reset by peer\n"
                 "        | Posilam: 1234#forged\n"
                 "        | Cekam 2s\n"},
        LineCase{"ForgedLinesAsSentOnAPipe", std::string(forgedLines), CharacterSet::none,
                 "Precteno: " + std::string(forgedLines) + "\n"},
        LineCase{"CrLfAndEmptyLinesMarked", "a\r\n\n\nb", CharacterSet::utf8,
                 "Precteno: a\r\n        | \n        | \n        | b\n"},
        LineCase{"MarkAfterTheLineEndNotInsideAnEscape", "\x1b\n\x9b", CharacterSet::eightBit,
                 "Precteno: \\x1b\n        | \\x9b\n"},
        LineCase{"EightBitFormEscapesCzech", "\u011b\n\u00e1", CharacterSet::eightBit,
                 "Precteno: \\xc4\\x9b\n        | \u00e1\n"},
        LineCase{"Utf8FormKeepsCzech", "\u011b\n\u00e1", CharacterSet::utf8,
                 "Precteno: \u011b\n        | \u00e1\n"},
        // A final line end closes the text's last row; it starts none.
        LineCase{"FinalLineFeedStartsNoRow", "hello\n", CharacterSet::utf8, "Precteno: hello\n"},
        LineCase{"FinalCrLfStartsNoRow", "hello\r\n", CharacterSet::eightBit,
                 "Precteno: hello\r\n"},
        LineCase{"OnlyALineFeed", "\n", CharacterSet::utf8, "Precteno: \n"},
        LineCase{"EmptyLineBeforeTheFinalLineFeed", "a\n\n", CharacterSet::utf8,
                 "Precteno: a\n        | \n"},
        LineCase{"FinalBareCrStillEscaped", "a\r", CharacterSet::utf8, "Precteno: a\\x0d\n"},
        LineCase{"FinalLineFeedKeptOnAPipe", "hello\n", CharacterSet::none, "Precteno: hello\n\n"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Widths as a UTF-8 terminal has them: the locale is set for this thread
// alone, as Client's listener sets it.
class Utf8ThreadLocale : public testing::Test {
 protected:
  void SetUp() override {
    utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(utf8_, nullptr) << "the C.UTF-8 locale is not installed";
    before_ = uselocale(utf8_);
  }
  void TearDown() override {
    if (utf8_ != nullptr) {
      uselocale(before_);
      freelocale(utf8_);
    }
  }

 private:
  locale_t utf8_ = nullptr;
  locale_t before_ = nullptr;
};

// A character, the character set of a terminal, and how many columns the
// terminal is counted to give it: what takes more would push it to the next
// row, what takes fewer would pull the character after it up.
struct WidthCase {
  std::string_view name;
  std::string character;
  CharacterSet set;
  int columns;
  friend void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }
};

class CharacterWidthTest : public Utf8ThreadLocale,
                           public testing::WithParamInterface<WidthCase> {};

// After the prefix a row of 80 columns holds 70: the character fills the
// row's last columns exactly, and the one after it starts the next row.
TEST_P(CharacterWidthTest, FillsAsManyColumnsAsTheTerminalDrawsAtMost) {
  const auto& [name, character, set, columns] = GetParam();
  const std::string before(static_cast<std::size_t>(70 - columns), 'a');
  EXPECT_EQ(lineFor(before + character + "b", set, 80),
            "Precteno: " + before + character + "\n        | b\n");
}

INSTANTIATE_TEST_SUITE_P(
    Characters, CharacterWidthTest,
    testing::Values(
        WidthCase{"Czech", "\u0159", CharacterSet::utf8, 1},
        WidthCase{"WideHan", "\u4e2d", CharacterSet::utf8, 2},
        WidthCase{"WideEmoji", "\U0001F600", CharacterSet::utf8, 2},
        WidthCase{"Combining", "\u0301", CharacterSet::utf8, 0},
        WidthCase{"UnknownCountsAsWidest", "\u0378", CharacterSet::utf8, 2},
        WidthCase{"EightBitByteByByte", "\u00e9", CharacterSet::eightBit, 2},
        // Some terminals draw the format characters, which the C library
        // gives no column, one column wide.
        WidthCase{"ZeroWidthSpace", "\u200b", CharacterSet::utf8, 1},
        WidthCase{"ZeroWidthJoiner", "\u200d", CharacterSet::utf8, 1},
        WidthCase{"WordJoiner", "\u2060", CharacterSet::utf8, 1},
        WidthCase{"ZeroWidthNoBreakSpace", "\ufeff", CharacterSet::utf8, 1},
        WidthCase{"TagSpace", "\U000E0020", CharacterSet::utf8, 1},
        WidthCase{"SoftHyphen", "\u00ad", CharacterSet::utf8, 1},
        // The East Asian ambiguous characters: one column but in a Chinese,
        // Japanese or Korean locale, so that Czech keeps its rows.
        WidthCase{"AmbiguousCzechA", "\u00e1", CharacterSet::utf8, 1},
        WidthCase{"AmbiguousCzechE", "\u011b", CharacterSet::utf8, 1},
        WidthCase{"AmbiguousBoxDrawing", "\u2500", CharacterSet::utf8, 1},
        WidthCase{"AmbiguousCzechAInEastAsia", "\u00e1", CharacterSet::eastAsianUtf8, 2},
        WidthCase{"AmbiguousCzechEInEastAsia", "\u011b", CharacterSet::eastAsianUtf8, 2},
        WidthCase{"AmbiguousBoxDrawingInEastAsia", "\u2500", CharacterSet::eastAsianUtf8, 2},
        WidthCase{"AmbiguousSoftHyphenInEastAsia", "\u00ad", CharacterSet::eastAsianUtf8, 2},
        WidthCase{"AmbiguousCombiningInEastAsia", "\u0301", CharacterSet::eastAsianUtf8, 2},
        WidthCase{"NotAmbiguousCzechInEastAsia", "\u0159", CharacterSet::eastAsianUtf8, 1},
        WidthCase{"WideHanInEastAsia", "\u4e2d", CharacterSet::eastAsianUtf8, 2},
        WidthCase{"ZeroWidthSpaceInEastAsia", "\u200b", CharacterSet::eastAsianUtf8, 1}),
    [](const testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

// A peer's text and the rows a terminal of the given width shows it in.
struct RowsCase {
  std::string_view name;
  std::string text;
  CharacterSet set;
  int columns;
  std::vector<std::string> rows;
  friend void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalRowsTest : public Utf8ThreadLocale, public testing::WithParamInterface<RowsCase> {};

// The line Client writes for rows on a terminal of columns: the prefix, each
// row after the first marked, and the line end of the empty line. The mark
// is as wide as the prefix where a row holds it and an escape, 14 columns.
std::string lineOfRows(const std::vector<std::string>& rows, int columns) {
  const std::string_view mark = columns >= 14 ? "\n        | " : "\n| ";
  std::string line = "Precteno: ";
  for (std::size_t at = 0; at < rows.size(); ++at) {
    line += (at == 0 ? "" : std::string(mark)) + rows[at];
  }
  return line + "\n";
}

TEST_P(TerminalRowsTest, EveryRowAfterTheFirstIsMarkedAndWithinTheWidth) {
  EXPECT_EQ(lineFor(GetParam().text, GetParam().set, GetParam().columns),
            lineOfRows(GetParam().rows, GetParam().columns));
}

std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int at = 0; at < count; ++at) {
    text += piece;
  }
  return text;
}

std::string spaces(int count) {
  return std::string(static_cast<std::size_t>(count), ' ');
}

// Texts padded to push a forged line to the start of a row: with blanks,
// with wide characters, with bytes shown escaped, at 80 and 40 columns.
// After the prefix or the mark a row holds columns - 10.
INSTANTIATE_TEST_SUITE_P(
    Texts, TerminalRowsTest,
    testing::Values(
        RowsCase{"ShortTextOneRow", "hello", CharacterSet::utf8, 80, {"hello"}},
        RowsCase{"ExactlyFullRowStaysOne",
                 std::string(70, 'x'),
                 CharacterSet::utf8,
                 80,
                 {std::string(70, 'x')}},
        RowsCase{"OneColumnMoreBreaks",
                 std::string(71, 'x'),
                 CharacterSet::utf8,
                 80,
                 {std::string(70, 'x'), "x"}},
        RowsCase{"PaddedWithBlanks80",
                 "w" + spaces(69) + "Cekam 3s" + spaces(72) + "Posloucham: 1234",
                 CharacterSet::utf8,
                 80,
                 {"w" + spaces(69), "Cekam 3s" + spaces(62), spaces(10) + "Posloucham: 1234"}},
        RowsCase{"PaddedWithBlanks40",
                 "w" + spaces(29) + "Cekam 3s" + spaces(32) + "Cekam 4s",
                 CharacterSet::eightBit,
                 40,
                 {"w" + spaces(29), "Cekam 3s" + spaces(22), spaces(10) + "Cekam 4s"}},
        RowsCase{"WideCharactersFillTheRow",
                 repeated("\u4e2d", 35) + "Cekam 3s",
                 CharacterSet::utf8,
                 80,
                 {repeated("\u4e2d", 35), "Cekam 3s"}},
        RowsCase{"WideCharacterNeverSplitAtTheEdge",
                 "w" + repeated("\u4e2d", 35),
                 CharacterSet::utf8,
                 80,
                 {"w" + repeated("\u4e2d", 34), "\u4e2d"}},
        RowsCase{"WideCharacters40",
                 repeated("\u4e2d", 16) + "Cekam 3s",
                 CharacterSet::utf8,
                 40,
                 {repeated("\u4e2d", 15), "\u4e2dCekam 3s"}},
        RowsCase{"EscapesCountFourColumns",
                 repeated("\x01", 18) + "Cekam 3s",
                 CharacterSet::utf8,
                 80,
                 {repeated("\\x01", 17), "\\x01Cekam 3s"}},
        RowsCase{"EscapeNeverSplit",
                 "xxx" + repeated("\x01", 17),
                 CharacterSet::utf8,
                 80,
                 {"xxx" + repeated("\\x01", 16), "\\x01"}},
        RowsCase{"EscapesCountFourColumns40",
                 "ab" + repeated("\x1b", 7) + "Cekam 3s",
                 CharacterSet::utf8,
                 40,
                 {"ab" + repeated("\\x1b", 7), "Cekam 3s"}},
        RowsCase{"CombiningCountsNone",
                 repeated("e\u0301", 70) + "Cekam 3s",
                 CharacterSet::utf8,
                 80,
                 {repeated("e\u0301", 70), "Cekam 3s"}},
        RowsCase{"FormatCharactersCountOne",
                 repeated("x\u200b", 15) + "Cekam 3s",
                 CharacterSet::utf8,
                 40,
                 {repeated("x\u200b", 15), "Cekam 3s"}},
        // Four families of three, each joined by two U+200D: 8 columns each.
        RowsCase{"JoinedEmojiFamilies",
                 repeated("\U0001F468\u200d\U0001F469\u200d\U0001F467", 4) + "Cekam 3s",
                 CharacterSet::utf8,
                 42,
                 {repeated("\U0001F468\u200d\U0001F469\u200d\U0001F467", 4), "Cekam 3s"}},
        RowsCase{"AmbiguousCzechFillsARowOfOneColumnEach",
                 repeated("\u00e1", 70) + "Cekam 3s",
                 CharacterSet::utf8,
                 80,
                 {repeated("\u00e1", 70), "Cekam 3s"}},
        RowsCase{"AmbiguousCzechTwoColumnsEachInEastAsia",
                 repeated("\u00e1", 36) + "Cekam 3s",
                 CharacterSet::eastAsianUtf8,
                 80,
                 {repeated("\u00e1", 35), "\u00e1Cekam 3s"}},
        RowsCase{"TabsToTheNextStop",
                 repeated("\t", 9) + "Cekam 3s",
                 CharacterSet::utf8,
                 80,
                 {repeated("\t", 9), "Cekam 3s"}},
        RowsCase{"TabFillsTheRowToItsEdge",
                 std::string(66, 'x') + "\tCekam 3s",
                 CharacterSet::utf8,
                 80,
                 {std::string(66, 'x') + "\t", "Cekam 3s"}},
        RowsCase{"TabOnAFullRowStartsTheNext",
                 std::string(70, 'x') + "\tCekam 3s",
                 CharacterSet::utf8,
                 80,
                 {std::string(70, 'x'), "\tCekam 3s"}},
        RowsCase{"BidirectionalControlsCountTheirEscapes",
                 "abcdefghij" + repeated("\u202e", 5) + "Cekam 3s",
                 CharacterSet::utf8,
                 80,
                 {"abcdefghij" + repeated("\\xe2\\x80\\xae", 5), "Cekam 3s"}},
        RowsCase{"EightBitCountsEachByte",
                 repeated("\u00e1", 35) + "Cekam 3s",
                 CharacterSet::eightBit,
                 80,
                 {repeated("\u00e1", 35), "Cekam 3s"}},
        RowsCase{"EightBitEscapesTheCzechE",
                 repeated("\u011b", 9) + "Cekam 3s",
                 CharacterSet::eightBit,
                 80,
                 {repeated("\\xc4\\x9b", 8) + "\\xc4", "\\x9bCekam 3s"}},
        RowsCase{"LineFeedStartsTheCountAgain",
                 std::string(60, 'x') + "\n" + std::string(70, 'y'),
                 CharacterSet::utf8,
                 80,
                 {std::string(60, 'x'), std::string(70, 'y')}},
        RowsCase{"CrLfMovesNothing",
                 std::string(70, 'x') + "\r\nCekam 3s",
                 CharacterSet::utf8,
                 80,
                 {std::string(70, 'x') + "\r", "Cekam 3s"}},
        RowsCase{"FinalLineFeedOnAFullRow",
                 std::string(70, 'x') + "\n",
                 CharacterSet::utf8,
                 80,
                 {std::string(70, 'x')}},
        RowsCase{"NarrowerThanThePrefixStartsAMarkedRow",
                 "abcdef",
                 CharacterSet::utf8,
                 5,
                 {"", "abc", "def"}},
        RowsCase{"PipeNeverBroken",
                 std::string(200, 'x'),
                 CharacterSet::none,
                 80,
                 {std::string(200, 'x')}}),
    [](const testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

// Runs of printable ASCII, taken in one go, against the row's end: a run
// ends at the edge or is cut there, and what follows it is counted from
// where it stopped. After the prefix or the mark a row holds columns - 10.
INSTANTIATE_TEST_SUITE_P(
    Runs, TerminalRowsTest,
    testing::Values(RowsCase{"RunAfterAWideCharacterEndsAtTheEdge",
                             "\u4e2d" + std::string(68, 'a') + "Cekam 3s",
                             CharacterSet::utf8,
                             80,
                             {"\u4e2d" + std::string(68, 'a'), "Cekam 3s"}},
                    RowsCase{"RunAfterAWideCharacterCrossesTheEdge",
                             "\u4e2d" + std::string(69, 'a'),
                             CharacterSet::utf8,
                             80,
                             {"\u4e2d" + std::string(68, 'a'), "a"}},
                    RowsCase{"RunAfterAnEscapeOverManyRows",
                             "\x01" + std::string(100, 'x'),
                             CharacterSet::utf8,
                             40,
                             {"\\x01" + std::string(26, 'x'), std::string(30, 'x'),
                              std::string(30, 'x'), std::string(14, 'x')}},
                    RowsCase{"EscapeAfterARunAtTheLastColumn",
                             std::string(69, 'a') + "\x01" + "b",
                             CharacterSet::utf8,
                             80,
                             {std::string(69, 'a'), "\\x01b"}},
                    RowsCase{"EscapeAfterARunFillsTheRowExactly",
                             std::string(66, 'a') + "\x01" + "b",
                             CharacterSet::utf8,
                             80,
                             {std::string(66, 'a') + "\\x01", "b"}},
                    RowsCase{"WideCharacterAfterARunAtTheLastColumn",
                             std::string(69, 'a') + "\u4e2d" + "b",
                             CharacterSet::utf8,
                             80,
                             {std::string(69, 'a'), "\u4e2d" + std::string("b")}},
                    RowsCase{"RunAfterATabEndsAtTheEdge",
                             "\t" + std::string(64, 'x') + "y",
                             CharacterSet::utf8,
                             80,
                             {"\t" + std::string(64, 'x'), "y"}},
                    RowsCase{"CombiningAfterARunAtTheEdgeStaysOnItsRow",
                             std::string(70, 'x') + "\u0301" + "y",
                             CharacterSet::utf8,
                             80,
                             {std::string(70, 'x') + "\u0301", "y"}},
                    RowsCase{"RunAfterEscapedBytesFor8Bit",
                             "\u011b" + std::string(62, 'x') + "Cekam 3s",
                             CharacterSet::eightBit,
                             80,
                             {"\\xc4\\x9b" + std::string(62, 'x'), "Cekam 3s"}},
                    RowsCase{"RunStopsAtEveryByteThatNeedsAnEscape",
                             "a\x1f"
                             "b\x7f"
                             "c\x80"
                             "d\r"
                             "e",
                             CharacterSet::utf8,
                             80,
                             {"a\\x1fb\\x7fc\\x80d\\x0de"}},
                    RowsCase{"NarrowerThanTheNarrowMarkAndAnEscapeOneEscapeARow",
                             "ab\x01" + std::string("cd"),
                             CharacterSet::utf8,
                             5,
                             {"", "ab", "\\x01", "cd"}}),
    [](const testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

// Terminals too narrow for a row to hold the mark as wide as the prefix and
// an escape after it (14 columns): the narrow mark, and what does not fit
// after the prefix goes to a row of its own, so that no row is wider than
// the terminal and no escape is split at its edge.
INSTANTIATE_TEST_SUITE_P(NarrowTerminals, TerminalRowsTest,
                         testing::Values(RowsCase{"EscapesAt14KeepTheLongMark",
                                                  "\x1b\x1b",
                                                  CharacterSet::utf8,
                                                  14,
                                                  {"\\x1b", "\\x1b"}},
                                         RowsCase{"EscapesAt13TakeTheNarrowMark",
                                                  "\x1b\x1b\x1b",
                                                  CharacterSet::utf8,
                                                  13,
                                                  {"", "\\x1b\\x1b", "\\x1b"}},
                                         RowsCase{"EscapesAt12",
                                                  "ab\x1b" + std::string("Cekam 3s"),
                                                  CharacterSet::utf8,
                                                  12,
                                                  {"ab", "\\x1bCekam ", "3s"}},
                                         RowsCase{"EightBitEscapesAt6",
                                                  "\u011b\u011b",
                                                  CharacterSet::eightBit,
                                                  6,
                                                  {"", "\\xc4", "\\x9b", "\\xc4", "\\x9b"}},
                                         RowsCase{"WideCharacterAfterThePrefixAt11",
                                                  "\u4e2d\u4e2dCekam 3s",
                                                  CharacterSet::utf8,
                                                  11,
                                                  {"", "\u4e2d\u4e2dCekam", " 3s"}},
                                         RowsCase{"AsciiAfterThePrefixAt12",
                                                  "abcdefghijklmnopqrstuvwxyz",
                                                  CharacterSet::utf8,
                                                  12,
                                                  {"ab", "cdefghijkl", "mnopqrstuv", "wxyz"}}),
                         [](const testing::TestParamInfo<RowsCase>& info) {
                           return std::string(info.param.name);
                         });

// The rows of a terminal line: the text between the prefix and the final
// line end, split at each mark.
std::vector<std::string> rowsOf(std::string_view line) {
  constexpr std::string_view prefix = "Precteno: ";
  constexpr std::string_view rowStart = "\n        | ";
  EXPECT_TRUE(line.starts_with(prefix) && line.ends_with('\n'));
  line.remove_prefix(prefix.size());
  line.remove_suffix(1);
  std::vector<std::string> rows;
  for (std::size_t next = line.find(rowStart); next != std::string_view::npos;
       next = line.find(rowStart)) {
    rows.emplace_back(line.substr(0, next));
    line.remove_prefix(next + rowStart.size());
  }
  rows.emplace_back(line);
  return rows;
}

void expectRows(const std::vector<std::string>& rows, const std::vector<std::string>& expected) {
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t at = 0; at < rows.size(); ++at) {
    EXPECT_EQ(rows[at], expected[at]) << "row " << at;
  }
}

using LongTextRowsTest = Utf8ThreadLocale;

// Some 5 KB in rows of 70 columns, each as sent and as shown: an escaped
// byte (ESC, DEL, a C0 control or a lone byte above ASCII), a run of
// printable ASCII of any length up to 49, a wide and a Czech character, and
// a run that fills the row to its edge or stops short of it by up to 3
// columns, which the next row's escape does not fit into.
TEST_F(LongTextRowsTest, EveryRowOfAFewKilobytesIsFilledAsFarAsItsCharactersFit) {
  std::string text;
  std::vector<std::string> expected;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> escapes{
      {{"\x1b", "\\x1b"}, {"\x7f", "\\x7f"}, {"\x1f", "\\x1f"}, {"\x80", "\\x80"}}};
  for (int row = 0; row < 80; ++row) {
    const int before = row % 50;
    const int shortBy = row % 4;
    const auto& [escape, shown] = escapes.at(static_cast<std::size_t>(row / 4) % escapes.size());
    std::string middle = printableRun(row, before);
    middle += "\u4e2d\u010d";
    middle += printableRun(row + 1, 70 - 4 - before - 3 - shortBy);
    text += escape;
    text += middle;
    expected.push_back(std::string(shown) + middle);
  }
  expectRows(rowsOf(lineFor(text, CharacterSet::utf8, 80)), expected);
}

// 8 KB of printable ASCII fills every row to its edge, on either terminal.
TEST_F(LongTextRowsTest, EightKilobytesOfAsciiFillEveryRow) {
  const std::string text = printableRun(0, 8192);
  for (const auto& [form, columns] :
       {std::pair{CharacterSet::utf8, 80}, std::pair{CharacterSet::eightBit, 80},
        std::pair{CharacterSet::utf8, 33}}) {
    const auto width = static_cast<std::size_t>(columns - 10);
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < text.size(); at += width) {
      expected.push_back(text.substr(at, width));
    }
    SCOPED_TRACE(columns);
    expectRows(rowsOf(lineFor(text, form, columns)), expected);
  }
}

// On a terminal the text is built in the storage the listener keeps for
// every peer: nothing of a longer text before is left in it, and no new
// storage is taken for a shorter one.
TEST_F(LongTextRowsTest, TextIsBuiltInTheStorageGivenWhateverItHeld) {
  std::string shown;
  const ReceivedLineParts first =
      receivedLineParts(std::string(8192, 'x') + "\x1b\n", CharacterSet::utf8, 80, shown);
  EXPECT_EQ(static_cast<const void*>(first.text.data()), static_cast<const void*>(shown.data()));
  EXPECT_EQ(first.ending, "\n");
  const std::size_t room = shown.capacity();
  for (const CharacterSet set :
       {CharacterSet::utf8, CharacterSet::eastAsianUtf8, CharacterSet::eightBit}) {
    const ReceivedLineParts next = receivedLineParts("hi\x1b\r\n", set, 80, shown);
    EXPECT_EQ(next.prefix, "Precteno: ");
    EXPECT_EQ(next.text, "hi\\x1b");
    EXPECT_EQ(next.ending, "\r\n");
    EXPECT_EQ(static_cast<const void*>(next.text.data()), static_cast<const void*>(shown.data()));
    EXPECT_GE(shown.capacity(), room) << "the storage was taken anew";
  }
}

}  // namespace
