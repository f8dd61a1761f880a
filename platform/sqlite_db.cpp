#include "sqlite_db.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/scm/unique_fd.h"
#include "platform/sqlite_vfs.h"

namespace kestrin::platform {

namespace {

// SQLite creates the file with the process umask; create it first so it is private from the start.
// A descriptor of the live file must never be closed here: closing any descriptor of a file drops
// every POSIX lock the process holds on it, including the locks of SQLite connections on other
// threads. So a missing file is made under a temporary name and linked into place.
// A write-ahead log and index without their database belong to a database that was deleted, which
// its programs may still be using: a new database taking them over reads their pages as its own
// and fails every statement ("disk I/O error"). So they are removed first, while the creators of
// the file take turns (a lock on its folder): no other creator can have opened them yet, and
// nobody else finds the database before it is linked into place.
void CreatePrivateFile(const std::string& file) {
  struct stat st {};
  if (lstat(file.c_str(), &st) == 0) return;
  const std::string::size_type slash = file.rfind('/');
  const UniqueFd folder(open(slash == std::string::npos ? "." : file.substr(0, slash + 1).c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || flock(folder.get(), LOCK_EX) != 0) return;
  if (lstat(file.c_str(), &st) == 0) return;
  unlink((file + "-wal").c_str());
  unlink((file + "-shm").c_str());
  std::string temp = file + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return;
  close(fd);
  link(temp.c_str(), file.c_str());  // fails harmlessly when another connection made it first
  unlink(temp.c_str());
}

// Switching a new file to WAL needs an exclusive lock for which SQLite does not wait: when another
// connection is switching the same new file at that moment the pragma fails with SQLITE_BUSY. Wait
// for it as for any other lock. A file already in WAL mode takes the first attempt.
void SwitchToWal(SqliteDb& db) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(SqliteDb::kBusyTimeoutMs);
  for (;;) {
    try {
      db.Exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const SqliteError& e) {
      if ((e.code() & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits for a lock another connection holds in steps of a fraction of a millisecond, for up to
// kBusyTimeoutMs. SQLite's own wait sleeps ever longer steps of up to 100 ms, so that among
// several writers a commit may lie idle for milliseconds after the lock came free: a job that
// has just read a destination's acceptance would be that long without its journal entry, and a
// kill then brings the message back.
int WaitForLock(void*, int attempts) {
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) since = now;
  if (now - since >= std::chrono::milliseconds(SqliteDb::kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(attempts < 100 ? 20 : 500));
  return 1;
}

}  // namespace

// Checked with the effective ids, the ones the kernel checks the open against.
bool ReadableOnly(const std::string& file) {
  if (faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0) return false;
  return faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 &&
         (errno == EACCES || errno == EROFS);
}

SqliteDb::SqliteDb(const std::string& file) : file_(file) {
  InstallStoreVfs();
  CreatePrivateFile(file);
  const bool read_only = ReadableOnly(file);
  sqlite3* raw = nullptr;
  const int mode = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(file.c_str(), &raw, mode | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw SqliteError(file_, "cannot open: " + reason, rc);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, &WaitForLock, nullptr);
  // A reader takes the journal mode the file already has: switching it would be a write.
  if (!read_only) {
    int persist = 1;
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    SwitchToWal(*this);
    Exec(("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages)).c_str());
    Exec(("PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit)).c_str());
  }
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

void SqliteDb::SyncLog() {
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) throw SqliteError(file_, "cannot reach the write-ahead log", rc);
  // A connection that has not read or written yet has no log open, and nothing to sync.
  if (!log || !log->pMethods) return;
  // The sync a commit makes with synchronous=FULL.
  rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) throw SqliteError(file_, "cannot sync the write-ahead log", rc);
}

void SqliteDb::Fail(const std::string& what) const {
  throw SqliteError(file_, what + ": " + sqlite3_errmsg(db_.get()),
                    sqlite3_extended_errcode(db_.get()));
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
