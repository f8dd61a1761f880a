#include "platform/control_text.h"

#include <algorithm>

namespace kestrin::platform {

bool IsControlByte(unsigned char byte) {
  if (byte == '\t' || byte == '\n') return false;
  return byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f);
}

std::string EscapeControls(std::string_view text) {
  const auto control = [](char c) { return IsControlByte(static_cast<unsigned char>(c)); };
  if (std::none_of(text.begin(), text.end(), control)) return std::string(text);
  constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size() + 16);
  for (const char c : text) {
    if (!control(c)) {
      shown += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    shown += "\\x";
    shown += kDigits[byte >> 4];
    shown += kDigits[byte & 0x0f];
  }
  return shown;
}

}  // namespace kestrin::platform
