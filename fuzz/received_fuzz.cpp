// Fuzz target: what the listener makes of the bytes one read returned.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Client.h"
#include "received.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One read never returns more than the receive buffer holds.
  if (size > static_cast<std::size_t>(bufferSize)) {
    return 0;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes seen as characters
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string line = receivedLine(bytes, TextForm::asSent);

  // "Precteno: ", the text, the line end of the empty line; nothing else.
  require(line.starts_with("Precteno: ") && line.ends_with('\n'));
  std::string_view text(line);
  text.remove_prefix(10);
  text.remove_suffix(1);
  require(text == receivedText(bytes));
  // The text is what was read, up to and without its first zero byte.
  require(bytes.starts_with(text));
  require(text.find('\0') == std::string_view::npos);
  require(text.size() == bytes.size() || bytes[text.size()] == '\0');
  return 0;
}
