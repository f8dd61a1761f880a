#include "platform/eventlog/eventlog.h"

#include <sys/stat.h>
#include <syslog.h>

#include <string>

#include "platform/control_text.h"
#include "platform/eventlog/journal.h"
#include "platform/paths.h"

namespace kestrin::platform {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events(
  record INTEGER PRIMARY KEY AUTOINCREMENT,
  time_us INTEGER NOT NULL,
  source TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  category INTEGER NOT NULL,
  event_id INTEGER NOT NULL,
  text BLOB NOT NULL
))sql";

SqliteDb OpenLog() {
  SqliteDb db(EventLogFile());
  db.Exec(kSchema);
  return db;
}

int SyslogPriority(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

}  // namespace

std::string EventLogFile() { return KestrinRoot() + "/eventlog.db"; }

EventSource::EventSource(std::string source, SqliteDb db)
    : source_(std::move(source)), db_(std::move(db)) {}

std::unique_ptr<EventSource> RegisterEventSource(std::string_view source) noexcept {
  try {
    EnsurePrivateDirectory(KestrinRoot());
    return std::unique_ptr<EventSource>(new EventSource(std::string(source), OpenLog()));
  } catch (...) {
    return nullptr;
  }
}

bool EventSource::Report(uint16_t type, uint16_t category, uint32_t event_id,
                         std::string_view raw_text) noexcept {
  std::string text;
  try {
    // Entries quote servers: their control bytes are kept as visible escapes, never as bytes a
    // terminal or viewer would act on.
    text = EscapeControls(raw_text);
  } catch (...) {
    return false;
  }
  // The journal or else syslog takes the entry whatever happens to the store; syslog drops it
  // itself when no daemon runs.
  if (!SendToJournal(SyslogPriority(type), source_, event_id, text))
    syslog(LOG_DAEMON | SyslogPriority(type), "%s: %.*s", source_.c_str(),
           static_cast<int>(text.size()), text.data());
  try {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
    SqliteStmt insert(db_,
                      "INSERT INTO events(time_us, source, type, category, event_id, text) "
                      "VALUES(?, ?, ?, ?, ?, ?)");
    insert.BindInt(1, now.time_since_epoch().count())
        .BindText(2, source_)
        .BindInt(3, type)
        .BindInt(4, category)
        .BindInt(5, event_id)
        .BindBlob(6, text)
        .Done();
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<EventRecord> ReadEvents(const EventFilter& filter) {
  struct stat st {};
  if (stat(EventLogFile().c_str(), &st) != 0) return {};
  SqliteDb db = OpenLog();
  // Unset conditions are bound as NULL and pass every row.
  SqliteStmt select(db,
                    "SELECT record, time_us, source, type, category, event_id, text FROM events "
                    "WHERE (?1 IS NULL OR source = ?1) AND (?2 IS NULL OR type = ?2) "
                    "AND (?3 IS NULL OR event_id = ?3) AND (?4 IS NULL OR time_us >= ?4) "
                    "ORDER BY record");
  if (filter.source) select.BindText(1, *filter.source);
  if (filter.type) select.BindInt(2, *filter.type);
  if (filter.event_id) select.BindInt(3, *filter.event_id);
  if (filter.since) select.BindInt(4, filter.since->time_since_epoch().count());
  StmtScope scope(select);
  std::vector<EventRecord> records;
  while (select.Step()) {
    EventRecord r;
    r.record = select.Int(0);
    r.time = EventTime(std::chrono::microseconds(select.Int(1)));
    r.source = select.Text(2);
    r.type = static_cast<uint16_t>(select.Int(3));
    r.category = static_cast<uint16_t>(select.Int(4));
    r.event_id = static_cast<uint32_t>(select.Int(5));
    r.text = select.Blob(6);
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace kestrin::platform
