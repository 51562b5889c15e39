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
  EXPECT_EQ(escapeForTerminal(GetParam().given), GetParam().expected);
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

TEST(ReceivedLineTest, EscapedFormShowsTheTextUpToItsFirstZeroEscaped) {
  EXPECT_EQ(receivedLine(std::string("\x1b[2J\0\x1b", 6), TextForm::escaped),
            "Precteno: \\x1b[2J\n");
  EXPECT_EQ(receivedLine("", TextForm::escaped), "Precteno: \n");
}

}  // namespace
