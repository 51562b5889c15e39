// SPDX-License-Identifier: MIT
// What the listener makes of the bytes one read returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// How the received text reaches standard output: as it was sent, for a pipe
// or a file that scripts read, or for a terminal escaped (escapeForTerminal)
// with each line after the first marked as the peer's: escaped for a UTF-8
// terminal, or escapedFor8Bit for one of any other character set.
enum class TextForm : std::uint8_t { asSent, escaped, escapedFor8Bit };

// The character set a terminal shows bytes in: UTF-8, or one of the 8-bit
// sets (ASCII, Latin-1, Latin-2, ...), in which every byte from 0x80 to 0x9F
// is a C1 control.
enum class CharacterSet : std::uint8_t { utf8, eightBit };

// How many columns a terminal's rows hold when the terminal cannot say.
inline constexpr int defaultTerminalColumns = 80;

// The received text: the bytes up to the first zero byte, or all of them
// when none is zero.
std::string_view receivedText(std::string_view bytesRead);

// text with every byte that could drive a terminal of set shown as a visible
// \xhh escape in its place, one escape per byte: C0 controls but tab and
// line feed, a CR not directly followed by a line feed, DEL, C1 controls,
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) and bytes that are not part of valid UTF-8; for eightBit
// also every character whose UTF-8 form holds a byte from 0x80 to 0x9F, byte
// by byte. Everything else, a backslash too, is kept as it is.
std::string escapeForTerminal(std::string_view text, CharacterSet set);

// How many columns a terminal of set gives the character (one or a few bytes)
// that sequence holds, once it stands at column: a tab reaches the next
// multiple of 8, a wide character takes 2, a combining or zero-width one
// none, all as wcwidth says under the calling thread's locale for utf8; a
// character wcwidth does not know counts as 2, the most any takes. To an
// 8-bit terminal every byte is a character of one column.
int columnsOf(std::string_view sequence, CharacterSet set, int column);

// The console line for one read, in the parts it is written in: the prefix
// "Precteno: ", the received text in its form, and the line end of the empty
// line that follows it (the console adds the other).
struct ReceivedLineParts {
  std::string_view prefix;
  std::string_view text;
  std::string_view ending;
};

// The parts of the console line for one read, the text in form. asSent
// passes the received text itself, a view into bytesRead, and ignores
// columns. In the escaped forms, for a terminal whose rows hold columns, the
// text is built in shown, whatever it held before, and viewed there: escaped,
// broken into rows, counting each character as it is shown (columnsOf, an
// escape by its length), and each row after the first starting with a mark,
// blanks and "| ", as does each line after a line feed of the text, so that
// no row of it passes for one of Client's; a final line feed (or CR LF) ends
// the text and starts no row. The parts hold while bytesRead and shown do.
ReceivedLineParts receivedLineParts(std::string_view bytesRead, TextForm form, int columns,
                                    std::string& shown);

// The console line for one read as one string: its parts joined.
std::string receivedLine(std::string_view bytesRead, TextForm form,
                         int columns = defaultTerminalColumns);
