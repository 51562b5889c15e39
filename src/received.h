// SPDX-License-Identifier: MIT
// What the listener makes of the bytes one read returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The character set of what standard output shows, which decides how a
// peer's text reaches it. none is no terminal but a pipe or a file, which
// scripts read: it gets the text as it was sent. A terminal gets it escaped
// and in marked rows: to a utf8 or an eastAsianUtf8 terminal bytes are
// UTF-8, and an eastAsianUtf8 one (of a Chinese, Japanese or Korean locale)
// draws the East Asian ambiguous characters two columns wide; to an
// eightBit terminal (ASCII, Latin-1, Latin-2, ...) every byte is a character
// of one column, and each byte from 0x80 to 0x9F is a C1 control.
enum class CharacterSet : std::uint8_t { none, utf8, eastAsianUtf8, eightBit };

// How many columns a terminal's rows hold when the terminal cannot say.
inline constexpr int defaultTerminalColumns = 80;

// The console line for one read, in the parts it is written in: the prefix
// "Precteno: ", the received text in its form, and the line end of the empty
// line that follows it (the console adds the other).
struct ReceivedLineParts {
  std::string_view prefix;
  std::string_view text;
  std::string_view ending;
};

// The parts of the console line for one read, for standard output of set.
// The received text is the bytes read up to the first zero byte, or all of
// them when none is zero.
//
// For none the text part is the received text itself, a view into
// bytesRead, and columns is not looked at.
//
// For a terminal whose rows hold columns, the text is built in shown,
// whatever it held before, and viewed there. Every byte that could drive the
// terminal is shown as a visible \xhh escape in its place, one escape per
// byte: C0 controls but tab and line feed, a CR not directly followed by a
// line feed, DEL, C1 controls, the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and bytes that are not part
// of valid UTF-8; for eightBit also every character whose UTF-8 form holds
// a byte from 0x80 to 0x9F, byte by byte. Everything else, a backslash too,
// is kept as it is. The text is broken into rows, counting each character as
// the terminal draws it at its column, an escape as 4 columns: a tab reaches
// the next multiple of 8; an East Asian wide character takes 2, as does an
// ambiguous one for eastAsianUtf8; a combining character none, as the C
// library says under the calling thread's locale; a format character (such
// as U+200B or U+200D) at least 1; one the locale does not know 2. Each row
// after the first starts with a mark, as does each line after a line feed of
// the text, so that no row of it passes for one of Client's: "        | "
// where the terminal's rows hold that and an escape, "| " where they are
// narrower. A row holds at least one character, however narrow the
// terminal. A final line feed (or CR LF) ends the text and starts no row.
//
// The parts hold while bytesRead and shown do.
ReceivedLineParts receivedLineParts(std::string_view bytesRead, CharacterSet set, int columns,
                                    std::string& shown);
