// ExtractAddress: the first four input bytes are the index, the rest the text. A result is
// empty or a piece of the text holding an at sign, without separators inside.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/net/ip_misc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::int32_t n;
  std::memcpy(&n, data, 4);
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::string address = kestrin::ExtractAddress(text, n);
  if (address.empty()) return 0;
  if (address.find('@') == std::string::npos) std::abort();
  if (text.find(address) == std::string::npos) std::abort();
  if (address.find_first_of(" ,;") != std::string::npos) std::abort();
  return 0;
}
