// What the listener makes of the bytes one read returned.
#pragma once

#include <string>
#include <string_view>

// The received text: the bytes up to the first zero byte, or all of them
// when none is zero.
std::string_view receivedText(std::string_view bytesRead);

// The console line for one read: "Precteno: " and the received text, with the
// line end of the empty line that follows it (the console adds the other).
std::string receivedLine(std::string_view bytesRead);
