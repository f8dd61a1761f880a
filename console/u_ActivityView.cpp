#include "console/u_ActivityView.h"

#include "console/u_Pictures.h"
#include "platform/control_text.h"

namespace kestrin {

namespace {
constexpr qint64 kMsPerDay = 24LL * 60 * 60 * 1000;
}  // namespace

QDateTime DateTimeFromDays(platform::TDateTime date) {
  const platform::TDateTimeParts parts = platform::DecodeDateTime(date);
  // A local day counts from 1970-01-01.
  const QDate day = QDate(1970, 1, 1).addDays(parts.day.time_since_epoch().count());
  return QDateTime(day, QTime(0, 0).addMSecs(static_cast<int>(parts.time.count())));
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

QString FormatElapsed(platform::TDateTime now, platform::TDateTime entered, const QString& format) {
  if (entered == 0) return {};
  const qint64 span = std::max<qint64>(
      0, platform::DateTimeToMilliseconds(now) - platform::DateTimeToMilliseconds(entered));
  return QTime(0, 0).addMSecs(static_cast<int>(span % kMsPerDay)).toString(format);
}

QString FormatKilobytes(int64_t bytes, const QLocale& locale) {
  return locale.toString(static_cast<double>(bytes) / 1024.0, 'f', 0) + QStringLiteral(" KB");
}

QString FormatDateTime(platform::TDateTime when, const QLocale& locale) {
  if (when == 0) return {};
  const QDateTime moment = DateTimeFromDays(when);
  QString text = locale.toString(moment.date(), QLocale::ShortFormat);
  if (moment.time() != QTime(0, 0)) text += ' ' + moment.time().toString(LongTimeFormat(locale));
  return text;
}

int ActivityPicture(bool active, const TActivityCounters& counters) {
  if (active) return kStateRunning;
  return MailboxFailing(counters) ? kStateStopped : kStatePending;
}

TActivityRow ActivityRowTexts(const TActivityState& state, const TActivityCounters& counters,
                              const QString& failure, platform::TDateTime now,
                              const QLocale& locale) {
  TActivityRow row;
  const bool failed = !state.Active && !failure.isEmpty() && MailboxFailing(counters);
  QString status =
      failed ? failure : QString::fromStdString(platform::EscapeControls(state.Description));
  // One line in its cell, and one column in a copied row: a server's reply of several lines
  // (or with a tab) is read on, its lines whole in the tooltip and the failures window.
  for (QChar& character : status)
    if (character == '\n' || character == '\t') character = ' ';
  row.texts << status << FormatElapsed(now, state.Entered, LongTimeFormat(locale))
            << QString::number(counters.SuccessCount)
            << FormatKilobytes(counters.SuccessSize, locale)
            << FormatDateTime(counters.SuccessLast, locale)
            << QString::number(counters.FailureCount)
            << FormatDateTime(counters.FailureLast, locale);
  row.picture = ActivityPicture(state.Active, counters);
  return row;
}

QString MessagesWithHeld(const QString& messages, int32_t held) {
  if (held <= 0) return messages;
  return messages + QStringLiteral(", %1 held").arg(held);
}

}  // namespace kestrin
