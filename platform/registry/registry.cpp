#include "platform/registry/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/paths.h"
#include "platform/sqlite_db.h"

namespace kestrin::platform {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  path TEXT NOT NULL UNIQUE COLLATE NOCASE,
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS reg_values(
  key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, name));
INSERT OR IGNORE INTO reg_keys(id, parent, name, path) VALUES (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE');
INSERT OR IGNORE INTO reg_keys(id, parent, name, path) VALUES (2, NULL, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT');
)sql";

std::string FailedToSet(const std::string& name) { return "Failed to set data for '" + name + "'"; }

std::string DamagedText(const std::string& file, const std::string& reason) {
  return "the store " + file + " is damaged: " + reason;
}

// The cause of a failure as the programs show it: a store SQLite cannot read as a database is
// named damaged, with SQLite's reason; any other failure keeps the file and SQLite's reason.
std::string CauseOf(const std::exception& error) {
  const auto* sqlite = dynamic_cast<const SqliteError*>(&error);
  if (sqlite && sqlite->damaged())
    return DamagedText(sqlite->file(), sqlite3_errstr(sqlite->code()));
  return error.what();
}

bool FileExists(const std::string& file) {
  struct stat st {};
  return lstat(file.c_str(), &st) == 0;
}

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Runs a write transaction; rolls back when the body raises. Inside a durable key's open
// transaction (see Registry::WriteValue) it nests as a savepoint.
class WriteTransaction {
 public:
  explicit WriteTransaction(SqliteDb& db) : db_(db), nested_(!sqlite3_get_autocommit(db.get())) {
    db_.Exec(nested_ ? "SAVEPOINT registry_write" : "BEGIN IMMEDIATE");
  }
  ~WriteTransaction() {
    if (committed_) return;
    sqlite3_exec(db_.get(),
                 nested_ ? "ROLLBACK TO registry_write; RELEASE registry_write" : "ROLLBACK",
                 nullptr, nullptr, nullptr);
  }
  void Commit() {
    db_.Exec(nested_ ? "RELEASE registry_write" : "COMMIT");
    committed_ = true;
  }

 private:
  SqliteDb& db_;
  bool nested_;
  bool committed_ = false;
};

}  // namespace

// One connection with its prepared statements; each thread keeps one for the current store file.
struct Registry::Store {
  explicit Store(const std::string& file)
      : db(OpenWithSchema(file)),
        find_key(db, "SELECT id FROM reg_keys WHERE path = ?1"),
        insert_child(db,
                     "INSERT OR IGNORE INTO reg_keys(parent, name, path) "
                     "SELECT ?1, ?2, path || '\\' || ?2 FROM reg_keys WHERE id = ?1"),
        read_value(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2"),
        write_value(
            db,
            "INSERT INTO reg_values(key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data"),
        delete_value(db, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2"),
        delete_key(db, "DELETE FROM reg_keys WHERE id = ?1 AND parent IS NOT NULL"),
        key_names(db,
                  "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE, id"),
        value_names(db, "SELECT name FROM reg_values WHERE key = ?1 ORDER BY rowid"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT") {}

  static SqliteDb OpenWithSchema(const std::string& file) {
    SqliteDb db(file);
    db.Exec("PRAGMA foreign_keys=ON");
    // Only a new store takes the write lock to make its tables; opening an existing one must not
    // wait for another connection's open transaction.
    bool made = false;
    {
      SqliteStmt probe(
          db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'reg_values'");
      made = probe.Step() && probe.Int(0) == 1;
    }
    if (!made) {
      WriteTransaction schema(db);
      db.Exec(kSchema);
      schema.Commit();
    }
    return db;
  }

  // Ends the durable transaction: commits it (synced) or rolls it back, then returns the
  // connection to lazy syncing. Raises SqliteError when the commit fails.
  void EndDurable(bool keep) {
    durable_owner = nullptr;
    struct BackToLazy {
      Store& store;
      ~BackToLazy() {
        if (!sqlite3_get_autocommit(store.db.get()))
          sqlite3_exec(store.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_exec(store.db.get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      }
    } back{*this};
    if (keep) commit.Done();
  }

  SqliteDb db;
  SqliteStmt find_key, insert_child, read_value, write_value, delete_value, delete_key, key_names,
      value_names, begin, commit;
  // The access object whose durable writes are gathered in the open transaction, if any.
  const Registry* durable_owner = nullptr;
};

namespace {

// Each thread keeps one connection, for the store file of the current KESTRIN_ROOT.
struct ThreadStore {
  std::string file;
  std::unique_ptr<Registry::Store> store;
  pid_t owner = 0;
};
thread_local ThreadStore this_thread_store;

}  // namespace

std::string RegistryFile() { return KestrinRoot() + "/registry.db"; }

std::optional<StoreFault> FindStoreFault() {
  using Kind = StoreFault::Kind;
  const std::string file = RegistryFile();
  if (!FileExists(file)) return StoreFault{Kind::Missing, "the store " + file + " does not exist"};
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
  std::string verdict;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(raw, SqliteDb::kBusyTimeoutMs);
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check(1)", -1, &check, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(check)) == SQLITE_ROW)
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    sqlite3_finalize(check);
  }
  if (rc == SQLITE_ROW && verdict == "ok") return std::nullopt;
  if (rc == SQLITE_ROW) return StoreFault{Kind::Damaged, DamagedText(file, verdict)};
  const int failed = raw ? sqlite3_extended_errcode(raw) : rc;
  const std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
  if (SqliteError(file, reason, failed).damaged())
    return StoreFault{Kind::Damaged, DamagedText(file, reason)};
  return StoreFault{Kind::Unreadable, "the store " + file + " cannot be read: " + reason,
                    (failed & 0xFF) == SQLITE_FULL};
}

std::optional<int32_t> IntegerOf(const RegValue& value) {
  if (value.type != REG_DWORD || value.data.size() > sizeof(int32_t)) return std::nullopt;
  uint32_t bits = 0;
  for (std::size_t i = 0; i < value.data.size(); ++i)
    bits |= static_cast<uint32_t>(static_cast<unsigned char>(value.data[i])) << (8 * i);
  return static_cast<int32_t>(bits);
}

std::optional<TDateTime> DateTimeOf(const RegValue& value) {
  TDateTime date;
  if (value.type != REG_BINARY || value.data.size() != sizeof date) return std::nullopt;
  std::memcpy(&date, value.data.data(), sizeof date);
  return date;
}

std::vector<std::string> SplitKeyPath(std::string_view path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

Registry::Registry(RegRoot root) : root_(root) {}

Registry::~Registry() {
  AbandonBatch();
  try {
    CloseKey();
  } catch (const ERegistryException&) {
    // Only reached while an error is already on its way out: the writes of the key are rolled
    // back, and the error the caller sees is the first one.
  }
}

Registry::Store* Registry::AcquireStore() {
  // The connection is per thread and follows KESTRIN_ROOT, so tests may switch roots.
  auto& [file, store, owner] = this_thread_store;
  if (owner != getpid()) {
    // A connection inherited across fork belongs to the parent: closing it here could checkpoint
    // or remove the parent's journal, so the child leaves it alone and opens its own.
    (void)store.release();
    owner = getpid();
  }
  const std::string wanted = RegistryFile();
  if (store && file == wanted) return store.get();
  store.reset();
  file = wanted;
  try {
    // A reader of a store opened to it on purpose keeps nothing in the folder, which belongs to
    // the store's owner; everyone else keeps private data there.
    if (!ReadableOnly(wanted)) EnsurePrivateDirectory(KestrinRoot());
    store = std::make_unique<Store>(wanted);
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    store.reset();
    return nullptr;
  }
  return store.get();
}

// Every key carries its full path from the root, so a key is found with one indexed lookup.
std::string Registry::FullPath(const std::vector<std::string>& names) const {
  std::string full = root_ == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CLASSES_ROOT";
  for (const std::string& name : names) full.append("\\").append(name);
  return full;
}

int64_t Registry::FindKey(Store& store, const std::string& path) {
  StmtScope scope(store.find_key);
  if (!store.find_key.BindText(1, FullPath(SplitKeyPath(path))).Step()) return 0;
  return store.find_key.Int(0);
}

bool Registry::OpenKeyReadOnly(const std::string& path) {
  CloseKey();
  last_error_.clear();
  // A reader has no business making a store: where there is none, no key can be read.
  const bool connected = this_thread_store.store && this_thread_store.file == RegistryFile() &&
                         this_thread_store.owner == getpid();
  if (!connected && !FileExists(RegistryFile())) {
    last_error_ = "the store " + RegistryFile() + " does not exist";
    return false;
  }
  Store* store = AcquireStore();
  if (!store) return false;
  try {
    current_key_ = FindKey(*store, path);
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    current_key_ = 0;
  }
  if (current_key_ == 0) {
    if (last_error_.empty()) last_error_ = "the key does not exist: " + path;
    return false;
  }
  last_error_.clear();
  read_only_ = true;
  current_path_ = path;
  return true;
}

bool Registry::OpenKey(const std::string& path, bool can_create) {
  CloseKey();
  Store* store = AcquireStore();
  if (!store) return false;
  try {
    int64_t id = FindKey(*store, path);
    if (id == 0 && can_create) {
      for (const std::string& name : SplitKeyPath(path)) {
        if (name.size() > kMaxKeyNameLength) {
          last_error_ = "key name longer than " + std::to_string(kMaxKeyNameLength) + " characters";
          return false;
        }
      }
      WriteTransaction transaction(store->db);
      id = static_cast<int64_t>(root_);
      std::vector<std::string> names;
      for (const std::string& name : SplitKeyPath(path)) {
        names.push_back(name);
        store->insert_child.BindInt(1, id).BindText(2, name).Done();
        StmtScope scope(store->find_key);
        store->find_key.BindText(1, FullPath(names)).Step();
        id = store->find_key.Int(0);
      }
      transaction.Commit();
    }
    current_key_ = id;
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    current_key_ = 0;
    return false;
  }
  if (current_key_ == 0) {
    last_error_ = "the key does not exist: " + path;
    return false;
  }
  last_error_.clear();
  read_only_ = false;
  current_path_ = path;
  return true;
}

void Registry::CloseKey() {
  current_key_ = 0;
  current_path_.clear();
  read_only_ = false;
  Store* store = this_thread_store.store.get();
  if (batch_ || !store || store->durable_owner != this) return;
  try {
    store->EndDurable(true);
  } catch (const SqliteError& error) {
    last_error_ = CauseOf(error);
    throw ERegistryException(FailedToSet(last_written_), last_error_);
  }
}

void Registry::EndBatch() {
  batch_ = false;
  CloseKey();
}

void Registry::AbandonBatch() noexcept {
  if (!batch_) return;
  batch_ = false;
  current_key_ = 0;
  current_path_.clear();
  Store* store = this_thread_store.store.get();
  if (store && store->durable_owner == this) store->EndDurable(false);
}

void Registry::SyncCommits() {
  Store* store = AcquireStore();
  if (!store) throw ERegistryException("Failed to sync the store", last_error_);
  try {
    store->db.SyncLog();
    last_error_.clear();
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    throw ERegistryException("Failed to sync the store", last_error_);
  }
}

bool Registry::KeyExists(const std::string& path) {
  Store* store = AcquireStore();
  if (!store) return false;
  try {
    return FindKey(*store, path) != 0;
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    return false;
  }
}

std::optional<RegValue> Registry::ReadValue(const std::string& name) {
  if (current_key_ == 0) return std::nullopt;
  Store* store = AcquireStore();
  if (!store) return std::nullopt;
  try {
    StmtScope scope(store->read_value);
    if (!store->read_value.BindInt(1, current_key_).BindText(2, name).Step()) return std::nullopt;
    return RegValue{static_cast<uint32_t>(store->read_value.Int(0)), store->read_value.Blob(1)};
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    return std::nullopt;
  }
}

std::optional<int32_t> Registry::ReadInteger(const std::string& name) {
  const std::optional<RegValue> value = ReadValue(name);
  return value ? IntegerOf(*value) : std::nullopt;
}

std::optional<bool> Registry::ReadBool(const std::string& name) {
  const std::optional<int32_t> number = ReadInteger(name);
  return number ? std::optional<bool>(*number != 0) : std::nullopt;
}

std::optional<TDateTime> Registry::ReadDateTime(const std::string& name) {
  const std::optional<RegValue> value = ReadValue(name);
  return value ? DateTimeOf(*value) : std::nullopt;
}

void Registry::WriteValue(const std::string& name, uint32_t type, std::string_view data) {
  if (current_key_ == 0) throw ERegistryException(FailedToSet(name), "no key is open");
  if (read_only_)
    throw ERegistryException(FailedToSet(name),
                             "the key " + current_path_ + " is open for reading only");
  if (name.size() > kMaxValueNameLength)
    throw ERegistryException(
        FailedToSet(name),
        "value name longer than " + std::to_string(kMaxValueNameLength) + " characters");
  Store* store = AcquireStore();
  if (!store) throw ERegistryException(FailedToSet(name), last_error_);
  try {
    if (!lazy_write_ || batch_) JoinTransaction(*store);
    last_written_ = name;
    store->write_value.BindInt(1, current_key_)
        .BindText(2, name)
        .BindInt(3, type)
        .BindBlob(4, data)
        .Done();
    last_error_.clear();
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    throw ERegistryException(FailedToSet(name), last_error_);
  }
}

void Registry::JoinTransaction(Store& store) {
  if (store.durable_owner == this) return;
  // Without lazy writing the writes to one key are committed together, synced, when the key is
  // closed; the lock is taken now so that the commit cannot be refused for a lock. A batch with
  // lazy writing gathers its writes the same way, committed without a sync.
  if (store.durable_owner)
    throw SqliteError(store.db.file(), "another key's durable writes are open on this thread",
                      SQLITE_MISUSE);
  // A synchronous pragma acts when it is compiled, not when a prepared copy runs again: it is
  // run as text each time.
  if (!lazy_write_) store.db.Exec("PRAGMA synchronous=FULL");
  try {
    store.begin.Done();
  } catch (const SqliteError&) {
    store.db.Exec("PRAGMA synchronous=NORMAL");
    throw;
  }
  store.durable_owner = this;
}

void Registry::WriteString(const std::string& name, std::string_view value) {
  std::string data(value);
  data.push_back('\0');
  WriteValue(name, REG_SZ, data);
}

void Registry::WriteExpandString(const std::string& name, std::string_view value) {
  std::string data(value);
  data.push_back('\0');
  WriteValue(name, REG_EXPAND_SZ, data);
}

void Registry::WriteInteger(const std::string& name, int32_t value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  WriteValue(name, REG_DWORD, std::string_view(bytes, sizeof bytes));
}

void Registry::WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

void Registry::WriteDateTime(const std::string& name, TDateTime value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  WriteValue(name, REG_BINARY, std::string_view(bytes, sizeof bytes));
}

void Registry::WriteBinaryData(const std::string& name, std::string_view bytes) {
  WriteValue(name, REG_BINARY, bytes);
}

bool Registry::DeleteValue(const std::string& name) {
  if (current_key_ == 0 || read_only_) return false;
  Store* store = AcquireStore();
  if (!store) return false;
  try {
    if (batch_) JoinTransaction(*store);
    store->delete_value.BindInt(1, current_key_).BindText(2, name).Done();
    return sqlite3_changes(store->db.get()) > 0;
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    return false;
  }
}

bool Registry::DeleteKey(const std::string& path) {
  Store* store = AcquireStore();
  if (!store) return false;
  try {
    const int64_t id = FindKey(*store, path);
    if (id == 0 || id == static_cast<int64_t>(root_)) return false;
    // Subkeys and values go with their key through the cascading references.
    store->delete_key.BindInt(1, id).Done();
    if (id == current_key_) CloseKey();
    return sqlite3_changes(store->db.get()) > 0;
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    return false;
  }
}

std::vector<std::string> Registry::GetKeyNames() {
  std::vector<std::string> names;
  if (current_key_ == 0) return names;
  Store* store = AcquireStore();
  if (!store) return names;
  try {
    StmtScope scope(store->key_names);
    store->key_names.BindInt(1, current_key_);
    while (store->key_names.Step()) names.push_back(store->key_names.Text(0));
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    names.clear();
  }
  return names;
}

std::vector<std::string> Registry::GetValueNames() {
  std::vector<std::string> names;
  if (current_key_ == 0) return names;
  Store* store = AcquireStore();
  if (!store) return names;
  try {
    StmtScope scope(store->value_names);
    store->value_names.BindInt(1, current_key_);
    while (store->value_names.Step()) names.push_back(store->value_names.Text(0));
  } catch (const std::exception& error) {
    last_error_ = CauseOf(error);
    names.clear();
  }
  return names;
}

}  // namespace kestrin::platform
