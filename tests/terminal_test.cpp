// SPDX-License-Identifier: MIT
// What a peer's text becomes on the user's terminal: none of its control
// bytes reaches the terminal raw, whatever its character set, and none of its
// lines passes for one of Client's, while a pipe gets every byte as sent.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

using harness::ChildProcess;
using harness::Server;
using namespace std::string_view_literals;

// The lines that printed holds.
std::size_t lineCount(std::string_view printed) {
  return static_cast<std::size_t>(std::count(printed.begin(), printed.end(), '\n'));
}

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
    "        | \u010f\u00e1belsk\u00e9 \u00f3dy\tkonec\r";
constexpr std::string_view czechTextOnAnEightBitTerminal =
    "P\\xc5\\x99\u00edli\u0161 \u017elu\u0165ou\\xc4\\x8dk\u00fd k\u016f\\xc5\\x88\t\u00fap"
    "\\xc4\\x9bl\r\n"
    "        | \\xc4\\x8f\u00e1belsk\u00e9 \u00f3dy\tkonec\r";

// Lines that could not be told from Client's own, were they not marked.
constexpr std::string_view forgedLines =
    "ok\nChyba pri cteni :(: Connection reset by peer\nPosilam: 1234#forged\nCekam 2s\n";
constexpr std::string_view forgedLinesMarked =
    "ok\n"
    "        | Chyba pri cteni :(: Connection reset by peer\n"
    "        | Posilam: 1234#forged\n"
    "        | Cekam 2s";

// Set a window title and ask for the cursor's place with C1 controls that
// hide in the second byte of valid UTF-8: harmless to a UTF-8 terminal.
constexpr std::string_view c1InUtf8 =
    "\xc4\x9d"
    "0;PWNED\xc4\x9c \xc4\x9b"
    "6n";
constexpr std::string_view c1InUtf8Escaped = "\\xc4\\x9d0;PWNED\\xc4\\x9c \\xc4\\x9b6n";

// Every bidirectional control, which would make the rest read reversed.
constexpr std::string_view bidirectionalText =
    "a\u202ab\u202bc\u202cd\u202de\u202ef\u2066g\u2067h\u2068i\u2069j\u200ek\u200fl\u061cm";
constexpr std::string_view bidirectionalTextEscaped =
    "a\\xe2\\x80\\xaab\\xe2\\x80\\xabc\\xe2\\x80\\xacd\\xe2\\x80\\xade\\xe2\\x80\\xaef"
    "\\xe2\\x81\\xa6g\\xe2\\x81\\xa7h\\xe2\\x81\\xa8i\\xe2\\x81\\xa9j\\xe2\\x80\\x8ek"
    "\\xe2\\x80\\x8fl\\xd8\\x9cm";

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
    {"BidirectionalControls", bidirectionalText, bidirectionalTextEscaped, bidirectionalTextEscaped,
     bidirectionalText},
    // The commonest peer: its final line end closes the text, no row more.
    {"FinalLineFeed", "hello\n", "hello", "hello", "hello\n"},
    {"FinalCrLf", "hello\r\n", "hello\r", "hello\r", "hello\r\n"},
};

// Wide enough that none of the texts above is broken into rows.
constexpr int wideTerminal = 300;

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
        server_.port(),
        {.stdoutOnTerminal = onTerminal, .terminalColumns = wideTerminal, .environment = locale});
    port_ = listening.port;
    client_ = std::move(listening.client);
    return *client_;
  }

  // Sends text as a peer and waits for lineCount lines from the next
  // "Precteno: " line on.
  std::optional<std::string> printedFor(std::string_view text, std::size_t lineCount) {
    if (!harness::sendAsPeer(port_, text)) {
      return std::nullopt;
    }
    return client_->waitForLinesStartingWith("Precteno: ", lineCount);
  }

  Server server_ = Server::withWait(11);
  int port_ = 0;
  std::unique_ptr<ChildProcess> client_;
};

TEST_P(ShownTextTest, OnAUtf8TerminalEveryControlIsEscapedAndEveryLineMarked) {
  start(true, utf8Locale());
  const std::string expected = printedAs(GetParam().onUtf8Terminal);
  EXPECT_EQ(printedFor(GetParam().sent, lineCount(expected)), expected);
}

TEST_P(ShownTextTest, OnAnEightBitTerminalEveryByteFrom80To9FIsEscapedToo) {
  start(true, eightBitLocale());
  const std::string expected = printedAs(GetParam().onEightBitTerminal);
  EXPECT_EQ(printedFor(GetParam().sent, lineCount(expected)), expected);
}

TEST_P(ShownTextTest, OnAPipeEveryByteIsAsSentWhateverTheLocale) {
  for (const auto& locale : {utf8Locale(), eightBitLocale()}) {
    start(false, locale);
    const std::string expected = printedAs(GetParam().onPipe);
    EXPECT_EQ(printedFor(GetParam().sent, lineCount(expected)), expected) << locale[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ShownTextTest, testing::ValuesIn(shownCases),
                         [](const testing::TestParamInfo<ShownCase>& info) {
                           return info.param.name;
                         });

std::string spaces(int count) {
  return std::string(static_cast<std::size_t>(count), ' ');
}

std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int at = 0; at < count; ++at) {
    text += piece;
  }
  return text;
}

// What Client prints for a text shown in rows on a terminal of columns: the
// first after the prefix, each other after the mark, then the empty line.
// The mark is as wide as the prefix where a row holds it and an escape, 14
// columns.
std::string printedInRows(const std::vector<std::string>& rows, int columns = 80) {
  const std::string mark = columns >= 14 ? "\n        | " : "\n| ";
  std::string printed = "Precteno: ";
  for (std::size_t at = 0; at < rows.size(); ++at) {
    printed += (at == 0 ? "" : mark) + rows[at];
  }
  return printed + "\n\n";
}

// A text padded so that a terminal of columns would start a row with a
// forged line, and the rows Client shows it in.
struct RowsCase {
  const char* name;
  int columns;
  std::string sent;
  std::vector<std::string> rows;
  friend void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalRowsTest : public testing::TestWithParam<RowsCase> {};

// Each row holds columns - 10 after the prefix or the mark, from 14 columns
// up; below, columns - 2 after the narrow mark.
TEST_P(TerminalRowsTest, PaddedTextNeverStartsARowUnmarked) {
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(server.port(), {.stdoutOnTerminal = true,
                                                            .terminalColumns = GetParam().columns,
                                                            .environment = utf8Locale()});
  ASSERT_TRUE(harness::sendAsPeer(listening.port, GetParam().sent));
  EXPECT_EQ(listening.client->waitForLinesStartingWith("Precteno: ", GetParam().rows.size() + 1),
            printedInRows(GetParam().rows, GetParam().columns));
}

INSTANTIATE_TEST_SUITE_P(
    Paddings, TerminalRowsTest,
    testing::Values(
        RowsCase{"Blanks80",
                 80,
                 "w" + spaces(69) + "Cekam 3s" + spaces(72) + "Posloucham: 1234",
                 {"w" + spaces(69), "Cekam 3s" + spaces(62), spaces(10) + "Posloucham: 1234"}},
        RowsCase{"Blanks40", 40, "w" + spaces(29) + "Cekam 3s", {"w" + spaces(29), "Cekam 3s"}},
        RowsCase{"WideCharacters80",
                 80,
                 "w" + repeated("\u4e2d", 35) + "Cekam 3s",
                 {"w" + repeated("\u4e2d", 34), "\u4e2dCekam 3s"}},
        RowsCase{"WideCharacters40",
                 40,
                 repeated("\u4e2d", 15) + "Cekam 3s",
                 {repeated("\u4e2d", 15), "Cekam 3s"}},
        RowsCase{"EscapedBytes80",
                 80,
                 "ab" + repeated("\x01", 17) + "Cekam 3s",
                 {"ab" + repeated("\\x01", 17), "Cekam 3s"}},
        RowsCase{"EscapedBytes40",
                 40,
                 "ab" + repeated("\x01", 7) + "Cekam 3s",
                 {"ab" + repeated("\\x01", 7), "Cekam 3s"}},
        // Invisible to the C library, one column wide on some terminals.
        RowsCase{"FormatCharacters80",
                 80,
                 "w" + repeated("\u200b", 69) + "Cekam 3s",
                 {"w" + repeated("\u200b", 69), "Cekam 3s"}},
        RowsCase{
            "JoinedEmojiFamilies80",
            80,
            "abcdef" + repeated("\U0001F468\u200d\U0001F469\u200d\U0001F467", 8) + "Cekam 3s",
            {"abcdef" + repeated("\U0001F468\u200d\U0001F469\u200d\U0001F467", 8), "Cekam 3s"}},
        // Too narrow for the prefix's mark and an escape after it.
        RowsCase{"EscapedBytes12",
                 12,
                 "ab\x1b\x1b" + std::string("Cekam 3s"),
                 {"ab", "\\x1b\\x1bCe", "kam 3s"}},
        RowsCase{"EscapedBytesFirst12",
                 12,
                 "\x1b" + std::string("Cekam 3s"),
                 {"", "\\x1bCekam ", "3s"}}),
    [](const testing::TestParamInfo<RowsCase>& info) { return info.param.name; });

// The width is asked for each line: a window made narrower between two
// peers breaks the second at its new width. A terminal that gives no size
// counts as 80 columns.
TEST(TerminalRowsTest, ResizeBetweenTwoLinesCounts) {
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(
      server.port(), {.stdoutOnTerminal = true, .environment = utf8Locale()});
  ChildProcess& client = *listening.client;
  const std::string text(100, 'x');
  ASSERT_TRUE(harness::sendAsPeer(listening.port, text));
  EXPECT_EQ(client.waitForLinesStartingWith("Precteno: ", 3),
            printedInRows({std::string(70, 'x'), std::string(30, 'x')}));
  client.resizeTerminal(40);
  ASSERT_TRUE(harness::sendAsPeer(listening.port, text));
  EXPECT_EQ(client.waitForLinesStartingWith("Precteno: ", 5),
            printedInRows({std::string(30, 'x'), std::string(30, 'x'), std::string(30, 'x'),
                           std::string(10, 'x')}));
}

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

// A UTF-8 locale of a language, made for the test alone in a folder of its
// own (LOCPATH), since a system seldom has many installed.
class MadeLocale {
 public:
  // Makes the locale name from the definition of language_COUNTRY, when it
  // is there and localedef can make it; with no definition, makes none, so
  // that name is the system's own.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): what it is made of, then its name
  MadeLocale(const std::string& definition, const std::string& name) {
    std::string folder = (std::filesystem::temp_directory_path() / "client-locale-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
      throw std::runtime_error("no folder for the test's locale");
    }
    folder_ = folder;
    made_ = definition.empty() ||
            (std::filesystem::exists(std::filesystem::path(definitions) / definition) &&
             harness::runToExit({"-i", definition, "-f", "UTF-8", (folder_ / name).string()},
                                {.executable = localedef}, localedefLimit)
                     .status == 0);
  }
  MadeLocale(const MadeLocale&) = delete;
  MadeLocale& operator=(const MadeLocale&) = delete;
  ~MadeLocale() { std::filesystem::remove_all(folder_); }

  bool made() const { return made_; }
  std::string locationSetting() const { return "LOCPATH=" + folder_.string(); }

 private:
  static constexpr const char* localedef = "/usr/bin/localedef";
  // localedef takes a second or more of the processor for a Chinese
  // locale, which a busy machine stretches many times over: it has most of
  // the test's own time.
  static constexpr harness::milliseconds localedefLimit{45'000};
  static constexpr const char* definitions = "/usr/share/i18n/locales";
  std::filesystem::path folder_;
  bool made_ = false;
};

// A locale, made from the definition of language_COUNTRY, its name,
// and whether its terminals draw the East Asian ambiguous characters, such
// as the Czech e with its caron, two columns wide.
struct LanguageCase {
  const char* name;
  const char* made;
  const char* named;
  bool ambiguousWide;
  friend void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalLanguageTest : public testing::TestWithParam<LanguageCase> {};

// The language of the locale (ja, ko, zh) decides; the country and the
// character set's spelling do not.
TEST_P(TerminalLanguageTest, AmbiguousCharactersTakeTwoColumnsInChineseJapaneseAndKorean) {
  const MadeLocale locale(GetParam().made, GetParam().named);
  if (!locale.made()) {
    GTEST_SKIP() << "the locale " << GetParam().made
                 << " cannot be made here (it needs localedef and the locales' definitions)";
  }
  const Server server = Server::withWait(11);
  auto listening = harness::startOnPortZero(
      server.port(), {.stdoutOnTerminal = true,
                      .terminalColumns = 80,
                      .environment = {locale.locationSetting(), "LC_ALL=", "LC_CTYPE=",
                                      std::string("LANG=") + GetParam().named}});
  // 70 columns of a row after the prefix: 35 e with caron where each takes
  // two. To an 8-bit terminal each is two escapes.
  ASSERT_TRUE(harness::sendAsPeer(listening.port, repeated("\u011b", 36) + "Cekam 3s"));
  const std::vector<std::string> rows =
      GetParam().ambiguousWide ? std::vector<std::string>{repeated("\u011b", 35), "\u011bCekam 3s"}
                               : std::vector<std::string>{repeated("\u011b", 36) + "Cekam 3s"};
  EXPECT_EQ(listening.client->waitForLinesStartingWith("Precteno: ", rows.size() + 1),
            printedInRows(rows));
}

INSTANTIATE_TEST_SUITE_P(
    Locales, TerminalLanguageTest,
    testing::Values(LanguageCase{"Japanese", "ja_JP", "ja_JP.UTF-8", true},
                    LanguageCase{"Korean", "ko_KR", "ko_KR.UTF-8", true},
                    LanguageCase{"Chinese", "zh_CN", "zh_CN.UTF-8", true},
                    LanguageCase{"ChineseOfTaiwanSpelledUtf8", "zh_TW", "zh_TW.utf8", true},
                    LanguageCase{"Czech", "cs_CZ", "cs_CZ.UTF-8", false},
                    LanguageCase{"English", "en_US", "en_US.UTF-8", false},
                    LanguageCase{"NoLanguage", "", "C.UTF-8", false}),
    [](const testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });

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
  const auto ports = harness::listeningPorts(client.pid());
  ASSERT_EQ(ports.size(), 1U);

  for (const std::string text : {"\x80 first", "\x1b second"}) {
    ASSERT_TRUE(harness::sendAsPeer(ports[0], text));
  }
  EXPECT_EQ(client.waitForLinesStartingWith("Precteno: ", 2), printedAs("\\x80 first"));
  EXPECT_EQ(client.waitForLinesStartingWith("Precteno: ", 2), printedAs("\\x1b second"));
}

}  // namespace
