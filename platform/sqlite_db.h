// Thin RAII layer over SQLite shared by the registry store and the event log.
//
// SqliteDb: one connection (move-only), opened in WAL mode with a busy timeout so that two
//   processes and many threads can read and write the same file at once. The file is created
//   with mode 0600. Exec runs SQL text without results. A file this process may read but not
//   change (an administrator opened it to readers on purpose) is opened for reading only: reads
//   work, every write fails with SQLite's "attempt to write a readonly database".
//   Writing connections keep the -wal and -shm files when they close, because a reader without
//   write access to the folder cannot read a WAL file unless both are there; SQLite creates them
//   with the database file's mode (who changes that mode later changes theirs with it).
// ReadableOnly(file): an existing file that this process may read but not change.
// SqliteStmt: one prepared statement, reset for reuse; Bind* number parameters from 1.
// Every failure raises SqliteError, whose what() names the file and SQLite's reason.
// A connection and its statements belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrin::platform {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& file, const std::string& what, int code)
      : std::runtime_error(file + ": " + what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

bool ReadableOnly(const std::string& file);

class SqliteDb {
 public:
  // How long a statement waits for a lock held by another connection before giving up.
  static constexpr int kBusyTimeoutMs = 30000;

  explicit SqliteDb(const std::string& file);
  sqlite3* get() const { return db_.get(); }
  const std::string& file() const { return file_; }
  void Exec(const char* sql);
  // Syncs the write-ahead log, which makes every commit of this connection so far durable,
  // also those made without a sync of their own (synchronous=NORMAL).
  void SyncLog();
  [[noreturn]] void Fail(const std::string& what) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::string file_;
  std::unique_ptr<sqlite3, Closer> db_;
};

class SqliteStmt {
 public:
  SqliteStmt(const SqliteDb& db, const char* sql);
  SqliteStmt& BindInt(int index, int64_t value);
  SqliteStmt& BindText(int index, std::string_view text);
  SqliteStmt& BindBlob(int index, std::string_view bytes);
  SqliteStmt& BindNull(int index);
  // Advances to the next row; false when there is none. Done() runs a statement without rows.
  bool Step();
  void Done();
  void Reset();
  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::string Blob(int column) const;
  bool IsNull(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  const SqliteDb* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Resets a statement when a scope ends, so it never holds a read snapshot between uses.
class StmtScope {
 public:
  explicit StmtScope(SqliteStmt& stmt) : stmt_(stmt) {}
  ~StmtScope() { stmt_.Reset(); }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;

 private:
  SqliteStmt& stmt_;
};

}  // namespace kestrin::platform
