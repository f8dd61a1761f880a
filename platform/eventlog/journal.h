// The event log's copy in systemd's journal: one entry in the journal's native protocol, with
// the entry's priority, its source as the identifier and its event id as the field
// KESTRIN_EVENT_ID, so that `journalctl -p warning` and `journalctl KESTRIN_EVENT_ID=...` find it.
//
// SendToJournal(priority, source, event_id, text): sends the entry as one datagram to the
//   journal's socket in systemd's runtime folder (see platform/systemd.h); true when the journal
//   took it, false when there is no journal or it refused (the caller then uses syslog).
//   Never raises, never blocks. Any thread.
// JournalEntry(...): the datagram's bytes, for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::platform {

std::string JournalEntry(int priority, std::string_view source, uint32_t event_id,
                         std::string_view text);
bool SendToJournal(int priority, std::string_view source, uint32_t event_id,
                   std::string_view text) noexcept;

}  // namespace kestrin::platform
