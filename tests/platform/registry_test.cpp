// The registry store against a real SQLite file in a private temporary root.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/store_reader.h"
#include "tests/support/sync_counter.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

using testing::TempRootTest;

class RegistryTest : public TempRootTest {};

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Registry writer;
  ASSERT_TRUE(writer.OpenKey("Software\\Orvanta\\Kestrin\\Setup", true)) << writer.LastError();
  writer.WriteInteger("Interval", 5);
  writer.WriteInteger("INTERVAL", 7);
  writer.CloseKey();

  Registry reader;
  ASSERT_TRUE(reader.OpenKeyReadOnly("software\\ORVANTA\\kestrin\\setup"));
  EXPECT_EQ(reader.GetValueNames(), std::vector<std::string>{"Interval"});
  auto value = reader.ReadValue("interval");
  ASSERT_TRUE(value);
  int32_t number;
  std::memcpy(&number, value->data.data(), 4);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(reader.CurrentPath(), "software\\ORVANTA\\kestrin\\setup");
  reader.CloseKey();
  ASSERT_TRUE(reader.OpenKeyReadOnly("Software"));
  EXPECT_EQ(reader.GetKeyNames(), std::vector<std::string>{"Orvanta"});
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytesExactly) {
  const std::string binary("\0\x01\xff\x80 bytes\0", 10);
  Registry registry;
  ASSERT_TRUE(registry.OpenKey("K", true));
  registry.WriteString("sz", "text");
  registry.WriteExpandString("expand", "%PATH%");
  registry.WriteInteger("dword", -2);
  registry.WriteBool("bool", true);
  registry.WriteDateTime("time", 45000.25);
  registry.WriteBinaryData("binary", binary);
  registry.WriteBinaryData("empty", "");

  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  };
  double days = 45000.25;
  const Case cases[] = {
      {"sz", REG_SZ, std::string("text\0", 5)},
      {"expand", REG_EXPAND_SZ, std::string("%PATH%\0", 7)},
      {"dword", REG_DWORD, std::string("\xfe\xff\xff\xff", 4)},
      {"bool", REG_DWORD, std::string("\x01\0\0\0", 4)},
      {"time", REG_BINARY, std::string(reinterpret_cast<const char*>(&days), 8)},
      {"binary", REG_BINARY, binary},
      {"empty", REG_BINARY, ""},
  };
  for (const Case& c : cases) {
    auto value = registry.ReadValue(c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->type, c.type) << c.name;
    EXPECT_EQ(value->data, c.data) << c.name;
  }
  EXPECT_FALSE(registry.ReadValue("missing"));
}

TEST_F(RegistryTest, TypedReadsGiveWhatTheTypedWritesStoredAndNothingForAnotherForm) {
  Registry registry;
  ASSERT_TRUE(registry.OpenKey("K", true));
  registry.WriteInteger("dword", -2);
  registry.WriteBool("bool", true);
  registry.WriteDateTime("time", 45000.25);
  EXPECT_EQ(registry.ReadInteger("dword"), -2);
  EXPECT_EQ(registry.ReadBool("bool"), true);
  EXPECT_EQ(registry.ReadDateTime("time"), 45000.25);

  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    std::optional<int32_t> integer;
    std::optional<bool> boolean;
    std::optional<TDateTime> date;
  };
  const double days = 1.25;
  const Case cases[] = {
      {"zero", REG_DWORD, std::string(4, '\0'), 0, false, std::nullopt},
      {"two bytes hold the low ones", REG_DWORD, "\x01\x02", 0x0201, true, std::nullopt},
      {"no bytes", REG_DWORD, "", 0, false, std::nullopt},
      {"eight bytes are too long", REG_DWORD, std::string(8, '\x01'), std::nullopt, std::nullopt,
       std::nullopt},
      {"date", REG_BINARY, std::string(reinterpret_cast<const char*>(&days), 8), std::nullopt,
       std::nullopt, 1.25},
      {"four binary bytes", REG_BINARY, std::string(4, '\x01'), std::nullopt, std::nullopt,
       std::nullopt},
      {"a string of eight bytes", REG_SZ, std::string(8, '\x01'), std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) registry.WriteValue(c.name, c.type, c.data);
  for (const Case& c : cases) {
    EXPECT_EQ(registry.ReadInteger(c.name), c.integer) << c.name;
    EXPECT_EQ(registry.ReadBool(c.name), c.boolean) << c.name;
    EXPECT_EQ(registry.ReadDateTime(c.name), c.date) << c.name;
  }
  EXPECT_FALSE(registry.ReadInteger("missing"));
  registry.CloseKey();
  EXPECT_FALSE(registry.ReadInteger("dword")) << "no key is open";
  EXPECT_FALSE(registry.ReadDateTime("time")) << "no key is open";
}

TEST_F(RegistryTest, SubkeysListInNameOrderAndValuesInFirstWrittenOrder) {
  Registry registry;
  for (const char* name : {"b", "C", "a"})
    ASSERT_TRUE(registry.OpenKey(std::string("P\\") + name, true));
  ASSERT_TRUE(registry.OpenKey("P", false));
  EXPECT_EQ(registry.GetKeyNames(), (std::vector<std::string>{"a", "b", "C"}));
  registry.WriteInteger("z", 1);
  registry.WriteInteger("y", 2);
  registry.WriteInteger("Z", 3);  // rewriting keeps the place
  EXPECT_EQ(registry.GetValueNames(), (std::vector<std::string>{"z", "y"}));
  EXPECT_TRUE(registry.DeleteValue("Z"));
  EXPECT_FALSE(registry.DeleteValue("z"));
  EXPECT_EQ(registry.GetValueNames(), std::vector<std::string>{"y"});
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeSubtree) {
  Registry registry;
  ASSERT_TRUE(registry.OpenKey("A\\B\\C\\D", true));
  registry.WriteInteger("deep", 1);
  ASSERT_TRUE(registry.OpenKey("A\\Keep", true));
  registry.CloseKey();
  EXPECT_TRUE(registry.DeleteKey("a\\b"));
  EXPECT_FALSE(registry.KeyExists("A\\B\\C\\D"));
  EXPECT_FALSE(registry.KeyExists("A\\B"));
  EXPECT_TRUE(registry.KeyExists("A\\Keep"));
  EXPECT_FALSE(registry.DeleteKey("A\\B"));
  // Nothing of the deleted subtree comes back when the same path is made again.
  ASSERT_TRUE(registry.OpenKey("A\\B\\C\\D", true));
  EXPECT_TRUE(registry.GetValueNames().empty());
}

TEST_F(RegistryTest, OpenRulesAndWriteFailures) {
  Registry registry;
  EXPECT_FALSE(registry.OpenKeyReadOnly("Missing"));
  EXPECT_FALSE(registry.OpenKey("Missing", false));
  EXPECT_FALSE(registry.KeyExists("Missing"));
  EXPECT_TRUE(registry.GetKeyNames().empty());
  EXPECT_FALSE(registry.ReadValue("x"));
  try {
    registry.WriteInteger("Interval", 1);
    FAIL() << "a write without an open key must fail";
  } catch (const ERegistryException& error) {
    EXPECT_STREQ(error.what(), "Failed to set data for 'Interval'");
    EXPECT_FALSE(error.cause().empty());
  }
  ASSERT_TRUE(registry.OpenKey("Here", true));
  ASSERT_TRUE(registry.OpenKeyReadOnly("Here"));
  EXPECT_THROW(registry.WriteString("v", "x"), ERegistryException);
  ASSERT_TRUE(registry.OpenKey("Here", false));
  EXPECT_THROW(registry.WriteInteger(std::string(kMaxValueNameLength + 1, 'n'), 1),
               ERegistryException);
  registry.WriteInteger(std::string("back\\slash"), 1);
  EXPECT_TRUE(registry.ValueExists("back\\slash"));
  EXPECT_FALSE(registry.OpenKey(std::string(kMaxKeyNameLength + 1, 'k'), true));
}

TEST_F(RegistryTest, RootsAreSeparate) {
  Registry machine(RegRoot::LocalMachine);
  ASSERT_TRUE(machine.OpenKey("CLSID\\{x}", true));
  machine.WriteString("", "machine");
  Registry classes(RegRoot::ClassesRoot);
  EXPECT_FALSE(classes.OpenKeyReadOnly("CLSID\\{x}"));
  ASSERT_TRUE(classes.OpenKey("CLSID\\{x}", true));
  classes.WriteString("", "classes");
  EXPECT_EQ(classes.ReadValue("")->data, std::string("classes\0", 8));
  EXPECT_EQ(machine.ReadValue("")->data, std::string("machine\0", 8));
}

TEST_F(RegistryTest, StoreIsPrivateToItsOwner) {
  Registry registry;
  ASSERT_TRUE(registry.OpenKey("K", true));
  struct stat folder {
  }, file{};
  ASSERT_EQ(stat(root().c_str(), &folder), 0);
  ASSERT_EQ(stat(RegistryFile().c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ABrokenStoreGivesDefaultsAndRaisesOnWrite) {
  {
    std::ofstream junk(RegistryFile());
    junk << std::string(8192, 'x');
  }
  Registry registry;
  EXPECT_FALSE(registry.OpenKeyReadOnly("Software"));
  EXPECT_NE(registry.LastError().find("registry.db"), std::string::npos) << registry.LastError();
  EXPECT_FALSE(registry.OpenKey("Software", true));
  EXPECT_FALSE(registry.ReadValue("x"));
  try {
    registry.WriteString("Name", "x");
    FAIL() << "a write to a broken store must fail";
  } catch (const ERegistryException& error) {
    EXPECT_STREQ(error.what(), "Failed to set data for 'Name'");
  }
}

// Two processes write and read the same values at once: no write may fail or be lost.
TEST_F(RegistryTest, TwoProcessesShareTheStore) {
  constexpr int kRounds = 300;
  {
    Registry registry;
    ASSERT_TRUE(registry.OpenKey("Shared", true));
    registry.WriteInteger("count", 0);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      Registry registry;
      if (!registry.OpenKey("Shared\\Child", true)) ++failures;
      try {
        registry.WriteInteger("round", i);
      } catch (const ERegistryException&) {
        ++failures;
      }
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int reads = 0;
  for (int i = 0; i < kRounds; ++i) {
    Registry registry;
    registry.SetLazyWrite(false);
    ASSERT_TRUE(registry.OpenKey("Shared", true)) << registry.LastError();
    auto value = registry.ReadValue("count");
    ASSERT_TRUE(value) << registry.LastError();
    int32_t count;
    std::memcpy(&count, value->data.data(), 4);
    registry.WriteInteger("count", count + 1);
    registry.CloseKey();
    if (registry.OpenKeyReadOnly("Shared\\Child")) ++reads;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writing process saw a failure";
  Registry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly("Shared"));
  int32_t count;
  std::memcpy(&count, registry.ReadValue("count")->data.data(), 4);
  EXPECT_EQ(count, kRounds);
  ASSERT_TRUE(registry.OpenKeyReadOnly("Shared\\Child"));
  std::memcpy(&count, registry.ReadValue("round")->data.data(), 4);
  EXPECT_EQ(count, kRounds - 1);
}

// Without lazy writing the writes to one key reach other connections together, at CloseKey.
TEST_F(RegistryTest, DurableWritesOfAKeyArriveTogetherWhenItCloses) {
  auto values_seen_elsewhere = [] {
    std::size_t seen = 0;
    std::thread reader([&] {
      Registry other;
      if (other.OpenKeyReadOnly("Activity\\Box")) seen = other.GetValueNames().size();
    });
    reader.join();
    return seen;
  };
  Registry writer;
  writer.SetLazyWrite(false);
  ASSERT_TRUE(writer.OpenKey("Activity\\Box", true));
  writer.WriteBool("Active", true);
  writer.WriteString("StateDescription", "idling");
  EXPECT_EQ(values_seen_elsewhere(), 0u);
  writer.CloseKey();
  EXPECT_EQ(values_seen_elsewhere(), 2u);

  // A key opened anew starts a new set; a lazy object on the same thread writes on its own.
  ASSERT_TRUE(writer.OpenKey("Activity\\Box", true));
  writer.WriteDateTime("StateEntered", 1.5);
  {
    Registry lazy;
    ASSERT_TRUE(lazy.OpenKey("Activity\\Other", true));
    lazy.WriteInteger("x", 1);
  }
  writer.CloseKey();
  EXPECT_EQ(values_seen_elsewhere(), 3u);
}

TEST_F(RegistryTest, ABatchCommitsTheChangesOfSeveralKeysTogetherOrNone) {
  // The values under "Batch" that another thread's connection sees.
  auto seen_elsewhere = [] {
    std::size_t seen = 0;
    std::thread reader([&] {
      Registry other;
      for (const char* key : {"Batch\\One", "Batch\\Two"})
        if (other.OpenKeyReadOnly(key)) seen += other.GetValueNames().size();
    });
    reader.join();
    return seen;
  };
  for (const bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "synced");
    {
      Registry writer;
      writer.SetLazyWrite(lazy);
      writer.BeginBatch();
      ASSERT_TRUE(writer.OpenKey("Batch\\One", true));
      writer.WriteInteger("a", 1);
      ASSERT_TRUE(writer.OpenKey("Batch\\Two", true));
      writer.WriteInteger("b", 2);
      EXPECT_EQ(seen_elsewhere(), 0u) << "a key switch committed the batch";
      writer.EndBatch();
      EXPECT_EQ(seen_elsewhere(), 2u);

      writer.BeginBatch();
      ASSERT_TRUE(writer.OpenKey("Batch\\One", true));
      writer.WriteInteger("c", 3);
      EXPECT_TRUE(writer.DeleteValue("a"));
      writer.AbandonBatch();
      EXPECT_EQ(seen_elsewhere(), 2u) << "an abandoned batch left a value or lost one";

      writer.BeginBatch();
      ASSERT_TRUE(writer.OpenKey("Batch\\Two", true));
      writer.WriteInteger("d", 4);
    }  // destroyed inside a batch
    EXPECT_EQ(seen_elsewhere(), 2u) << "a batch of a destroyed object was kept";
    Registry cleaner;
    ASSERT_TRUE(cleaner.DeleteKey("Batch"));
  }
}

// A lazy write is committed without a sync; SyncCommits makes every commit so far durable with
// one sync, as a write without lazy writing does for its own.
TEST_F(RegistryTest, LazyCommitsWaitForOneSyncOfThemAll) {
  Registry existing;  // the store exists and stays open: closing a connection syncs nothing
  ASSERT_TRUE(existing.OpenKey("Sync", true));
  testing::SyncCounter counter;
  int lazy = -1, synced_later = -1, durable = -1;
  std::thread writer([&] {  // a connection of its own, opened through the counter
    Registry registry;
    registry.SyncCommits();  // nothing written yet: nothing to sync, no failure
    const int start = counter.syncs();
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(registry.OpenKey("Sync", true));
      registry.WriteInteger(name, 1);
      registry.CloseKey();
    }
    lazy = counter.syncs() - start;
    registry.SyncCommits();
    synced_later = counter.syncs() - start;
    registry.SetLazyWrite(false);
    ASSERT_TRUE(registry.OpenKey("Sync", true));
    registry.WriteInteger("d", 1);
    registry.CloseKey();
    durable = counter.syncs() - start - synced_later;
  });
  writer.join();
  EXPECT_EQ(lazy, 0) << "three lazy commits";
  EXPECT_EQ(synced_later, 1) << "SyncCommits after them";
  EXPECT_EQ(durable, 1) << "a write without lazy writing";
  ASSERT_TRUE(existing.OpenKeyReadOnly("Sync"));
  EXPECT_EQ(existing.GetValueNames().size(), 4u);
}

// An administrator may open the store to readers on purpose. A reader then reads everything
// and opens existing keys even when asking to create them, and every change is refused with the
// store's reason, both while a writer has the store open and when no writer has it open (the
// reader cannot make the -wal and -shm files itself).
class ReadOnlyStoreTest : public ::testing::TestWithParam<bool> {};

std::string ReadAsStoreReader() {
  const std::string setup = "Software\\Orvanta\\Kestrin\\Setup";
  std::string failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  Registry reader;
  expect(reader.OpenKeyReadOnly(setup), "open for reading: " + reader.LastError());
  expect(reader.GetValueNames() == std::vector<std::string>{"Interval", "Server"}, "value names");
  const std::optional<RegValue> interval = reader.ReadValue("Interval");
  expect(interval && interval->type == REG_DWORD && interval->data == std::string("\x05\0\0\0", 4),
         "the interval read");
  expect(reader.OpenKeyReadOnly("Software\\Orvanta") &&
             reader.GetKeyNames() == std::vector<std::string>{"Kestrin"},
         "subkeys");

  expect(reader.OpenKey(setup, true), "open an existing key with create: " + reader.LastError());
  expect(reader.ReadValue("Server").has_value(), "a value of the key opened with create");
  for (const bool lazy : {true, false}) {
    reader.SetLazyWrite(lazy);
    try {
      reader.WriteString("Server", "changed");
      reader.CloseKey();
      failures += "a write was accepted (lazy " + std::to_string(lazy) + ")\n";
    } catch (const ERegistryException& error) {
      expect(std::string(error.what()) == "Failed to set data for 'Server'", error.what());
      expect(error.cause().find(RegistryFile()) != std::string::npos &&
                 error.cause().find("readonly database") != std::string::npos,
             "the cause: " + error.cause());
    }
    reader.OpenKey(setup, true);
  }
  expect(!reader.DeleteValue("Server"), "a value was deleted");
  expect(!reader.DeleteKey(setup), "a key was deleted");
  expect(!reader.OpenKey("Software\\Orvanta\\Kestrin\\New", true), "a missing key was created");
  return failures;
}

TEST_P(ReadOnlyStoreTest, ReaderReadsAndEveryChangeIsRefused) {
  if (!testing::CanSwitchUser()) GTEST_SKIP() << "needs root to read as another user";
  const bool writer_connected = GetParam();
  testing::TempRoot root;
  const std::string setup = "Software\\Orvanta\\Kestrin\\Setup";
  auto write = [&] {
    Registry writer;
    ASSERT_TRUE(writer.OpenKey(setup, true)) << writer.LastError();
    writer.WriteInteger("Interval", 5);
    writer.WriteString("Server", "pop.example.net");
  };
  if (writer_connected) {
    write();  // this thread's connection stays open
  } else {
    std::thread(write).join();  // the thread's connection closed with it
  }
  testing::OpenStoreToReaders(root.path());

  EXPECT_EQ(testing::RunAsStoreReader(ReadAsStoreReader), "");

  Registry owner;
  ASSERT_TRUE(owner.OpenKeyReadOnly(setup));
  EXPECT_EQ(owner.ReadValue("Server")->data, std::string("pop.example.net\0", 16));
  EXPECT_FALSE(owner.KeyExists("Software\\Orvanta\\Kestrin\\New"));
  // The owner still writes as before.
  ASSERT_TRUE(owner.OpenKey(setup, false));
  owner.WriteString("Server", "pop2.example.net");
}

INSTANTIATE_TEST_SUITE_P(Writer, ReadOnlyStoreTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Connected" : "NotConnected";
                         });

TEST(RegistryPathTest, SplitSkipsEmptyNames) {
  EXPECT_EQ(SplitKeyPath("a\\\\b\\"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitKeyPath("").empty());
}

}  // namespace
}  // namespace kestrin::platform
