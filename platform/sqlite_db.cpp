#include "sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::platform {

namespace {

// SQLite creates the file with the process umask; create it first so it is private from the start.
void CreatePrivateFile(const std::string& file) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace

SqliteDb::SqliteDb(const std::string& file) : file_(file) {
  CreatePrivateFile(file);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw SqliteError(file_, "cannot open: " + reason, rc);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
}

void SqliteDb::Exec(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string reason = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(file_, reason, rc);
  }
}

void SqliteDb::Fail(const std::string& what) const {
  throw SqliteError(file_, what + ": " + sqlite3_errmsg(db_.get()), sqlite3_extended_errcode(db_.get()));
}

SqliteStmt::SqliteStmt(const SqliteDb& db, const char* sql) : db_(&db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
    db.Fail("cannot prepare statement");
  stmt_.reset(raw);
}

SqliteStmt& SqliteStmt::BindInt(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) db_->Fail("cannot bind");
  return *this;
}

SqliteStmt& SqliteStmt::BindText(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    db_->Fail("cannot bind");
  return *this;
}

SqliteStmt& SqliteStmt::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL.
  if (sqlite3_bind_blob64(stmt_.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK)
    db_->Fail("cannot bind");
  return *this;
}

SqliteStmt& SqliteStmt::BindNull(int index) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) db_->Fail("cannot bind");
  return *this;
}

bool SqliteStmt::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(stmt_.get());
  db_->Fail("statement failed");
}

void SqliteStmt::Done() {
  StmtScope scope(*this);
  while (Step()) {
  }
}

void SqliteStmt::Reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

int64_t SqliteStmt::Int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::string SqliteStmt::Text(int column) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  return text ? std::string(text, sqlite3_column_bytes(stmt_.get(), column)) : std::string();
}

std::string SqliteStmt::Blob(int column) const {
  auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), column));
  return data ? std::string(data, sqlite3_column_bytes(stmt_.get(), column)) : std::string();
}

bool SqliteStmt::IsNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

}  // namespace kestrin::platform
