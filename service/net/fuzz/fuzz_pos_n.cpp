// PosN against a plain count of every start position: input is the index (4 bytes), the
// pattern's length (1 byte), the pattern, then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/net/ip_misc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::int32_t n;
  std::memcpy(&n, data, 4);
  const std::size_t pattern_length = std::min<std::size_t>(data[4], size - 5);
  const std::string pattern(reinterpret_cast<const char*>(data + 5), pattern_length);
  const std::string text(reinterpret_cast<const char*>(data + 5 + pattern_length),
                         size - 5 - pattern_length);
  std::vector<std::int64_t> starts;
  if (!pattern.empty())
    for (std::size_t at = 0; at + pattern.size() <= text.size(); ++at)
      if (text.compare(at, pattern.size(), pattern) == 0) starts.push_back(at + 1);
  const std::int64_t count = static_cast<std::int64_t>(starts.size());
  std::int64_t expected;
  if (n == 0)
    expected = 0;
  else if (n > 0)
    expected = n <= count ? starts[n - 1] : static_cast<std::int64_t>(text.size()) + (n - count);
  else
    expected = -static_cast<std::int64_t>(n) <= count ? starts[count + n] : 0;
  if (expected > INT32_MAX) expected = INT32_MAX;
  if (kestrin::PosN(pattern, text, n) != expected) std::abort();
  return 0;
}
