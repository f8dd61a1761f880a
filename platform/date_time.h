// TDateTime: the form in which every time is stored and shown: days since 1899-12-30 00:00 in
// local time, the time of day as the fraction. A record's time of 0 means "none".
//
//   ToDateTime(time point) / Now(): a moment as a TDateTime, to the millisecond.
//   DateTimeToMilliseconds(date): whole milliseconds since day 0, rounded to the nearest, so that
//     a time stored as 14:03:09.870 stays in second 9 despite the binary fraction.
//   DecodeDateTime(date): the local calendar day and the time of day, from those milliseconds; a
//     time before day 0 lies on an earlier day at a time of day that is never negative.
//   DateTimeToUnixSeconds(date): the moment as seconds since 1970-01-01 00:00 UTC (to the
//     millisecond), the local time taken in the machine's time zone; 0 for 0 ("none"). A time
//     in the hour that comes twice when summer time ends reads as its first run: the stored
//     local time does not say which it was.
// Nothing raises. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrin::platform {

using TDateTime = double;

struct TDateTimeParts {
  std::chrono::local_days day;
  std::chrono::milliseconds time;  // since the day's 00:00, less than a day
};

TDateTime ToDateTime(std::chrono::system_clock::time_point when);
TDateTime Now();
int64_t DateTimeToMilliseconds(TDateTime date);
TDateTimeParts DecodeDateTime(TDateTime date);
double DateTimeToUnixSeconds(TDateTime date);

}  // namespace kestrin::platform
