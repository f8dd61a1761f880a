// What the store's files may take of the disk: the write-ahead logs of the registry store and the
// event log stay under their bound while writes keep coming, and the event log keeps under its
// maximum size, losing its oldest entries first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/sqlite_db.h"
#include "tests/support/temp_root.h"

namespace kestrin::platform {
namespace {

using testing::TempRootTest;

int64_t FileSize(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? st.st_size : 0;
}

// Enough writes of about a KiB each to fill SQLite's default log (1000 pages) several times.
constexpr int kWrites = 6000;
const std::string kKilobyte(1000, 'x');

struct StoreWrites {
  const char* name;
  std::function<std::string()> file;
  std::function<void(int)> write;  // the i-th write, each a commit of its own
};

class WalBound : public TempRootTest, public ::testing::WithParamInterface<StoreWrites> {};

TEST_P(WalBound, StaysUnderItsLimitWhileWritesKeepComing) {
  const StoreWrites& store = GetParam();
  int64_t largest = 0;
  for (int i = 0; i < kWrites; ++i) {
    store.write(i);
    largest = std::max(largest, FileSize(store.file() + "-wal"));
  }
  EXPECT_GT(FileSize(store.file()), 4 * SqliteDb::kWalSizeLimit) << "the writes reached the file";
  EXPECT_LE(largest, SqliteDb::kWalSizeLimit) << "the write-ahead log of " << store.file();
}

INSTANTIATE_TEST_SUITE_P(
    Stores, WalBound,
    ::testing::Values(StoreWrites{"Registry", RegistryFile,
                                  [](int i) {
                                    Registry registry;
                                    ASSERT_TRUE(registry.OpenKey("Software\\Bulk", true));
                                    registry.WriteString("value " + std::to_string(i), kKilobyte);
                                  }},
                      StoreWrites{"EventLog", EventLogFile,
                                  [](int i) {
                                    const auto source = RegisterEventSource("Bulk");
                                    ASSERT_TRUE(source);
                                    ASSERT_TRUE(
                                        source->Report(EVENTLOG_INFORMATION_TYPE, 0, 1,
                                                       std::to_string(i) + " " + kKilobyte));
                                  }}),
    [](const ::testing::TestParamInfo<StoreWrites>& info) { return info.param.name; });

class EventLogBound : public TempRootTest {
 protected:
  static void StoreMaxSize(int32_t bytes) {
    Registry registry;
    registry.SetLazyWrite(false);
    ASSERT_TRUE(registry.OpenKey(kEventLogKey, true));
    registry.WriteInteger(kMaxSizeValue, bytes);
    registry.CloseKey();
  }
};

TEST_F(EventLogBound, KeepsUnderItsMaximumAndTheNewestEntries) {
  constexpr int32_t kMaxSize = 256 << 10;
  StoreMaxSize(kMaxSize);
  constexpr int kEntries = 2000;  // some 2 MB of entries, eight times the maximum
  int64_t largest = 0;
  for (int i = 0; i < kEntries; ++i) {
    const auto source = RegisterEventSource("KestrinSvc");
    ASSERT_TRUE(source);
    ASSERT_TRUE(
        source->Report(EVENTLOG_INFORMATION_TYPE, 0, 1, std::to_string(i) + " " + kKilobyte));
    largest = std::max(largest, FileSize(EventLogFile()));
  }
  // The entry that went over the maximum is stored before the oldest go: a few pages more.
  EXPECT_LE(largest, kMaxSize + 4 * 4096);
  const std::vector<EventRecord> kept = ReadEvents();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().record, kEntries) << "the newest stays";
  EXPECT_GT(kept.front().record, 1) << "the oldest went";
  // Trimmed by an eighth at a time, the log holds most of what fits.
  EXPECT_GT(static_cast<int64_t>(kept.size()) * 1000, kMaxSize / 2);
  for (std::size_t i = 1; i < kept.size(); ++i)
    ASSERT_EQ(kept[i].record, kept[i - 1].record + 1) << "only the oldest go, none between";
}

TEST_F(EventLogBound, ShrinksWhenItsMaximumIsLowered) {
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(
        RegisterEventSource("KestrinSvc")->Report(EVENTLOG_INFORMATION_TYPE, 0, 1, kKilobyte));
  ASSERT_GT(FileSize(EventLogFile()), 512 << 10);
  StoreMaxSize(128 << 10);
  ASSERT_TRUE(RegisterEventSource("KestrinSvc")->Report(EVENTLOG_INFORMATION_TYPE, 0, 1, "last"));
  EXPECT_LE(FileSize(EventLogFile()), (128 << 10) + 4 * 4096);
  EXPECT_EQ(ReadEvents().back().text, "last");
}

TEST_F(EventLogBound, MaximumIsTheStoredValueWithinItsLimits) {
  EXPECT_EQ(EventLogMaxSize(), kDefaultMaxSize) << "nothing stored";
  const struct {
    int32_t stored;
    int64_t used;
  } cases[] = {
      {1 << 20, 1 << 20},
      {100, kMinMaxSize},
      {0, kMinMaxSize},
      {-1, 0xFFFFFFFFLL},  // a DWORD of bytes: 4 GiB
  };
  for (const auto& c : cases) {
    StoreMaxSize(c.stored);
    EXPECT_EQ(EventLogMaxSize(), c.used) << "stored " << c.stored;
  }
  Registry registry;
  ASSERT_TRUE(registry.OpenKey(kEventLogKey, true));
  registry.WriteString(kMaxSizeValue, "1048576");
  registry.CloseKey();
  EXPECT_EQ(EventLogMaxSize(), kDefaultMaxSize) << "a value of another type";
}

}  // namespace
}  // namespace kestrin::platform
