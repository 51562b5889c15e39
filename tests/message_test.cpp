/*
 * Checks the client message and its fill byte separately. The message tests build into a caller's
 * buffer and compare the returned length, the port digits, the '#', the fill run and the closing
 * zero. The fill tests first check the mapping from a number to a byte, then the draw that starts
 * from a server port, which must depend on that port alone.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace {

// Lengths are the program's own figures: the port field, "#" and 16000 fill
// bytes, so 16005 bytes for port 1234.
struct PortFieldCase {
  int clientPort;
  std::string_view portField;
  std::size_t length;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const PortFieldCase& c, std::ostream* os) { *os << c.clientPort; }
};

class ClientMessageTest : public testing::TestWithParam<PortFieldCase> {};

TEST_P(ClientMessageTest, IsPortFieldSeparatorAndFillRunWithNothingAfter) {
  const auto& [clientPort, portField, expectedLength] = GetParam();
  std::array<char, 32768> buffer{};
  // Overwrites the zeros from the initialiser, so the check of buffer[length] passes only if the
  // call itself wrote the terminator.
  buffer.fill('?');
  const std::size_t length = buildClientMessage(clientPort, '~', buffer);

  // Stops here on a mismatch, because the lines below use length as an extent and an index into
  // buffer.
  ASSERT_EQ(length, expectedLength);
  const std::string_view message(buffer.data(), length);
  EXPECT_EQ(message.substr(0, portField.size()), portField);
  EXPECT_EQ(message[portField.size()], '#');
  EXPECT_EQ(message.substr(portField.size() + 1), std::string(16000, '~'));
  EXPECT_EQ(buffer[length], '\0') << "the message is followed by its terminating zero";
}

INSTANTIATE_TEST_SUITE_P(PortFields, ClientMessageTest,
                         testing::Values(PortFieldCase{1234, "1234", 16005},
                                         PortFieldCase{0, "0", 16002},
                                         PortFieldCase{-5, "-5", 16003},
                                         PortFieldCase{70000, "70000", 16006},
                                         PortFieldCase{INT_MAX, "2147483647", 16011},
                                         PortFieldCase{INT_MIN, "-2147483648", 16012}));

// The sender sizes its buffer by this limit: the longest message must reach it.
TEST(ClientMessageTest, LongestMessageIsTheLimit) {
  // INT_MIN gives the longest port field: 11 characters, '#' and 16000 fill bytes make 16012, with
  // the terminating zero not counted.
  EXPECT_EQ(maxClientMessageLength, 16012U);
}

TEST(FillCharacterTest, CoversAll96ValuesFrom33To128) {
  struct Case {
    int r;
    unsigned char fill;
  };
  // The values wrap every 96: INT_MAX leaves 31 when divided by 96, and 33 + 31 = 64.
  for (const auto [r, fill] : {Case{0, 33}, Case{1, 34}, Case{93, 126}, Case{94, 127},
                               Case{95, 128}, Case{96, 33}, Case{INT_MAX, 64}}) {
    EXPECT_EQ(fillCharacterFor(r), fill) << "r = " << r;
  }
}

// The fill bytes of a few server ports, as glibc's generator gives them.
TEST(FillCharacterTest, KnownServerPortsGiveKnownBytes) {
  struct Case {
    int serverPort;
    unsigned char fill;
  };
  for (const auto [serverPort, fill] : {Case{2727, '>'}, Case{1234, 'o'}, Case{80, '$'},
                                        Case{65535, '2'}, Case{70000, '\\'}, Case{-1, '<'}}) {
    EXPECT_EQ(drawFillCharacter(serverPort), fill) << "server port " << serverPort;
  }
}

TEST(FillCharacterTest, SamePortGivesSameByteWhateverWasDrawnBetween) {
  for (const int port : {0, 1, 2727, 65535, 70000, -1}) {
    const unsigned char first = drawFillCharacter(port);
    // A draw for another port in between would change the repeat if state carried over from call
    // to call.
    drawFillCharacter(port + 1);
    EXPECT_EQ(drawFillCharacter(port), first) << "port " << port;
  }
}

TEST(FillCharacterTest, ServerPortsReachDelAnd0x80ButNeverZero) {
  std::set<unsigned char> seen;
  for (int port = 0; port < 20000; ++port) {
    seen.insert(drawFillCharacter(port));
  }
  // From 33 to 128 there are exactly 96 values, so this count together with the two bounds below
  // proves that each one occurs.
  EXPECT_EQ(seen.size(), 96U);
  EXPECT_EQ(*seen.begin(), 33);
  EXPECT_EQ(*seen.rbegin(), 128);
  EXPECT_TRUE(seen.contains(127));
}

}  // namespace
