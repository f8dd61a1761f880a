// The failures a mailbox's activity record holds, read for the activity page's tooltips.
//
// ReadFailureRecord(account key) (common/u_Activity.h): the time of the last failure and every
//   class and message counted under "Failure" of the mailbox's record.
// FailureToolTip(record, locale): "Last failure: <date and time>" and one line per recorded
//   failure, "<class>: <message>", with "(n times)" when it occurred more than once; control
//   bytes of a stored class or message show as visible escapes. The record
//   keeps a count per class and message, not their order, so with one kind of failure its line is
//   the last failure, and with several the lines are every kind recorded. Empty without failures.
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

#include "common/u_Activity.h"
#include "platform/date_time.h"

namespace kestrin {

QString FailureToolTip(const TFailureRecord& record, const QLocale& locale);
QString CellToolTip(const QString& text, bool fits, const QString& failure);
QString PlainToolTip(const QString& text);

}  // namespace kestrin
