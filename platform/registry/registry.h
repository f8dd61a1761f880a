// The registry store: a hierarchical key/value store in one SQLite file,
// $KESTRIN_ROOT/registry.db, shared by the window and the service.
//
// Two roots (HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT). Key and value names are case-insensitive
// (ASCII folding) and keep the case they were created with. A value is a type and raw bytes kept
// exactly. Subkeys enumerate in case-insensitive name order, values in the order they were first
// written. Paths use "\" between names and are always taken from the root.
//
// Registry is the access object: it holds the root, at most one open key with its path and a
// lazy-write flag. Opening a key closes the one that was open. Opens return false on failure;
// reads and listings never raise (a failed read is "no value"; a typed read also gives no value
// for a value stored with another type or length); every write raises
// ERegistryException with the text "Failed to set data for '<name>'" and keeps the cause (the
// file and SQLite's reason) for a diagnostic. With lazy writing on, each write is committed on
// its own. With lazy writing off, the writes to one key are gathered in one transaction that
// CloseKey commits and syncs to disk; a commit that fails raises the same error from CloseKey
// (from the destructor it is rolled back silently, as the caller is already leaving on an error).
// Between BeginBatch and EndBatch the writes and value deletions of several keys are gathered
// in one transaction:
// closing or switching keys commits nothing, EndBatch commits them together (raising as CloseKey
// does), synced unless lazy writing is on, and an object destroyed inside a batch rolls it back.
// A lazy batch is never damaged by a crash; it may only be lost, whole, with the power, until
// SyncCommits.
//
// One Registry object belongs to one thread. Each thread keeps its own connection to the store,
// shared by the Registry objects of that thread; two processes may use the store at once.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

namespace kestrin::platform {

enum class RegRoot { LocalMachine = 1, ClassesRoot = 2 };

// Value types, numbered as the platform the system was designed on numbers them.
enum RegType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_QWORD = 11,
};

struct RegValue {
  uint32_t type = REG_NONE;
  std::string data;  // raw bytes as stored
};

class ERegistryException : public std::runtime_error {
 public:
  ERegistryException(const std::string& message, std::string cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // Why the store refused: the file and SQLite's reason, or the rule that was broken.
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The number a REG_DWORD value holds: its bytes in little-endian order, at most 4 (a shorter value
// holds the low bytes); nothing for another type or a longer value.
std::optional<int32_t> IntegerOf(const RegValue& value);
// The date-time a REG_BINARY value of exactly 8 bytes holds; nothing otherwise.
std::optional<TDateTime> DateTimeOf(const RegValue& value);

// Longest key name and value name the store accepts; a longer name makes the write fail.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// The path of the store file for the current KESTRIN_ROOT.
std::string RegistryFile();

// What keeps the store from being read, in the words every program shows it with:
// "the store <file> does not exist"; "the store <file> is damaged: <SQLite's reason>" for a
// file that SQLite cannot read as a database or whose check finds it broken; "the store <file>
// cannot be read: <SQLite's reason>" for anything else (a full disk: "database or disk is
// full"). Nothing when the store can be read. It only looks: a missing store is not created.
// Failures of the access object below (LastError, ERegistryException::cause) name a damaged
// store the same way.
struct StoreFault {
  enum class Kind { Missing, Damaged, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string text;
  bool disk_full = false;  // SQLite found no room on the disk
};
std::optional<StoreFault> FindStoreFault();

class Registry {
 public:
  explicit Registry(RegRoot root = RegRoot::LocalMachine);
  virtual ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  RegRoot RootKey() const { return root_; }
  bool LazyWrite() const { return lazy_write_; }
  void SetLazyWrite(bool lazy) { lazy_write_ = lazy; }
  const std::string& CurrentPath() const { return current_path_; }
  bool HasOpenKey() const { return current_key_ != 0; }

  // Opens an existing key for reading only; never creates, neither the key nor a missing store.
  bool OpenKeyReadOnly(const std::string& path);
  // Opens a key with full access; with can_create, creates it and its missing parents.
  bool OpenKey(const std::string& path, bool can_create);
  // Closes the open key; nothing happens when none is open.
  void CloseKey();
  void BeginBatch() { batch_ = true; }
  void EndBatch();
  // Rolls an unfinished batch back; nothing happens outside a batch.
  void AbandonBatch() noexcept;
  // Makes every commit this thread's connection made so far durable, also the lazy ones, with
  // one sync of the store's log; raises ERegistryException ("Failed to sync the store") when
  // the disk refuses.
  void SyncCommits();
  bool KeyExists(const std::string& path);

  // The value of the open key, or nothing: no key open, value missing, or store unreadable.
  std::optional<RegValue> ReadValue(const std::string& name);
  bool ValueExists(const std::string& name) { return ReadValue(name).has_value(); }
  // Typed reads, the counterparts of the typed writes: nothing also when the value's type or
  // length is not the one its write stores (IntegerOf, DateTimeOf).
  std::optional<int32_t> ReadInteger(const std::string& name);     // REG_DWORD
  std::optional<bool> ReadBool(const std::string& name);           // REG_DWORD, true when nonzero
  std::optional<TDateTime> ReadDateTime(const std::string& name);  // REG_BINARY, 8 bytes

  void WriteValue(const std::string& name, uint32_t type, std::string_view data);
  void WriteString(const std::string& name, std::string_view value);        // REG_SZ with its NUL
  void WriteExpandString(const std::string& name, std::string_view value);  // REG_EXPAND_SZ
  void WriteInteger(const std::string& name, int32_t value);                // REG_DWORD
  void WriteBool(const std::string& name, bool value);                      // REG_DWORD 0 or 1
  void WriteDateTime(const std::string& name, TDateTime value);             // REG_BINARY, 8 bytes
  void WriteBinaryData(const std::string& name, std::string_view bytes);    // REG_BINARY

  // Removes one value of the open key; false when it was missing or could not be removed.
  bool DeleteValue(const std::string& name);
  // Removes a key (a path from the root) with every key and value below it.
  bool DeleteKey(const std::string& path);

  std::vector<std::string> GetKeyNames();
  std::vector<std::string> GetValueNames();

  // The cause of the last failed operation of this object (empty after a success).
  const std::string& LastError() const { return last_error_; }

  // A thread's connection to the store; private to the implementation.
  struct Store;

 private:
  Store* AcquireStore();
  std::string FullPath(const std::vector<std::string>& names) const;
  int64_t FindKey(Store& store, const std::string& path);
  // Opens the transaction that gathers this object's writes, unless it has one open.
  void JoinTransaction(Store& store);

  RegRoot root_;
  bool lazy_write_ = true;
  bool read_only_ = false;
  bool batch_ = false;
  int64_t current_key_ = 0;
  std::string current_path_;
  std::string last_error_;
  std::string last_written_;
};

// Splits "a\b\c" into its names; empty names (doubled or outer separators) are skipped.
std::vector<std::string> SplitKeyPath(std::string_view path);

}  // namespace kestrin::platform
