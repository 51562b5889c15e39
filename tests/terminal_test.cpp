// What a peer's text becomes on the user's terminal: none of its control
// bytes reaches the terminal raw, while a pipe gets every byte as sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "harness.h"

namespace {

using harness::ChildProcess;
using harness::Server;
using namespace std::string_view_literals;

// What Client prints for a text shown as shown: its line and the empty line.
std::string printedAs(std::string_view shown) {
  return "Precteno: " + std::string(shown) + "\n\n";
}

// Clear the screen, set the window title, go back to the start of the line
// and forge one of Client's own lines over it, ring, back up a character,
// delete, and open a colour sequence with CSI both as UTF-8 and as a lone
// byte.
constexpr std::string_view hostileText =
    "\x1b[2J"
    "\x1b]0;owned\x07"
    "ok\rPosilam: 1234#forged"
    "\x07"
    "ab\x08"
    "c\x7f"
    "\xc2\x9b"
    "31m"
    "\x9b"
    "1m"
    "end";
constexpr std::string_view hostileTextEscaped =
    "\\x1b[2J\\x1b]0;owned\\x07ok\\x0dPosilam: "
    "1234#forged\\x07ab\\x08c\\x7f\\xc2\\x9b31m\\x9b1mend";

// Czech with its diacritics, tabs and CR LF line ends: nothing in it is a
// control a terminal must not get.
constexpr std::string_view czechText =
    "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148\t\u00fap\u011bl\r\n"
    "\u010f\u00e1belsk\u00e9 \u00f3dy\tkonec\r\n";

struct ShownCase {
  const char* name;
  std::string_view sent;
  std::string_view onTerminal;
  std::string_view onPipe;
  friend void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }
};

constexpr ShownCase shownCases[] = {
    {"HostileText", hostileText, hostileTextEscaped, hostileText},
    {"CzechWithTabsAndCrLf", czechText, czechText, czechText},
    {"BackslashStaysABackslash", "C:\\x1b\\new", "C:\\x1b\\new", "C:\\x1b\\new"},
    {"CutAtTheFirstZeroBeforeEscaping", "ab\0\x1b[2J"sv, "ab", "ab"},
};

// A Client with a quiet server (the longest wait) and its standard output on
// a terminal or on a pipe.
class ShownTextTest : public testing::TestWithParam<ShownCase> {
 protected:
  ChildProcess& start(bool onTerminal) {
    auto listening = harness::startOnPortZero(server_.port(), {.stdoutOnTerminal = onTerminal});
    port_ = listening.port;
    client_ = std::move(listening.client);
    return *client_;
  }

  // Sends text as a peer and waits for what Client printed for it: its
  // "Precteno: " line, the lines of the text's own line ends, and the empty
  // line after it.
  std::optional<std::string> printedFor(std::string_view text) {
    if (!harness::sendAsPeer(port_, text)) {
      return std::nullopt;
    }
    const auto lineEnds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return client_->waitForLinesStartingWith("Precteno: ", lineEnds + 2);
  }

  Server server_ = Server::withWait(11);
  int port_ = 0;
  std::unique_ptr<ChildProcess> client_;
};

TEST_P(ShownTextTest, OnATerminalEveryControlIsEscapedAndTheRestShown) {
  start(true);
  EXPECT_EQ(printedFor(GetParam().sent), printedAs(GetParam().onTerminal));
}

TEST_P(ShownTextTest, OnAPipeEveryByteIsAsSent) {
  start(false);
  EXPECT_EQ(printedFor(GetParam().sent), printedAs(GetParam().onPipe));
}

INSTANTIATE_TEST_SUITE_P(Texts, ShownTextTest, testing::ValuesIn(shownCases),
                         [](const testing::TestParamInfo<ShownCase>& info) {
                           return info.param.name;
                         });

TEST(TerminalTest, EveryPeerIsEscapedAndOwnEchoStaysAsItIs) {
  // The fill byte 0x80 is what a peer's text would have escaped.
  const Server server = Server::withFill(0x80);
  ChildProcess client({"0", "127.0.0.1", std::to_string(server.port())},
                      {.stdoutOnTerminal = true});
  // The first pass's echo and the listening line come in either order; the
  // terminal holds little, so both are read before anything else is awaited.
  const auto isEchoOrListening = [](const std::string& line) {
    return line.starts_with("Posilam: ") || line.starts_with("Posloucham: ");
  };
  const auto first = client.waitForLine(isEchoOrListening);
  const auto second = client.waitForLine(isEchoOrListening);
  ASSERT_TRUE(first && second);
  const std::string echo = "Posilam: " + harness::expectedMessage(0, server.port());
  EXPECT_TRUE(*first == echo || *second == echo) << "the echo is not as the message was sent";
  const auto ports = client.listeningPorts();
  ASSERT_EQ(ports.size(), 1U);

  for (const std::string text : {"\x80 first", "\x1b second"}) {
    ASSERT_TRUE(harness::sendAsPeer(ports[0], text));
  }
  EXPECT_EQ(client.waitForLinesStartingWith("Precteno: ", 2), printedAs("\\x80 first"));
  EXPECT_EQ(client.waitForLinesStartingWith("Precteno: ", 2), printedAs("\\x1b second"));
}

}  // namespace
