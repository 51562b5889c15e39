#include "received.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct ReceivedCase {
  std::string_view name;
  std::string bytesRead;
  std::string text;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const ReceivedCase& c, std::ostream* os) { *os << c.name; }
};

class ReceivedTextTest : public testing::TestWithParam<ReceivedCase> {};

TEST_P(ReceivedTextTest, IsBytesUpToFirstZero) {
  const auto& [name, bytesRead, text] = GetParam();
  EXPECT_EQ(receivedText(bytesRead), text);
  EXPECT_EQ(receivedLine(bytesRead, TextForm::asSent), "Precteno: " + text + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReceivedTextTest,
    testing::Values(ReceivedCase{"Plain", "hello", "hello"}, ReceivedCase{"Empty", "", ""},
                    ReceivedCase{"ZeroInside", std::string("he\0llo", 6), "he"},
                    ReceivedCase{"ZeroFirst", std::string("\0abc", 4), ""},
                    ReceivedCase{"ZeroLast", std::string("abc\0", 4), "abc"},
                    ReceivedCase{"LineEndsKept", "a\nb\r\n", "a\nb\r\n"},
                    ReceivedCase{"ControlBytesKept", "\x1b[2J\rx\x7f\x9b", "\x1b[2J\rx\x7f\x9b"},
                    ReceivedCase{"HighBytes", "\x80\xff", "\x80\xff"},
                    ReceivedCase{"FullBuffer", std::string(32768, 'x'), std::string(32768, 'x')}),
    [](const testing::TestParamInfo<ReceivedCase>& info) { return std::string(info.param.name); });

struct EscapeCase {
  std::string_view name;
  std::string text;
  std::string shown;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeForTerminalTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForTerminalTest, ShowsEveryByteThatCouldDriveATerminalAsAnEscape) {
  EXPECT_EQ(escapeForTerminal(GetParam().text), GetParam().shown);
}

// What a terminal must not be handed raw, and what it may.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeForTerminalTest,
    testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"PrintableAsciiKept", " hello ~!", " hello ~!"},
        EscapeCase{"TabAndLineFeedKept", "a\tb\nc", "a\tb\nc"},
        EscapeCase{"CrLfKept", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        EscapeCase{"BareCrEscaped", "ok\rPosilam: forged", "ok\\x0dPosilam: forged"},
        EscapeCase{"CrAtTheVeryEndEscaped", "text\r", "text\\x0d"},
        EscapeCase{"CrBeforeCrLfEscaped", "a\r\r\n", "a\\x0d\r\n"},
        EscapeCase{"LfCrEscapesTheCr", "a\n\rb", "a\n\\x0db"},
        EscapeCase{"ClearScreen", "\x1b[2J", "\\x1b[2J"},
        EscapeCase{"WindowTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        EscapeCase{"BellAndBackspace", "\x07x\x08y", "\\x07x\\x08y"},
        EscapeCase{"ZeroByte", std::string("a\0b", 3), "a\\x00b"},
        EscapeCase{"VerticalTabFormFeedUnitSeparator", "\x0b\x0c\x1f", "\\x0b\\x0c\\x1f"},
        EscapeCase{"Delete", "a\x7f", "a\\x7f"},
        EscapeCase{"C1AsUtf8OneEscapePerByte", "\xc2\x80 \xc2\x9b", "\\xc2\\x80 \\xc2\\x9b"},
        EscapeCase{"NoBreakSpaceAfterC1Kept", "\xc2\xa0", "\xc2\xa0"},
        EscapeCase{"C1AsLoneByte",
                   "\x9b"
                   "31m",
                   "\\x9b31m"},
        EscapeCase{"CzechKept", "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148",
                   "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148"},
        EscapeCase{"ThreeAndFourByteKept", "\u20ac \U0001F600 \U0010FFFF",
                   "\u20ac \U0001F600 \U0010FFFF"},
        EscapeCase{"LoneContinuationBytes", "\x80\xbf", "\\x80\\xbf"},
        EscapeCase{"OverlongTwoByte", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        EscapeCase{"OverlongThreeByte", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        EscapeCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        EscapeCase{"LastBeforeSurrogatesKept", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        EscapeCase{"Surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        EscapeCase{"AboveU10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        EscapeCase{"LeadBytesThatNeverStartASequence", "\xf5\x80\x80\x80\xfe\xff",
                   "\\xf5\\x80\\x80\\x80\\xfe\\xff"},
        EscapeCase{"CutShortAtTheEnd", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
        EscapeCase{"CutShortTwoByteAtTheEnd", "\xc5", "\\xc5"},
        EscapeCase{"CutShortBeforeAscii",
                   "\xe2\x82"
                   "A",
                   "\\xe2\\x82A"},
        EscapeCase{"CutShortBeforeAValidSequence", "\xe2\xc3\xa1", "\\xe2\xc3\xa1"},
        EscapeCase{"BackslashKept", "C:\\x1b\\", "C:\\x1b\\"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(ReceivedLineTest, EscapedFormShowsTheTextUpToItsFirstZeroEscaped) {
  EXPECT_EQ(receivedLine(std::string("\x1b[2J\0\x1b", 6), TextForm::escaped),
            "Precteno: \\x1b[2J\n");
  EXPECT_EQ(receivedLine("", TextForm::escaped), "Precteno: \n");
}

}  // namespace
