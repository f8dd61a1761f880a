// The failures a mailbox's activity record holds, read for the activity page's tooltips.
//
// ReadFailureRecord, FailureInWords and LatestFailure (common/u_Activity.h): the failures of a
//   mailbox's record, what failed in words, and the one the activity page's Status shows.
// FailureWords(failure) / LatestFailureText(record): the same words, for the window.
// FailureToolTip(record, locale): "Last failure: <date and time>" and one line per recorded
//   failure, its FailureWords, with "(n times)" when it occurred more than once. With one kind of
//   failure its line is the last failure; with several the lines are every kind recorded. Empty
//   without failures.
// CellToolTip(text, fits, failure): what a cell of the activity list shows on hover: its own text
//   when it does not fit its column, then the failure tooltip; empty when neither applies; given
//   through PlainToolTip.
// PlainToolTip(text): a tooltip that shows text as text: unchanged, unless Qt would take it for
//   markup (Qt::mightBeRichText), then as markup showing each of its characters and lines. A line
//   longer than kToolTipLineChars is cut to that length in its middle, where a "…" stands, so its
//   end (a failure's "(n times)") still shows: a server's reply may be kilobytes long, and a
//   tooltip taller or wider than the screen hides its own first lines. The whole text stays in
//   the failures window and in what Copy takes.
// Any thread for the text functions; ReadFailureRecord on the thread that owns it.
#pragma once

#include <QLocale>
#include <QString>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "platform/date_time.h"

namespace kestrin {

// The longest line a tooltip shows: the longest failure texts the service writes (a server's
// answer after what failed) fit, with room to spare, in a few lines of a tooltip.
inline constexpr qsizetype kToolTipLineChars = 240;
// What a cut line keeps of its end: a failure's count, "(2147483647 times)", and some words.
inline constexpr qsizetype kToolTipLineTail = 40;

QString FailureWords(const TRecordedFailure& failure);
QString LatestFailureText(const TFailureRecord& record);
QString FailureToolTip(const TFailureRecord& record, const QLocale& locale);
QString CellToolTip(const QString& text, bool fits, const QString& failure);
QString PlainToolTip(const QString& text);

}  // namespace kestrin
