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
  EXPECT_EQ(receivedLine(bytesRead), "Precteno: " + text + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReceivedTextTest,
    testing::Values(ReceivedCase{"Plain", "hello", "hello"}, ReceivedCase{"Empty", "", ""},
                    ReceivedCase{"ZeroInside", std::string("he\0llo", 6), "he"},
                    ReceivedCase{"ZeroFirst", std::string("\0abc", 4), ""},
                    ReceivedCase{"ZeroLast", std::string("abc\0", 4), "abc"},
                    ReceivedCase{"LineEndsKept", "a\nb\r\n", "a\nb\r\n"},
                    ReceivedCase{"HighBytes", "\x80\xff", "\x80\xff"},
                    ReceivedCase{"FullBuffer", std::string(32768, 'x'), std::string(32768, 'x')}),
    [](const testing::TestParamInfo<ReceivedCase>& info) { return std::string(info.param.name); });

}  // namespace
