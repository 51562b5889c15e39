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

// The received text: the bytes up to the first zero byte, or all of them
// when none is zero.
std::string_view receivedText(std::string_view bytesRead);

// text with every byte that could drive a terminal of set shown as a visible
// \xhh escape in its place, one escape per byte: C0 controls but tab and
// line feed, a CR not directly followed by a line feed, DEL, C1 controls and
// bytes that are not part of valid UTF-8; for eightBit also every character
// whose UTF-8 form holds a byte from 0x80 to 0x9F, byte by byte. Everything
// else, a backslash too, is kept as it is.
std::string escapeForTerminal(std::string_view text, CharacterSet set);

// The console line for one read: "Precteno: " and the received text in form,
// with the line end of the empty line that follows it (the console adds the
// other). In the escaped forms each line feed of the text is followed by a
// mark, blanks and "| ", so that no line of it passes for one of Client's.
std::string receivedLine(std::string_view bytesRead, TextForm form);
