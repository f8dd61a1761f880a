#include "console/u_ActivityView.h"

#include <cmath>

#include "console/u_Pictures.h"

namespace kestrin {

namespace {
constexpr qint64 kMsPerDay = 24LL * 60 * 60 * 1000;

// A stored time as whole milliseconds since 1899-12-30 00:00, rounded as the time is stored.
qint64 DaysToMs(double days) { return std::llround(days * kMsPerDay); }
}  // namespace

QDateTime DateTimeFromDays(double days) {
  const qint64 ms = DaysToMs(days);
  const qint64 day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  const QDate date = QDate(1899, 12, 30).addDays(day);
  const QTime time = QTime(0, 0).addMSecs(static_cast<int>(ms - day * kMsPerDay));
  return QDateTime(date, time);
}

QString LongTimeFormat(const QLocale& locale) {
  // Drop the time-zone field ("t", outside quotes) and the blank before it.
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (const QChar c : format) {
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == 't') continue;
    result += c;
  }
  return result.trimmed();
}

QString FormatElapsed(double now, double entered, const QString& format) {
  if (entered == 0) return {};
  const qint64 span = std::max<qint64>(0, DaysToMs(now) - DaysToMs(entered));
  return QTime(0, 0).addMSecs(static_cast<int>(span % kMsPerDay)).toString(format);
}

QString FormatKilobytes(int64_t bytes, const QLocale& locale) {
  return locale.toString(static_cast<double>(bytes) / 1024.0, 'f', 0) + QStringLiteral(" KB");
}

QString FormatDateTime(double when, const QLocale& locale) {
  if (when == 0) return {};
  const QDateTime moment = DateTimeFromDays(when);
  QString text = locale.toString(moment.date(), QLocale::ShortFormat);
  if (moment.time() != QTime(0, 0)) text += ' ' + moment.time().toString(LongTimeFormat(locale));
  return text;
}

int ActivityPicture(bool active, double success_last, double failure_last) {
  if (active) return kStateRunning;
  if (success_last != 0 && failure_last != 0 && failure_last > success_last) return kStateStopped;
  return kStatePending;
}

TActivityRow ActivityRowTexts(const TActivityState& state, const TActivityCounters& counters,
                              double now, const QLocale& locale) {
  TActivityRow row;
  row.texts << QString::fromStdString(state.Description)
            << FormatElapsed(now, state.Entered, LongTimeFormat(locale))
            << QString::number(counters.SuccessCount)
            << FormatKilobytes(counters.SuccessSize, locale)
            << FormatDateTime(counters.SuccessLast, locale)
            << QString::number(counters.FailureCount)
            << FormatDateTime(counters.FailureLast, locale);
  row.picture = ActivityPicture(state.Active, counters.SuccessLast, counters.FailureLast);
  return row;
}

}  // namespace kestrin
