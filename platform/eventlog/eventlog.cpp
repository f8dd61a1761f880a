#include "platform/eventlog/eventlog.h"

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/control_text.h"
#include "platform/eventlog/journal.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"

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

int64_t Pragma(const SqliteDb& db, const char* sql) {
  SqliteStmt pragma(db, sql);
  StmtScope scope(pragma);
  return pragma.Step() ? pragma.Int(0) : 0;
}

SqliteDb OpenLog() {
  SqliteDb db(EventLogFile());
  // A new log gives the pages of removed entries back to the disk when asked. The setting can
  // change only while the file holds no table, and in WAL mode only through a VACUUM (of
  // nothing, here); a log made before keeps its file's size.
  if (sqlite3_db_readonly(db.get(), "main") == 0 && Pragma(db, "PRAGMA auto_vacuum") == 0 &&
      Pragma(db, "SELECT count(*) FROM sqlite_master") == 0) {
    db.Exec("PRAGMA auto_vacuum=INCREMENTAL");
    db.Exec("VACUUM");
  }
  db.Exec(kSchema);
  return db;
}

int SyslogPriority(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

}  // namespace

std::string EventLogFile() { return KestrinRoot() + "/eventlog.db"; }

int64_t EventLogMaxSize() {
  Registry registry;
  std::optional<int32_t> stored;
  if (registry.OpenKeyReadOnly(kEventLogKey)) stored = registry.ReadInteger(kMaxSizeValue);
  if (!stored) return kDefaultMaxSize;
  // A REG_DWORD of bytes: up to 4 GiB.
  return std::max<int64_t>(static_cast<uint32_t>(*stored), kMinMaxSize);
}

EventSource::EventSource(std::string source, SqliteDb db, int64_t max_size)
    : source_(std::move(source)), db_(std::move(db)), max_size_(max_size) {}

std::unique_ptr<EventSource> RegisterEventSource(std::string_view source) noexcept {
  try {
    EnsurePrivateDirectory(KestrinRoot());
    return std::unique_ptr<EventSource>(
        new EventSource(std::string(source), OpenLog(), EventLogMaxSize()));
  } catch (...) {
    return nullptr;
  }
}

void EventSource::KeepUnderMaxSize() {
  const int64_t page = Pragma(db_, "PRAGMA page_size");
  const auto used = [&] {
    return (Pragma(db_, "PRAGMA page_count") - Pragma(db_, "PRAGMA freelist_count")) * page;
  };
  if (used() <= max_size_) return;
  // An eighth at a time: the log is trimmed seldom, and never to nothing.
  SqliteStmt trim(db_,
                  "DELETE FROM events WHERE record < (SELECT record FROM events ORDER BY record "
                  "LIMIT 1 OFFSET (SELECT max(count(*) / 8, 1) FROM events))");
  while (used() > max_size_ && Pragma(db_, "SELECT count(*) > 1 FROM events")) trim.Done();
  // The file shrinks to what the entries take when it is larger than the bound (the bound was
  // lowered); otherwise the freed pages take the next entries. The file is cut when the log is
  // copied into it, which is done now rather than at the next checkpoint.
  if (Pragma(db_, "PRAGMA page_count") * page > max_size_) {
    db_.Exec("PRAGMA incremental_vacuum");
    db_.Exec("PRAGMA wal_checkpoint");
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
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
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
  } catch (...) {
    return false;
  }
  try {
    KeepUnderMaxSize();
  } catch (...) {
    // The entry is stored; the next one tries again.
  }
  return true;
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
