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
//   A writing connection keeps the write-ahead log small: it copies the log into the database
//   once the log holds kCheckpointPages pages, and the log file is cut back to kWalSizeLimit
//   when it starts over (to nothing when the last connection closes), so a store whose
//   programs are quiet keeps no large log on the disk. Connections go through the file layer of
//   sqlite_vfs.h, so a full disk fails a statement ("database or disk is full") instead of
//   killing the process.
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
      : std::runtime_error(file + ": " + what), file_(file), code_(code) {}
  const std::string& file() const { return file_; }
  int code() const { return code_; }
  // SQLite found the file not to be a database, or a database whose structure is broken.
  bool damaged() const {
    return (code_ & 0xFF) == SQLITE_CORRUPT || (code_ & 0xFF) == SQLITE_NOTADB;
  }

 private:
  std::string file_;
  int code_;
};

bool ReadableOnly(const std::string& file);

class SqliteDb {
 public:
  // How long a statement waits for a lock held by another connection before giving up.
  static constexpr int kBusyTimeoutMs = 30000;
  // The log's pages after which a commit copies them into the database (SQLite's default is
  // 1000, some 4 MiB): small enough that the log stays under kWalSizeLimit.
  static constexpr int kCheckpointPages = 200;
  // The size the log file is cut back to after it was copied into the database: a log that ran
  // long (a reader kept it from being copied) gives its space back.
  static constexpr int64_t kWalSizeLimit = 1 << 20;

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
