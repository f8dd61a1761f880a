#include "platform/date_time.h"

#include <cmath>
#include <ctime>

namespace kestrin::platform {

namespace {

using namespace std::chrono;

// Day 0 of a TDateTime.
constexpr local_days kDayZero{year{1899} / December / 30};
constexpr int64_t kMillisecondsPerDay = duration_cast<milliseconds>(days{1}).count();

}  // namespace

TDateTime ToDateTime(system_clock::time_point when) {
  const int64_t ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  const local_days date{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
  const double seconds_of_day = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                                static_cast<double>(millis) / 1000.0;
  return static_cast<double>((date - kDayZero).count()) + seconds_of_day / 86400.0;
}

TDateTime Now() { return ToDateTime(system_clock::now()); }

int64_t DateTimeToMilliseconds(TDateTime date) {
  return std::llround(date * static_cast<double>(kMillisecondsPerDay));
}

TDateTimeParts DecodeDateTime(TDateTime date) {
  const int64_t total = DateTimeToMilliseconds(date);
  int64_t day = total / kMillisecondsPerDay;
  int64_t millisecond = total % kMillisecondsPerDay;
  if (millisecond < 0) {
    millisecond += kMillisecondsPerDay;
    --day;
  }
  return {kDayZero + days{day}, milliseconds{millisecond}};
}

double DateTimeToUnixSeconds(TDateTime date) {
  if (date == 0) return 0;
  const TDateTimeParts parts = DecodeDateTime(date);
  const year_month_day ymd{parts.day};
  const hh_mm_ss time{parts.time};
  std::tm local{};
  local.tm_year = static_cast<int>(ymd.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  local.tm_hour = static_cast<int>(time.hours().count());
  local.tm_min = static_cast<int>(time.minutes().count());
  local.tm_sec = static_cast<int>(time.seconds().count());
  local.tm_isdst = -1;  // whether summer time applied then: the time zone's rules say
  return static_cast<double>(std::mktime(&local)) +
         static_cast<double>(time.subseconds().count()) / 1000.0;
}

}  // namespace kestrin::platform
