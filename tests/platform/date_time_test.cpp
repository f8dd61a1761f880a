// The stored date-time form: decoding to a local day and time, and back from a moment.
#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kestrin::platform {
namespace {

using namespace std::chrono;

constexpr double kMsPerDay = 86400000.0;

struct DecodeCase {
  const char* label;
  TDateTime date;
  year_month_day day;
  milliseconds time;
};

TEST(DateTimeDecodeTest, GivesTheLocalDayAndTheTimeOfDayToTheNearestMillisecond) {
  const DecodeCase cases[] = {
      {"day zero", 0.0, 1899y / December / 30, 0ms},
      {"two days on", 2.0, 1900y / January / 1, 0ms},
      {"noon", 45292.5, 2024y / January / 1, 12h},
      {"just short of noon rounds to it", 45292.5 - 1e-10, 2024y / January / 1, 12h},
      {"a fraction stays in its second", 45292 + 50589870 / kMsPerDay, 2024y / January / 1,
       14h + 3min + 9s + 870ms},
      {"just short of midnight carries into the next day", 45351 - 1e-10, 2024y / February / 29,
       0ms},
      {"before day zero lies on an earlier day", -0.25, 1899y / December / 29, 18h},
      {"a whole day before day zero", -1.0, 1899y / December / 29, 0ms},
  };
  for (const DecodeCase& c : cases) {
    const TDateTimeParts parts = DecodeDateTime(c.date);
    EXPECT_EQ(year_month_day{parts.day}, c.day) << c.label;
    EXPECT_EQ(parts.time, c.time) << c.label;
    EXPECT_EQ(DateTimeToMilliseconds(c.date),
              (local_days{c.day} - local_days{1899y / December / 30}) / 1ms + c.time.count())
        << c.label;
  }
}

TEST(DateTimeDecodeTest, AMomentComesBackAsTheLocalTimeItWas) {
  struct Moment {
    int year, month, day, hour, minute, second, millisecond;
  };
  const Moment moments[] = {{2024, 2, 29, 23, 59, 59, 999},
                            {2000, 1, 1, 0, 0, 0, 0},
                            {1999, 12, 31, 13, 7, 45, 1},
                            {2038, 1, 19, 3, 14, 8, 500}};
  for (const Moment& m : moments) {
    std::tm local{};
    local.tm_year = m.year - 1900;
    local.tm_mon = m.month - 1;
    local.tm_mday = m.day;
    local.tm_hour = m.hour;
    local.tm_min = m.minute;
    local.tm_sec = m.second;
    local.tm_isdst = -1;
    const auto when = system_clock::from_time_t(std::mktime(&local)) + milliseconds(m.millisecond);
    const TDateTimeParts parts = DecodeDateTime(ToDateTime(when));
    const year_month_day day{parts.day};
    const hh_mm_ss time{parts.time};
    EXPECT_EQ(day, year{m.year} / m.month / m.day) << m.year << "-" << m.month << "-" << m.day;
    EXPECT_EQ(time.hours().count(), m.hour) << m.year << "-" << m.month << "-" << m.day;
    EXPECT_EQ(time.minutes().count(), m.minute) << m.year << "-" << m.month << "-" << m.day;
    EXPECT_EQ(time.seconds().count(), m.second) << m.year << "-" << m.month << "-" << m.day;
    EXPECT_EQ(time.subseconds().count(), m.millisecond) << m.year << "-" << m.month << "-" << m.day;
  }
}

// Unix seconds of a stored time, in a time zone with summer time: the moments around its changes
// come back as they were, but for the hour that comes twice when summer time ends, which the
// stored local time cannot tell apart: its second run reads as the first. 0 ("none") stays 0.
TEST(DateTimeUnixTest, AStoredTimeIsTheMomentItWas) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const struct {
    const char* label;
    int64_t unix_ms, read_ms;
  } cases[] = {
      {"before the spring change", 1711846799000, 1711846799000},
      {"after the spring change", 1711846800000, 1711846800000},
      {"02:30 in summer time", 1729989000250, 1729989000250},
      {"02:30 again, in winter time", 1729992600250, 1729989000250},
      {"new year", 1704067200000, 1704067200000},
      {"1970", 86400123, 86400123},
  };
  for (const auto& c : cases) {
    const TDateTime stored = ToDateTime(system_clock::time_point(milliseconds(c.unix_ms)));
    EXPECT_DOUBLE_EQ(DateTimeToUnixSeconds(stored), static_cast<double>(c.read_ms) / 1000.0)
        << c.label;
  }
  EXPECT_EQ(DateTimeToUnixSeconds(0), 0);
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kestrin::platform
