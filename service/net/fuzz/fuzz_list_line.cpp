// The LIST line parser: whatever it accepts must print back to the same two numbers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/net/pop3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  kestrin::t_reply entry;
  entry.Number = -7;
  if (!kestrin::ParseListLine(line, entry)) {
    if (entry.Number != -7) std::abort();  // a refused line leaves the entry untouched
    return 0;
  }
  kestrin::t_reply again;
  if (!kestrin::ParseListLine(std::to_string(entry.Number) + " " + std::to_string(entry.Size),
                              again) ||
      again.Number != entry.Number || again.Size != entry.Size)
    std::abort();
  return 0;
}
