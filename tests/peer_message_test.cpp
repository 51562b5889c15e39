#include "peer_message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

std::string fill(std::size_t count, char byte = '!') {
  return std::string(count, byte);
}

TEST(PeerMessageTest, ReadsAWellFormedMessage) {
  for (const auto& [text, port] : {std::pair{"1234", 1234LL},
                                   {"0", 0LL},
                                   {"-5", -5LL},
                                   {"70000", 70000LL},
                                   {"-2147483648", -2147483648LL}}) {
    const auto reading = readClientMessage(std::string(text) + "#" + fill(16000, '\x80'));
    ASSERT_TRUE(reading.wellFormed) << text << ": " << reading.problem;
    EXPECT_EQ(reading.port, port);
    EXPECT_EQ(reading.fill, 0x80);
    EXPECT_EQ(reading.length, std::string(text).size() + 16001);
  }
}

struct MalformedCase {
  std::string name;
  std::string bytes;
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedMessageTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedMessageTest, IsRejectedWithAReason) {
  const auto reading = readClientMessage(GetParam().bytes);
  EXPECT_FALSE(reading.wellFormed);
  EXPECT_FALSE(reading.problem.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MalformedMessageTest,
    testing::Values(MalformedCase{"Empty", ""}, MalformedCase{"NoSeparator", "1234" + fill(16000)},
                    MalformedCase{"NoPort", "#" + fill(16000)},
                    MalformedCase{"PortNotDecimal", "12a4#" + fill(16000)},
                    MalformedCase{"PortWithPlus", "+1234#" + fill(16000)},
                    MalformedCase{"PortTooLong", "12345678901#" + fill(16000)},
                    MalformedCase{"FillTooShort", "1234#" + fill(15999)},
                    MalformedCase{"FillTooLong", "1234#" + fill(16001)},
                    MalformedCase{"NoFill", "1234#"},
                    MalformedCase{"MixedFill", "1234#" + fill(8000, 'a') + fill(8000, 'b')},
                    MalformedCase{"LineEndAfter", "1234#" + fill(15999) + "\n"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(PeerMessageTest, DescribesTheFillByteReadably) {
  EXPECT_EQ(describeFill('d'), "'d'");
  EXPECT_EQ(describeFill('!'), "'!'");
  EXPECT_EQ(describeFill(0x7f), "0x7f");
  EXPECT_EQ(describeFill(0x80), "0x80");
}

}  // namespace
