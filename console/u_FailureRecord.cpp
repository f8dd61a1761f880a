#include "console/u_FailureRecord.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextDocument>

#include "console/u_ActivityView.h"
#include "platform/control_text.h"

namespace kestrin {

QString FailureWords(const TRecordedFailure& failure) {
  return QString::fromStdString(FailureInWords(failure));
}

QString LatestFailureText(const TFailureRecord& record) {
  const TRecordedFailure* shown = LatestFailure(record);
  return shown ? FailureWords(*shown) : QString();
}

QString FailureToolTip(const TFailureRecord& record, const QLocale& locale) {
  if (record.last == 0 && record.failures.empty()) return {};
  QStringList lines{QStringLiteral("Last failure: %1").arg(FormatDateTime(record.last, locale))};
  for (const TRecordedFailure& failure : record.failures) {
    QString line = FailureWords(failure);
    if (failure.count > 1) line += QStringLiteral(" (%1 times)").arg(failure.count);
    lines << line;
  }
  return lines.join('\n');
}

QString CellToolTip(const QString& text, bool fits, const QString& failure) {
  QStringList parts;
  if (!fits && !text.isEmpty()) parts << text;
  if (!failure.isEmpty()) parts << failure;
  return PlainToolTip(parts.join(QStringLiteral("\n\n")));
}

QString PlainToolTip(const QString& text) {
  QStringList lines = text.split('\n');
  for (QString& line : lines)
    if (line.size() > kToolTipLineChars)
      line = line.left(kToolTipLineChars - kToolTipLineTail - 1) + QChar(0x2026) +
             line.right(kToolTipLineTail);
  const QString shown = lines.join('\n');
  if (!Qt::mightBeRichText(shown)) return shown;
  // A tooltip that looks like markup would be read as such: it is given as markup that shows
  // every character of the text, its lines kept.
  return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(shown.toHtmlEscaped());
}

}  // namespace kestrin
