// SPDX-License-Identifier: MIT
// The client message: the only thing Client ever sends to the server.
//   <clientPort in decimal> "#" <fillLength copies of the fill byte>
// No length prefix, no terminating zero, no line end.
#pragma once

#include <cstddef>
#include <span>

// Length of the run of fill bytes after the "#".
inline constexpr std::size_t fillLength = 16000;

// Longest port field: an int in decimal with its sign, "-2147483648".
inline constexpr std::size_t maxPortFieldLength = 11;

// Longest client message.
inline constexpr std::size_t maxClientMessageLength = maxPortFieldLength + 1 + fillLength;

// The fill byte for generator value r: one of 96 values, 33 through 128.
constexpr unsigned char fillCharacterFor(int r) {
  return static_cast<unsigned char>(r % 96 + 33);
}

// Seeds the process generator with serverPort and turns its first value into
// the fill byte, so that every message to one server port carries the same.
unsigned char drawFillCharacter(int serverPort);

// Writes the client message and a terminating zero at the start of buffer,
// which must hold at least maxClientMessageLength + 1 bytes. Returns the
// message's length, the zero not counted.
std::size_t buildClientMessage(int clientPort, unsigned char fill, std::span<char> buffer);
