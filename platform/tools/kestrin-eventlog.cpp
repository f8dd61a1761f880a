// kestrin-eventlog: lists the event log of a Kestrin installation, oldest entry first.
//
//   kestrin-eventlog [--source NAME] [--type TYPE] [--id ID] [--since TIME]
//
// TYPE is error, warning, information (any case) or a number; ID is decimal or hex with 0x;
// TIME is local time "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS". Each entry is one
// line: time, type, source, event id in hex, category, text; further lines of a text follow,
// indented; a control byte of a text shows as "\x" and its two hex digits. The log is the one
// under KESTRIN_ROOT. Exit code 0 on success, 1 when the log cannot be read, 2 for a wrong command
// line (with a message on standard error).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/control_text.h"
#include "platform/eventlog/eventlog.h"

namespace el = kestrin::platform;

namespace {

constexpr const char* kUsage =
    "Usage: kestrin-eventlog [--source NAME] [--type TYPE] [--id ID] [--since TIME]\n"
    "Lists the entries of the Kestrin event log, oldest first.\n"
    "\n"
    "  --source NAME   only entries of this source (any case)\n"
    "  --type TYPE     only entries of this type: error, warning, information or a number\n"
    "  --id ID         only entries with this event id, decimal or hex (0x40020001)\n"
    "  --since TIME    only entries written at or after this local time:\n"
    "                  YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS\n"
    "  --help          shows this text\n"
    "\n"
    "The log is $KESTRIN_ROOT/eventlog.db. Each line shows time, type, source, event id,\n"
    "category and text; a control character of a text shows as \\x and two hex digits\n"
    "(ESC as \\x1b).\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string TypeName(uint16_t type) {
  switch (type) {
    case el::EVENTLOG_ERROR_TYPE:
      return "Error";
    case el::EVENTLOG_WARNING_TYPE:
      return "Warning";
    case el::EVENTLOG_INFORMATION_TYPE:
      return "Information";
    default:
      return std::to_string(type);
  }
}

uint64_t ParseNumber(const std::string& text, uint64_t max, const char* what) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max)
    throw UsageError(std::string("not a valid ") + what + ": " + text);
  return value;
}

uint16_t ParseType(const std::string& text) {
  if (EqualsNoCase(text, "error")) return el::EVENTLOG_ERROR_TYPE;
  if (EqualsNoCase(text, "warning")) return el::EVENTLOG_WARNING_TYPE;
  if (EqualsNoCase(text, "information")) return el::EVENTLOG_INFORMATION_TYPE;
  return static_cast<uint16_t>(ParseNumber(text, UINT16_MAX, "event type"));
}

el::EventTime ParseSince(const std::string& text) {
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (!end || *end != '\0') continue;
    tm.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&tm);
    if (seconds == -1) break;
    return el::EventTime(std::chrono::seconds(seconds));
  }
  throw UsageError("not a valid time (YYYY-MM-DD[ HH:MM[:SS]]): " + text);
}

std::string FormatTime(el::EventTime time) {
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::tm tm{};
  char text[32] = "?";
  if (localtime_r(&seconds, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

void Print(const el::EventRecord& entry) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(entry.event_id));
  std::cout << FormatTime(entry.time) << "  " << TypeName(entry.type) << "  "
            << el::EscapeControls(entry.source) << "  " << id << "  " << entry.category << "  ";
  // Entries written before their control bytes were escaped are escaped here.
  const std::string shown = el::EscapeControls(entry.text);
  std::string_view text = shown;
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    std::cout << text.substr(0, end) << "\n    ";
    text.remove_prefix(end + 1);
  }
  std::cout << text << '\n';
}

el::EventFilter ParseArguments(int argc, char** argv, bool& help) {
  el::EventFilter filter;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      help = true;
      return filter;
    }
    if (i + 1 >= argc) throw UsageError("unknown option or missing value: " + option);
    const std::string value = argv[++i];
    if (option == "--source")
      filter.source = value;
    else if (option == "--type")
      filter.type = ParseType(value);
    else if (option == "--id")
      filter.event_id = static_cast<uint32_t>(ParseNumber(value, UINT32_MAX, "event id"));
    else if (option == "--since")
      filter.since = ParseSince(value);
    else
      throw UsageError("unknown option: " + option);
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  el::EventFilter filter;
  bool help = false;
  try {
    filter = ParseArguments(argc, argv, help);
  } catch (const UsageError& e) {
    std::cerr << "kestrin-eventlog: " << e.what() << "\nTry kestrin-eventlog --help.\n";
    return 2;
  }
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  try {
    for (const el::EventRecord& entry : el::ReadEvents(filter)) Print(entry);
  } catch (const std::exception& e) {
    std::cerr << "kestrin-eventlog: cannot read the event log: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
