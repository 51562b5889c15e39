/*
 * Checks that readClientMessage takes a port, a '#' and a fill run apart, and that describeFill
 * turns a fill byte into text.
 */
#include "peer_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string fill(std::size_t count, char byte = '!') {
  return std::string(count, byte);
}

TEST(PeerMessageTest, ReadsAWellFormedMessage) {
  // Ports outside 0 to 65535, such as -5 and 70000, still make a well-formed message.
  for (const auto& [text, port] : {std::pair{"1234", 1234LL},
                                   {"0", 0LL},
                                   {"-5", -5LL},
                                   {"70000", 70000LL},
                                   {"-2147483648", -2147483648LL}}) {
    const auto reading = readClientMessage(std::string(text) + "#" + fill(16000, '\x80'));
    ASSERT_TRUE(reading.wellFormed) << text << ": " << reading.problem;
    EXPECT_EQ(reading.port, port);
    EXPECT_EQ(reading.fill, 0x80);
    // The '#' and the 16000 fill bytes make 16001, so "1234" gives 16005.
    EXPECT_EQ(reading.length, std::string(text).size() + 16001);
  }
}

TEST(PeerMessageTest, DescribesTheFillByteReadably) {
  EXPECT_EQ(describeFill('d'), "'d'");
  EXPECT_EQ(describeFill('!'), "'!'");
  // DEL is ASCII but not printable, so it is shown in hex.
  EXPECT_EQ(describeFill(0x7f), "0x7f");
  EXPECT_EQ(describeFill(0x80), "0x80");
}

}  // namespace
