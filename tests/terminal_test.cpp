// SPDX-License-Identifier: MIT
// What a peer's text becomes on the user's terminal: none of its control
// bytes reaches the terminal raw, whatever its character set, and none of its
// lines passes for one of Client's, while a pipe gets every byte as sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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
// control a UTF-8 terminal must not get. To an 8-bit terminal, ř, č, ň, ě
// and ď each hold a C1 control.
constexpr std::string_view czechText =
    "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148\t\u00fap\u011bl\r\n"
    "\u010f\u00e1belsk\u00e9 \u00f3dy\tkonec\r\n";
constexpr std::string_view czechTextOnAUtf8Terminal =
    "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148\t\u00fap\u011bl\r\n"
    "        | \u010f\u00e1belsk\u00e9 \u00f3dy\tkonec\r\n"
    "        | ";
constexpr std::string_view czechTextOnAnEightBitTerminal =
    "P\\xc5\\x99\u00edli\u0161 \u017elu\u0165ou\\xc4\\x8dk\u00fd k\u016f\\xc5\\x88\t\u00fap"
    "\\xc4\\x9bl\r\n"
    "        | \\xc4\\x8f\u00e1belsk\u00e9 \u00f3dy\tkonec\r\n"
    "        | ";

// Lines that could not be told from Client's own, were they not marked.
constexpr std::string_view forgedLines =
    "ok\nChyba pri cteni :(: Connection reset by peer\nPosilam: 1234#forged\nCekam 2s\n";
constexpr std::string_view forgedLinesMarked =
    "ok\n"
    "        | Chyba pri cteni :(: Connection reset by peer\n"
    "        | Posilam: 1234#forged\n"
    "        | Cekam 2s\n"
    "        | ";

// Set a window title and ask for the cursor's place with C1 controls that
// hide in the second byte of valid UTF-8: harmless to a UTF-8 terminal.
constexpr std::string_view c1InUtf8 =
    "\xc4\x9d"
    "0;PWNED\xc4\x9c \xc4\x9b"
    "6n";
constexpr std::string_view c1InUtf8Escaped = "\\xc4\\x9d0;PWNED\\xc4\\x9c \\xc4\\x9b6n";

struct ShownCase {
  const char* name;
  std::string_view sent;
  std::string_view onUtf8Terminal;
  std::string_view onEightBitTerminal;
  std::string_view onPipe;
  friend void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }
};

constexpr ShownCase shownCases[] = {
    {"HostileText", hostileText, hostileTextEscaped, hostileTextEscaped, hostileText},
    {"CzechWithTabsAndCrLf", czechText, czechTextOnAUtf8Terminal, czechTextOnAnEightBitTerminal,
     czechText},
    {"BackslashStaysABackslash", "C:\\x1b\\new", "C:\\x1b\\new", "C:\\x1b\\new", "C:\\x1b\\new"},
    {"CutAtTheFirstZeroBeforeEscaping", "ab\0\x1b[2J"sv, "ab", "ab", "ab"},
    {"ForgedLinesMarkedAsThePeers", forgedLines, forgedLinesMarked, forgedLinesMarked, forgedLines},
    {"C1ControlsInUtf8", c1InUtf8, c1InUtf8, c1InUtf8Escaped, c1InUtf8},
};

// The locale settings of a UTF-8 terminal and of an 8-bit one.
std::vector<std::string> utf8Locale() {
  return {"LC_ALL=C.UTF-8"};
}
std::vector<std::string> eightBitLocale() {
  return {"LC_ALL=C"};
}

// A Client with a quiet server (the longest wait) and its standard output on
// a terminal or on a pipe.
class ShownTextTest : public testing::TestWithParam<ShownCase> {
 protected:
  ChildProcess& start(bool onTerminal, const std::vector<std::string>& locale) {
    auto listening = harness::startOnPortZero(
        server_.port(), {.stdoutOnTerminal = onTerminal, .environment = locale});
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

TEST_P(ShownTextTest, OnAUtf8TerminalEveryControlIsEscapedAndEveryLineMarked) {
  start(true, utf8Locale());
  EXPECT_EQ(printedFor(GetParam().sent), printedAs(GetParam().onUtf8Terminal));
}

TEST_P(ShownTextTest, OnAnEightBitTerminalEveryByteFrom80To9FIsEscapedToo) {
  start(true, eightBitLocale());
  EXPECT_EQ(printedFor(GetParam().sent), printedAs(GetParam().onEightBitTerminal));
}

TEST_P(ShownTextTest, OnAPipeEveryByteIsAsSentWhateverTheLocale) {
  for (const auto& locale : {utf8Locale(), eightBitLocale()}) {
    start(false, locale);
    EXPECT_EQ(printedFor(GetParam().sent), printedAs(GetParam().onPipe)) << locale[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ShownTextTest, testing::ValuesIn(shownCases),
                         [](const testing::TestParamInfo<ShownCase>& info) {
                           return info.param.name;
                         });

// Locale settings as the environment gives them, and whether a terminal
// they describe takes UTF-8.
struct LocaleCase {
  const char* name;
  std::vector<std::string> environment;
  bool utf8;
  friend void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalLocaleTest : public testing::TestWithParam<LocaleCase> {};

// The character set is the one LC_ALL, else LC_CTYPE, else LANG names; a
// locale that is not installed counts as C, as for every other program.
TEST_P(TerminalLocaleTest, DecidesWhetherCzechIsShownOrEscaped) {
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(
      server.port(), {.stdoutOnTerminal = true, .environment = GetParam().environment});
  ASSERT_TRUE(harness::sendAsPeer(listening.port, "\u011b"));
  EXPECT_EQ(listening.client->waitForLinesStartingWith("Precteno: ", 2),
            printedAs(GetParam().utf8 ? "\u011b" : "\\xc4\\x9b"));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, TerminalLocaleTest,
    testing::Values(
        LocaleCase{"LangUtf8", {"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, true},
        LocaleCase{"LangC", {"LC_ALL=", "LC_CTYPE=", "LANG=C"}, false},
        LocaleCase{"NothingSet", {"LC_ALL=", "LC_CTYPE=", "LANG="}, false},
        LocaleCase{"CtypeOverLang", {"LC_ALL=", "LC_CTYPE=C.UTF-8", "LANG=C"}, true},
        LocaleCase{"AllOverCtype", {"LC_ALL=C", "LC_CTYPE=C.UTF-8", "LANG=C.UTF-8"}, false},
        LocaleCase{"NotInstalled", {"LC_ALL=", "LC_CTYPE=", "LANG=xx_XX.UTF-8"}, false}),
    [](const testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

TEST(TerminalTest, EveryPeerIsEscapedAndOwnEchoStaysAsItIs) {
  // The fill byte 0x80 is what a peer's text would have escaped.
  const Server server = Server::withFill(0x80);
  ChildProcess client({"0", "127.0.0.1", std::to_string(server.port())},
                      {.stdoutOnTerminal = true, .environment = utf8Locale()});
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
