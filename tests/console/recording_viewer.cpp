// A help viewer for tests: its HtmlHelpA only records the address and command it was given, so a
// test can see exactly what the program asked the viewer for.
#include <cstdint>
#include <string>

namespace {
std::string recorded;
int calls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) void* HtmlHelpA(void*, const char* address,
                                                                  uint32_t command, uintptr_t) {
  ++calls;
  recorded = std::to_string(command) + " " + (address ? address : "");
  return nullptr;
}

// "<command> <address>" of the last call, and how many calls there were.
extern "C" __attribute__((visibility("default"))) const char* RecordedHelpRequest() {
  return recorded.c_str();
}
extern "C" __attribute__((visibility("default"))) int RecordedHelpCalls() { return calls; }
