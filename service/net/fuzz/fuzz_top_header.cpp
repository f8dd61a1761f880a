// The TOP header scan over the lines of the input: From and Subject are the tails of the last
// matching lines (names in any letter case), at most kMaxSummaryField bytes of them, FromCut
// telling whether the last From was longer, and the summary is built from them.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "service/net/pop3.h"

namespace {

bool NamedAs(const std::string& line, const std::string& name) {
  if (line.size() < name.size()) return false;
  for (std::size_t n = 0; n < name.size(); ++n)
    if (std::tolower(static_cast<unsigned char>(line[n])) !=
        std::tolower(static_cast<unsigned char>(name[n])))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  kestrin::t_reply entry;
  std::string from;
  std::string subject;
  bool from_cut = false;
  constexpr std::size_t kKept = kestrin::kMaxSummaryField;
  for (std::string line; std::getline(text, line);) {
    kestrin::ScanHeaderLine(line, entry);
    if (NamedAs(line, "From:")) {
      from = line.size() > 6 ? line.substr(6, kKept) : "";
      from_cut = line.size() > 6 + kKept;
    } else if (NamedAs(line, "Subject:")) {
      subject = line.size() > 9 ? line.substr(9, kKept) : "";
    }
  }
  if (entry.From != from || entry.Subject != subject || entry.FromCut != from_cut) std::abort();
  const std::string summary = kestrin::SummaryLine(entry);
  if (summary != (subject.empty() ? from : from + '\a' + subject)) std::abort();
  return 0;
}
