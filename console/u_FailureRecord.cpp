#include "console/u_FailureRecord.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextDocument>

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "console/u_ActivityView.h"
#include "platform/control_text.h"

namespace kestrin {

TFailureRecord ReadFailureRecord(const std::string& account_key) {
  TFailureRecord record;
  const std::string failure_key =
      std::string(kActivityKey) + "\\" + account_key + "\\" + kFailureKey;
  TSafeRegistry registry;
  if (!registry.OpenKeyReadOnly(failure_key)) return record;
  record.last = registry.ReadDateTimeDef(kValLast, 0);
  const std::vector<std::string> classes = registry.GetKeyNames();
  for (const std::string& failure_class : classes) {
    if (!registry.OpenKeyReadOnly(failure_key + "\\" + failure_class)) continue;
    for (const std::string& message : registry.GetValueNames())
      record.failures.push_back({failure_class, message, registry.ReadIntegerDef(message, 0)});
  }
  registry.CloseKey();
  return record;
}

QString FailureWords(const TRecordedFailure& failure) {
  const QString message = QString::fromStdString(platform::EscapeControls(failure.message));
  // A POP3 "-ERR" or an SMTP reply code: the server's own words, said to be its answer.
  static const QRegularExpression server_answer(QStringLiteral("^(-ERR|[2-5][0-9][0-9])([ -]|$)"));
  if (server_answer.match(message).hasMatch())
    return QStringLiteral("The server answered: %1").arg(message);
  return message;
}

QString LatestFailureText(const TFailureRecord& record) {
  const TRecordedFailure* shown = nullptr;
  for (const TRecordedFailure& failure : record.failures)
    if (!shown || failure.count > shown->count) shown = &failure;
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
  if (!Qt::mightBeRichText(text)) return text;
  // A tooltip that looks like markup would be read as such: it is given as markup that shows
  // every character of the text, its lines kept.
  return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

}  // namespace kestrin
