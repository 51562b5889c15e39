// SPDX-License-Identifier: MIT
// Fuzz target: the peer's reading of a client message.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message.h"
#include "peer_message.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes seen as characters
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ClientMessageReading reading = readClientMessage(bytes);
  if (!reading.wellFormed) {
    require(!reading.problem.empty());
    return 0;
  }
  // A well-formed message is exactly port digits, "#" and the fill run.
  require(reading.length == size && size > fillLength);
  const std::size_t separator = size - fillLength - 1;
  require(bytes[separator] == '#');
  require(bytes.find('#') == separator);
  require(bytes.substr(separator + 1).find_first_not_of(static_cast<char>(reading.fill)) ==
          std::string_view::npos);
  long long port = 0;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is the second pointer
  const auto [end, status] = std::from_chars(bytes.data(), bytes.data() + separator, port);
  require(status == std::errc() && end == bytes.data() + separator && port == reading.port);
  const std::string shown = describeFill(reading.fill);
  require(shown.size() == 3 || shown.size() == 4);
  return 0;
}
