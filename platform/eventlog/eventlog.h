// The event log: entries kept in one SQLite file, $KESTRIN_ROOT/eventlog.db, each with its time,
// source name, event type, category, event id and one text; every entry is also passed to
// systemd's journal with its event id (see journal.h), or to syslog where there is no journal
// (error, warning or info priority by its type).
//
// RegisterEventSource(source): opens the log for writing under a source name; no registration of
//   the name is needed. Returns nullptr when the log cannot be opened (folder or file missing
//   rights, not a database, ...). Never raises.
// EventSource::Report(type, category, id, text): stores one entry; false when it was not stored.
//   Never raises. The text is kept byte for byte, but for its control bytes, which are stored and
//   passed to syslog as visible escapes (EscapeControls: ESC as "\x1b").
// Destroying the EventSource closes it (the DeregisterEventSource step).
// ReadEvents(filter): the stored entries that pass the filter, oldest first; an empty list when
//   the log file does not exist yet. Raises SqliteError when the file cannot be read.
//
// The log is bounded as system logs are: once its entries take more than its maximum size, the
// oldest of them go (an eighth of the log at a time), so the newest always survive. The maximum
// is the stored value "MaxSize" (REG_DWORD, bytes) of the key kEventLogKey in the registry
// store, read when a source is opened; kDefaultMaxSize without it, never less than kMinMaxSize.
// A log made before this bound keeps the size its file had, and grows no more.
//
// An EventSource belongs to one thread at a time; any number of sources in any number of threads
// and processes may write at once (each has its own connection; the file is in WAL mode with a
// busy timeout). The folder is created private (0700) and the file 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite_db.h"

namespace kestrin::platform {

// Event types, numbered as the platform the system was designed on numbers them.
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

using EventTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct EventRecord {
  int64_t record = 0;  // position in the log: later entries have larger numbers
  EventTime time;
  std::string source;
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t event_id = 0;
  std::string text;
};

// Every condition that is set must hold; the source name compares without regard to ASCII case.
struct EventFilter {
  std::optional<std::string> source = std::nullopt;
  std::optional<uint16_t> type = std::nullopt;
  std::optional<uint32_t> event_id = std::nullopt;
  std::optional<EventTime> since = std::nullopt;  // entries written at or after this time
};

// The path of the log file for the current KESTRIN_ROOT.
std::string EventLogFile();

// Where the log's maximum size is stored, as the system the programs were designed on keeps it.
inline constexpr const char* kEventLogKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr const char* kMaxSizeValue = "MaxSize";
// Room for months of a busy service's entries with Verbose on, and little beside a full disk.
inline constexpr int64_t kDefaultMaxSize = 64LL << 20;
// A smaller log would not hold one pass's entries of a busy mailbox.
inline constexpr int64_t kMinMaxSize = 64LL << 10;

// The maximum size of the log as stored (see above).
int64_t EventLogMaxSize();

class EventSource {
 public:
  bool Report(uint16_t type, uint16_t category, uint32_t event_id, std::string_view text) noexcept;
  const std::string& source() const { return source_; }

 private:
  friend std::unique_ptr<EventSource> RegisterEventSource(std::string_view source) noexcept;
  EventSource(std::string source, SqliteDb db, int64_t max_size);
  // Removes the oldest entries while the entries take more than max_size_.
  void KeepUnderMaxSize();

  std::string source_;
  SqliteDb db_;
  int64_t max_size_;
};

std::unique_ptr<EventSource> RegisterEventSource(std::string_view source) noexcept;

std::vector<EventRecord> ReadEvents(const EventFilter& filter = {});

}  // namespace kestrin::platform
