// The failures a mailbox's activity record holds, read for the activity page's tooltips.
//
// ReadFailureRecord(account key): the time of the last failure and every class and message
//   counted under "Failure" of the mailbox's record, as stored; empty when there is none. Reads
//   only (a reader of the store may use it); never raises.
// FailureWords(failure): what failed, in words: the recorded message, which names the server
//   and the stage; a server's own answer ("-ERR ...", "550 ...") is quoted as what the server
//   answered. Never the exception's class name. Control bytes show as visible escapes.
// LatestFailureText(record): the words of the failure the activity page's Status shows. The
//   record keeps a count per class and message, not their order: with one kind of failure that
//   is the last one; with several, the one recorded most often (the first of them on a tie).
//   Empty without failures.
// FailureToolTip(record, locale): "Last failure: <date and time>" and one line per recorded
//   failure, its FailureWords, with "(n times)" when it occurred more than once. With one kind of
//   failure its line is the last failure; with several the lines are every kind recorded. Empty
//   without failures.
// CellToolTip(text, fits, failure): what a cell of the activity list shows on hover: its own text
//   when it does not fit its column, then the failure tooltip; empty when neither applies; given
//   through PlainToolTip.
// PlainToolTip(text): a tooltip that shows text as text: unchanged, unless Qt would take it for
//   markup (Qt::mightBeRichText), then as markup showing each of its characters and lines.
// Any thread for the text functions; ReadFailureRecord on the thread that owns it.
#pragma once

#include <QLocale>
#include <QString>
#include <string>
#include <vector>

#include "platform/date_time.h"

namespace kestrin {

struct TRecordedFailure {
  std::string failure_class;
  std::string message;
  int count = 0;
};

struct TFailureRecord {
  platform::TDateTime last = 0;  // 0 when none
  std::vector<TRecordedFailure> failures;
};

TFailureRecord ReadFailureRecord(const std::string& account_key);
QString FailureWords(const TRecordedFailure& failure);
QString LatestFailureText(const TFailureRecord& record);
QString FailureToolTip(const TFailureRecord& record, const QLocale& locale);
QString CellToolTip(const QString& text, bool fits, const QString& failure);
QString PlainToolTip(const QString& text);

}  // namespace kestrin
