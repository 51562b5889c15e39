#include "message.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace {

struct PortFieldCase {
  int clientPort;
  std::string_view portField;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const PortFieldCase& c, std::ostream* os) { *os << c.clientPort; }
};

class ClientMessageTest : public testing::TestWithParam<PortFieldCase> {};

TEST_P(ClientMessageTest, IsPortFieldSeparatorAndFillRunWithNothingAfter) {
  const auto& [clientPort, portField] = GetParam();
  std::array<char, 32768> buffer{};
  buffer.fill('?');
  const std::size_t length = buildClientMessage(clientPort, '~', buffer);

  ASSERT_EQ(length, portField.size() + 1 + fillLength);
  const std::string_view message(buffer.data(), length);
  EXPECT_EQ(message.substr(0, portField.size()), portField);
  EXPECT_EQ(message[portField.size()], '#');
  EXPECT_EQ(message.substr(portField.size() + 1), std::string(fillLength, '~'));
  EXPECT_EQ(buffer[length], '\0') << "the message is followed by its terminating zero";
}

INSTANTIATE_TEST_SUITE_P(PortFields, ClientMessageTest,
                         testing::Values(PortFieldCase{1234, "1234"}, PortFieldCase{0, "0"},
                                         PortFieldCase{-5, "-5"}, PortFieldCase{70000, "70000"},
                                         PortFieldCase{INT_MAX, "2147483647"},
                                         PortFieldCase{INT_MIN, "-2147483648"}));

TEST(ClientMessageTest, MessageForPort1234Is16005Bytes) {
  std::array<char, 32768> buffer{};
  EXPECT_EQ(buildClientMessage(1234, '!', buffer), 16005U);
}

TEST(ClientMessageTest, LongestMessageFitsItsLimit) {
  std::array<char, 32768> buffer{};
  EXPECT_EQ(buildClientMessage(INT_MIN, '!', buffer), maxClientMessageLength);
  EXPECT_EQ(maxClientMessageLength, 16012U);
}

TEST(FillCharacterTest, CoversAll96ValuesFrom33To128) {
  struct Case {
    int r;
    unsigned char fill;
  };
  for (const auto [r, fill] : {Case{0, 33}, Case{1, 34}, Case{93, 126}, Case{94, 127},
                               Case{95, 128}, Case{96, 33}, Case{INT_MAX, INT_MAX % 96 + 33}}) {
    EXPECT_EQ(fillCharacterFor(r), fill) << "r = " << r;
  }
}

TEST(FillCharacterTest, SamePortGivesSameByteWhateverWasDrawnBetween) {
  for (const int port : {0, 1, 2727, 65535, 70000, -1}) {
    const unsigned char first = drawFillCharacter(port);
    drawFillCharacter(port + 1);
    EXPECT_EQ(drawFillCharacter(port), first) << "port " << port;
  }
}

TEST(FillCharacterTest, ServerPortsReachDelAnd0x80ButNeverZero) {
  std::set<unsigned char> seen;
  for (int port = 0; port < 20000; ++port) {
    seen.insert(drawFillCharacter(port));
  }
  EXPECT_EQ(seen.size(), 96U);
  EXPECT_EQ(*seen.begin(), 33);
  EXPECT_EQ(*seen.rbegin(), 128);
  EXPECT_TRUE(seen.contains(127));
}

}  // namespace
