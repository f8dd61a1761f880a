// The event log's copy in systemd's journal: one entry with the entry's priority, its source as
// the identifier and its event id as the field KESTRIN_EVENT_ID, so that `journalctl -p warning`
// and `journalctl KESTRIN_EVENT_ID=...` find it.
//
// JournalFields(priority, source, event_id, text): the entry's fields, each "NAME=value":
//   PRIORITY, SYSLOG_FACILITY (the daemon facility), SYSLOG_IDENTIFIER, KESTRIN_EVENT_ID and
//   MESSAGE, the text as it is (line ends and all).
// SendToJournal(priority, source, event_id, text): sends those fields with libsystemd's
//   sd_journal_sendv to the journal's socket; true when the journal took it, false when there is
//   no journal or it refused (the caller then uses syslog). Never raises. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform {

std::vector<std::string> JournalFields(int priority, std::string_view source, uint32_t event_id,
                                       std::string_view text);
bool SendToJournal(int priority, std::string_view source, uint32_t event_id,
                   std::string_view text) noexcept;

}  // namespace kestrin::platform
