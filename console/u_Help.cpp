#include "console/u_Help.h"

#include <QApplication>
#include <QDir>
#include <QWidget>

#include "console/hh.h"
#include "platform/helpviewer/helpviewer.h"

namespace kestrin {

namespace {
// The language of the help file we ship.
constexpr char kHelpLanguage[] = "ENU";

QString& HelpFile() {
  static QString file;
  return file;
}
}  // namespace

QString HelpTopicName(int context) {
  switch (context) {
    case kHelpDestinations: return QStringLiteral("configuration_destination");
    case kHelpMailboxes: return QStringLiteral("configuration_source");
    case kHelpActivity: return QStringLiteral("configuration_activity");
    case kHelpService: return QStringLiteral("configuration_service");
    case kHelpAbout: return QStringLiteral("configuration_about");
    case kHelpSMTPAccount: return QStringLiteral("smtp_account");
    case kHelpPOP3Account: return QStringLiteral("pop3_account");
    default: return {};
  }
}

void SetApplicationHelpFile(const QString& name) { HelpFile() = name; }

const QString& ApplicationHelpFile() { return HelpFile(); }

QString HelpFileName(const QString& program_folder) {
  QString folder = QDir::fromNativeSeparators(program_folder);
  if (!folder.endsWith('/')) folder += '/';
  return QStringLiteral("%1kestrin%2.chm").arg(folder, kHelpLanguage);
}

QString HelpTopicAddress(int context) {
  return QStringLiteral("%1::/%2.html").arg(ApplicationHelpFile(), HelpTopicName(context));
}

void ShowHelpTopic(int context) {
  HtmlHelp(QApplication::activeWindow(), HelpTopicAddress(context).toStdString(),
           platform::HH_DISPLAY_TOPIC, 0);
}

}  // namespace kestrin
