// SPDX-License-Identifier: MIT
// What peer makes of the bytes a sender gave it: a client message, or the
// reason it is not one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct ClientMessageReading {
  bool wellFormed = false;
  // Why the bytes are not a client message, when they are not.
  std::string problem;
  // The announced port (as written, so it may lie outside 1 to 65535).
  long long port = 0;
  unsigned char fill = 0;
  std::size_t length = 0;
};

// Reads bytes as a client message: a decimal port (an optional minus sign and
// 1 to 10 digits), "#", then 16000 copies of one byte, and nothing else.
ClientMessageReading readClientMessage(std::string_view bytes);

// The fill byte as a reader wants it: 'd' when printable, else 0x80.
std::string describeFill(unsigned char fill);
