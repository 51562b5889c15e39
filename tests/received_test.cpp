#include "received.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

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

class ReceivedTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ReceivedTextTest, IsBytesUpToFirstZero) {
  const auto& [name, bytesRead, text] = GetParam();
  EXPECT_EQ(receivedText(bytesRead), text);
  EXPECT_EQ(receivedLine(bytesRead, TextForm::asSent), "Precteno: " + text + "\n");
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
  EXPECT_EQ(escapeForTerminal(GetParam().given, CharacterSet::utf8), GetParam().expected);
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
        TextCase{"ZeroByte", std::string("a\0b", 3), "a\\x00b"},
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

class EscapeForEightBitTerminalTest : public testing::TestWithParam<TextCase> {};

TEST_P(EscapeForEightBitTerminalTest, AlsoEscapesEveryCharacterWithAByteFrom80To9F) {
  EXPECT_EQ(escapeForTerminal(GetParam().given, CharacterSet::eightBit), GetParam().expected);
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
  TextForm form;
  std::string expected;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class ReceivedLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReceivedLineTest, IsThePrefixAndTheTextInItsForm) {
  EXPECT_EQ(receivedLine(GetParam().bytesRead, GetParam().form), GetParam().expected);
}

// Lines that a peer would forge: on a terminal each one after the first is
// marked as the peer's; on a pipe the bytes stay as sent.
constexpr std::string_view forgedLines =
    "ok\nChyba pri cteni :(: Connection reset by peer\nPosilam: 1234#forged\nCekam 2s\n";

INSTANTIATE_TEST_SUITE_P(
    Forms, ReceivedLineTest,
    testing::Values(LineCase{"EscapedUpToTheFirstZero", std::string("\x1b[2J\0\x1b", 6),
                             TextForm::escaped, "Precteno: \\x1b[2J\n"},
                    LineCase{"EmptyEscaped", "", TextForm::escaped, "Precteno: \n"},
                    LineCase{"EmptyFor8Bit", "", TextForm::escapedFor8Bit, "Precteno: \n"},
                    LineCase{"ForgedLinesMarked", std::string(forgedLines), TextForm::escaped,
                             "Precteno: ok\n"
                             "        | Chyba pri cteni :(: Connection reset by peer\n"
                             "        | Posilam: 1234#forged\n"
                             "        | Cekam 2s\n"
                             "        | \n"},
                    LineCase{"ForgedLinesMarkedFor8Bit", std::string(forgedLines),
                             TextForm::escapedFor8Bit,
                             "Precteno: ok\n"
                             "        | Chyba pri cteni :(: Connection reset by peer\n"
                             "        | Posilam: 1234#forged\n"
                             "        | Cekam 2s\n"
                             "        | \n"},
                    LineCase{"ForgedLinesAsSentOnAPipe", std::string(forgedLines), TextForm::asSent,
                             "Precteno: " + std::string(forgedLines) + "\n"},
                    LineCase{"CrLfAndEmptyLinesMarked", "a\r\n\n\nb", TextForm::escaped,
                             "Precteno: a\r\n        | \n        | \n        | b\n"},
                    LineCase{"MarkAfterTheLineEndNotInsideAnEscape", "\x1b\n\x9b",
                             TextForm::escapedFor8Bit, "Precteno: \\x1b\n        | \\x9b\n"},
                    LineCase{"EightBitFormEscapesCzech", "\u011b\n\u00e1", TextForm::escapedFor8Bit,
                             "Precteno: \\xc4\\x9b\n        | \u00e1\n"},
                    LineCase{"Utf8FormKeepsCzech", "\u011b\n\u00e1", TextForm::escaped,
                             "Precteno: \u011b\n        | \u00e1\n"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace
