// What the listener makes of the bytes one read returned.
#pragma once

#include <string>
#include <string_view>

// How the received text reaches standard output: as it was sent, for a pipe
// or a file that scripts read, or escaped for a terminal (escapeForTerminal).
enum class TextForm { asSent, escaped };

// The received text: the bytes up to the first zero byte, or all of them
// when none is zero.
std::string_view receivedText(std::string_view bytesRead);

// text with every byte that could drive a terminal shown as a visible \xhh
// escape in its place, one escape per byte: C0 controls but tab and line
// feed, a CR not directly followed by a line feed, DEL, C1 controls and bytes
// that are not part of valid UTF-8. Everything else, a backslash too, is
// kept as it is.
std::string escapeForTerminal(std::string_view text);

// The console line for one read: "Precteno: " and the received text in form,
// with the line end of the empty line that follows it (the console adds the
// other).
std::string receivedLine(std::string_view bytesRead, TextForm form);
