// TSafeRegistry's defaulting reads and the stored date-time, against the real store.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/u_Registry.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_EXPAND_SZ;
using platform::REG_SZ;

constexpr char kKey[] = "Software\\Orvanta\\Kestrin\\Test";
constexpr int32_t kIntDefault = 77;
constexpr char kStringDefault[] = "default";
constexpr double kFloatDefault = 9.5;

std::string Bytes(const void* data, std::size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

std::string DoubleBytes(double value) { return Bytes(&value, sizeof value); }

struct ReadCase {
  const char* label;
  bool stored;
  uint32_t type;
  std::string data;
  int32_t integer;
  bool boolean;
  std::string text;
  double number;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class DefaultingReadTest : public testing::TempRootTest,
                           public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DefaultingReadTest, EachReadGivesTheStoredValueOrItsDefault) {
  const ReadCase& c = GetParam();
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(kKey, true)) << registry.LastError();
  if (c.stored) registry.WriteValue("Value", c.type, c.data);
  registry.CloseKey();

  ASSERT_TRUE(registry.OpenKeyReadOnly(kKey));
  EXPECT_EQ(registry.ReadIntegerDef("Value", kIntDefault), c.integer);
  EXPECT_EQ(registry.ReadBoolDef("Value", true), c.boolean);
  EXPECT_EQ(registry.ReadStringDef("Value", kStringDefault), c.text);
  EXPECT_EQ(registry.ReadDateTimeDef("Value", kFloatDefault), c.number);
}

const int32_t kMinusOne = -1;

INSTANTIATE_TEST_SUITE_P(
    Values, DefaultingReadTest,
    ::testing::Values(
        // A missing string reads as empty whatever its default; numbers take theirs.
        ReadCase{"missing", false, 0, "", kIntDefault, true, "", kFloatDefault},
        ReadCase{"dword_zero", true, REG_DWORD, std::string(4, '\0'), 0, false, kStringDefault,
                 kFloatDefault},
        ReadCase{"dword_minus_one", true, REG_DWORD, Bytes(&kMinusOne, 4), -1, true, kStringDefault,
                 kFloatDefault},
        ReadCase{"dword_two_bytes", true, REG_DWORD, "\x01\x02", 0x0201, true, kStringDefault,
                 kFloatDefault},
        ReadCase{"dword_eight_bytes", true, REG_DWORD, std::string(8, '\x01'), kIntDefault, true,
                 kStringDefault, kFloatDefault},
        ReadCase{"sz_digits", true, REG_SZ, std::string("12\0", 3), kIntDefault, true, "12",
                 kFloatDefault},
        ReadCase{"sz_cut_at_first_nul", true, REG_SZ, std::string("ab\0cd\0", 6), kIntDefault, true,
                 "ab", kFloatDefault},
        ReadCase{"sz_without_nul", true, REG_SZ, "xyz", kIntDefault, true, "xyz", kFloatDefault},
        ReadCase{"sz_empty_data", true, REG_SZ, "", kIntDefault, true, "", kFloatDefault},
        ReadCase{"expand_sz_not_expanded", true, REG_EXPAND_SZ, std::string("%HOME%\0", 7),
                 kIntDefault, true, "%HOME%", kFloatDefault},
        ReadCase{"binary_8", true, REG_BINARY, DoubleBytes(1.25), kIntDefault, true, kStringDefault,
                 1.25},
        ReadCase{"binary_4", true, REG_BINARY, std::string(4, '\x01'), kIntDefault, true,
                 kStringDefault, kFloatDefault},
        ReadCase{"binary_16", true, REG_BINARY, DoubleBytes(1.25) + DoubleBytes(2.5), kIntDefault,
                 true, kStringDefault, kFloatDefault}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DefaultingReadTest, WithNoKeyOpenEveryReadGivesItsDefaultAndStringsAreEmpty) {
  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKey(kKey, true));
  registry.WriteInteger("Value", 5);
  registry.CloseKey();
  EXPECT_FALSE(registry.OpenKeyReadOnly("Software\\Orvanta\\Missing"));

  EXPECT_EQ(registry.ReadIntegerDef("Value", kIntDefault), kIntDefault);
  EXPECT_TRUE(registry.ReadBoolDef("Value", true));
  EXPECT_EQ(registry.ReadStringDef("Value", kStringDefault), "");
  EXPECT_EQ(registry.ReadDateTimeDef("Value", kFloatDefault), kFloatDefault);
}

TEST(DateTimeTest, LocalNoonOfAKnownDayIsItsSerialNumberAndAHalf) {
  struct Case {
    int year, month, day;
    double serial;
  };
  const Case cases[] = {
      {1899, 12, 30, 0.0}, {1900, 1, 1, 2.0}, {2000, 1, 1, 36526.0}, {2024, 2, 29, 45351.0}};
  for (const Case& c : cases) {
    std::tm local{};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                      std::chrono::milliseconds(250);
    EXPECT_DOUBLE_EQ(ToDateTime(when), c.serial + 0.5 + 0.25 / 86400.0)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
}  // namespace kestrin
