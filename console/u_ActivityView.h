// What one row of the activity page shows, worked out from a mailbox's activity record without a
// window, and the text formats it uses.
//
// Times are the stored form (TDateTime), 0 meaning none.
// DateTimeFromDays(date): the stored time as a local date and time.
// FormatElapsed(now, entered, format): now minus entered as a time of day in format (days
//   dropped: 25 hours show as 1 hour); empty when entered is 0; a negative span (the clock went
//   back) shows as 0.
// FormatKilobytes(bytes, locale): bytes / 1024 rounded, with the locale's thousands separators,
//   then " KB".
// FormatDateTime(when, locale): the short date, then, unless the time of day is 00:00:00, a space
//   and the long time; empty when when is 0.
// LongTimeFormat(locale): the locale's long time format without its time-zone field.
// ActivityPicture(active, counters): 0 active; 2 when the mailbox is failing (MailboxFailing:
//   its last outcome was a failure, in the order recorded, not by the times); otherwise 1.
// ActivityRowTexts(state, counters, failure, now, locale): the seven column texts and the
//   picture. Status is the state's description, or, while the job is not active and the mailbox
//   is failing (MailboxFailing), the failure's words (`failure`, see LatestFailureText) when
//   there are any; the state's control bytes show as visible escapes, also in a record an older
//   version wrote. Status is one line: its line feeds and tabs show as spaces.
// MessagesWithHeld(messages, held): the Messages column's text with the mailbox's held messages
//   beside it ("12, 1 held"), the text alone while none is held.
// Pure functions; any thread.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <cstdint>

#include "common/u_Activity.h"
#include "platform/date_time.h"

namespace kestrin {

QDateTime DateTimeFromDays(platform::TDateTime date);
QString LongTimeFormat(const QLocale& locale);
QString FormatElapsed(platform::TDateTime now, platform::TDateTime entered, const QString& format);
QString FormatKilobytes(int64_t bytes, const QLocale& locale);
QString FormatDateTime(platform::TDateTime when, const QLocale& locale);
int ActivityPicture(bool active, const TActivityCounters& counters);

struct TActivityRow {
  QStringList texts;  // Status, Time, Messages, Total Size, Last Success, Failures, Last Failure
  int picture = 0;
};

TActivityRow ActivityRowTexts(const TActivityState& state, const TActivityCounters& counters,
                              const QString& failure, platform::TDateTime now,
                              const QLocale& locale);

QString MessagesWithHeld(const QString& messages, int32_t held);

}  // namespace kestrin
