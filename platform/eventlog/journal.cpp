#include "platform/eventlog/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>

// The entry carries only its own fields, not the place in this file that sent it.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace kestrin::platform {

namespace {

// Where journald listens, and libsystemd sends. libsystemd says nothing of an entry it could not
// send for want of a journal, so the socket's presence tells whether there is one.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

bool JournalListens() {
  struct stat st {};
  return stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::vector<std::string> JournalFields(int priority, std::string_view source, uint32_t event_id,
                                       std::string_view text) {
  return {"PRIORITY=" + std::to_string(priority),
          "SYSLOG_FACILITY=" + std::to_string(LOG_DAEMON >> 3),
          "SYSLOG_IDENTIFIER=" + std::string(source),
          "KESTRIN_EVENT_ID=" + std::to_string(event_id), "MESSAGE=" + std::string(text)};
}

bool SendToJournal(int priority, std::string_view source, uint32_t event_id,
                   std::string_view text) noexcept {
  try {
    if (!JournalListens()) return false;
    std::vector<std::string> fields = JournalFields(priority, source, event_id, text);
    std::vector<iovec> parts;
    for (std::string& field : fields) parts.push_back({field.data(), field.size()});
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrin::platform
